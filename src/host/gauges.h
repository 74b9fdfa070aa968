// The Prometheus gauge families of the host collectors: namespace "sys", subsystem "host"
// (exposed as sys_host_<name>). Each is made at program initialisation and lives for the whole
// process; collectors set them lock-free from any thread.
//
// Which families a scrape shows is decided here: RegisterHostGauges publishes every family below
// except the four soft-interrupt counts (set but never published) and the memory families, which
// the memory collector publishes on its first run (RegisterMemoryGauges), so that a scrape before
// it shows no memory reading at all rather than zeros.
#pragma once

#include <memory>

#include "absl/status/status.h"
#include "util/prometheus.h"

namespace agent::host {

// CPU, label "cpu": the line's first word; the four counts carry "cpu".
extern const std::shared_ptr<util::GaugeVec> ProCpuUsage;
extern const std::shared_ptr<util::GaugeVec> ProCpuIowait;
extern const std::shared_ptr<util::GaugeVec> ProCpuIrq;
extern const std::shared_ptr<util::GaugeVec> ProCpuSoftIrq;
extern const std::shared_ptr<util::GaugeVec> ProcCpuIdle;
extern const std::shared_ptr<util::GaugeVec> ProcCpuUser;
extern const std::shared_ptr<util::GaugeVec> ProcCpuNice;
extern const std::shared_ptr<util::GaugeVec> ProcCpuSystem;
extern const std::shared_ptr<util::GaugeVec> ProcCpuSteal;
extern const std::shared_ptr<util::GaugeVec> ProcCpuGuest;
extern const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher50;
extern const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher70;
extern const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher85;
extern const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher90;

// Disk I/O, label "device".
extern const std::shared_ptr<util::GaugeVec> ProDiskIoReadRequests;
extern const std::shared_ptr<util::GaugeVec> ProDiskIoWriteRequests;
extern const std::shared_ptr<util::GaugeVec> ProDiskIoUtil;
extern const std::shared_ptr<util::GaugeVec> ProDiskIoReadBytes;
extern const std::shared_ptr<util::GaugeVec> ProDiskIoWriteBytes;

// Disk space and inodes, labels "device" and "mount".
extern const std::shared_ptr<util::GaugeVec> ProDiskDfFree;
extern const std::shared_ptr<util::GaugeVec> ProDiskDfUsed;
extern const std::shared_ptr<util::GaugeVec> ProDiskDfFreePercent;
extern const std::shared_ptr<util::GaugeVec> ProDiskDfUsedPercent;
extern const std::shared_ptr<util::GaugeVec> ProDiskInodesFree;
extern const std::shared_ptr<util::GaugeVec> ProDiskInodesUsed;
extern const std::shared_ptr<util::GaugeVec> ProDiskInodesFreePercent;
extern const std::shared_ptr<util::GaugeVec> ProDiskInodesUsedPercent;

// Network interfaces, label "iface".
extern const std::shared_ptr<util::GaugeVec> ProNetInBytes;
extern const std::shared_ptr<util::GaugeVec> ProNetOutBytes;
extern const std::shared_ptr<util::GaugeVec> ProNetInPercent;
extern const std::shared_ptr<util::GaugeVec> ProNetOutPercent;

// Load average, no labels.
extern const std::shared_ptr<util::GaugeVec> ProLoadAvg1Min;
extern const std::shared_ptr<util::GaugeVec> ProLoadAvg5Min;
extern const std::shared_ptr<util::GaugeVec> ProLoadAvg15Min;

// Watched processes, labels "process" and "pid".
extern const std::shared_ptr<util::GaugeVec> ProProcessAlive;

// Memory, no labels; published by RegisterMemoryGauges only.
extern const std::shared_ptr<util::GaugeVec> ProMemoryUsed;
extern const std::shared_ptr<util::GaugeVec> ProMemoryFree;
extern const std::shared_ptr<util::GaugeVec> ProMemoryUsedPercent;
extern const std::shared_ptr<util::GaugeVec> ProMemoryFreePercent;

// Registers the host families published from the start (all above but the soft-interrupt counts
// and memory). Stops at the first failure: AlreadyExists when a family is already registered.
absl::Status RegisterHostGauges(util::Registry& registry);

// Registers the four memory families. For the memory collector's first run; a second call fails
// with AlreadyExists, so the caller keeps a flag of its own.
absl::Status RegisterMemoryGauges(util::Registry& registry = util::DefaultRegistry());

}  // namespace agent::host
