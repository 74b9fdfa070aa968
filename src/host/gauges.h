// The Prometheus gauge families of the host collectors: namespace "sys", subsystem "host"
// (exposed as sys_host_<name>), in one record that the owner of the collectors makes and hands to
// each; collectors set them lock-free from any thread.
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

struct HostGauges {
  // Makes every family, with no series yet.
  HostGauges();

  // CPU, label "cpu": the line's first word; the four counts carry "cpu".
  const std::shared_ptr<util::GaugeVec> ProCpuUsage;
  const std::shared_ptr<util::GaugeVec> ProCpuIowait;
  const std::shared_ptr<util::GaugeVec> ProCpuIrq;
  const std::shared_ptr<util::GaugeVec> ProCpuSoftIrq;
  const std::shared_ptr<util::GaugeVec> ProcCpuIdle;
  const std::shared_ptr<util::GaugeVec> ProcCpuUser;
  const std::shared_ptr<util::GaugeVec> ProcCpuNice;
  const std::shared_ptr<util::GaugeVec> ProcCpuSystem;
  const std::shared_ptr<util::GaugeVec> ProcCpuSteal;
  const std::shared_ptr<util::GaugeVec> ProcCpuGuest;
  const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher50;
  const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher70;
  const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher85;
  const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher90;

  // Disk I/O, label "device".
  const std::shared_ptr<util::GaugeVec> ProDiskIoReadRequests;
  const std::shared_ptr<util::GaugeVec> ProDiskIoWriteRequests;
  const std::shared_ptr<util::GaugeVec> ProDiskIoUtil;
  const std::shared_ptr<util::GaugeVec> ProDiskIoReadBytes;
  const std::shared_ptr<util::GaugeVec> ProDiskIoWriteBytes;

  // Disk space and inodes, labels "device" and "mount".
  const std::shared_ptr<util::GaugeVec> ProDiskDfFree;
  const std::shared_ptr<util::GaugeVec> ProDiskDfUsed;
  const std::shared_ptr<util::GaugeVec> ProDiskDfFreePercent;
  const std::shared_ptr<util::GaugeVec> ProDiskDfUsedPercent;
  const std::shared_ptr<util::GaugeVec> ProDiskInodesFree;
  const std::shared_ptr<util::GaugeVec> ProDiskInodesUsed;
  const std::shared_ptr<util::GaugeVec> ProDiskInodesFreePercent;
  const std::shared_ptr<util::GaugeVec> ProDiskInodesUsedPercent;

  // Network interfaces, label "iface".
  const std::shared_ptr<util::GaugeVec> ProNetInBytes;
  const std::shared_ptr<util::GaugeVec> ProNetOutBytes;
  const std::shared_ptr<util::GaugeVec> ProNetInPercent;
  const std::shared_ptr<util::GaugeVec> ProNetOutPercent;

  // Load average, no labels.
  const std::shared_ptr<util::GaugeVec> ProLoadAvg1Min;
  const std::shared_ptr<util::GaugeVec> ProLoadAvg5Min;
  const std::shared_ptr<util::GaugeVec> ProLoadAvg15Min;

  // Watched processes, labels "process" and "pid".
  const std::shared_ptr<util::GaugeVec> ProProcessAlive;

  // Memory, no labels; published by RegisterMemoryGauges only.
  const std::shared_ptr<util::GaugeVec> ProMemoryUsed;
  const std::shared_ptr<util::GaugeVec> ProMemoryFree;
  const std::shared_ptr<util::GaugeVec> ProMemoryUsedPercent;
  const std::shared_ptr<util::GaugeVec> ProMemoryFreePercent;

  // Registers the host families published from the start (all above but the soft-interrupt
  // counts and memory). Stops at the first failure: AlreadyExists when a family is already
  // registered.
  absl::Status RegisterHostGauges(util::Registry& registry) const;
  // Registers the four memory families. For the memory collector's first run; a second call fails
  // with AlreadyExists, so the caller keeps a flag of its own.
  absl::Status RegisterMemoryGauges(util::Registry& registry) const;
};

}  // namespace agent::host
