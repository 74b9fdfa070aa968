/*
 * Builds the gauge objects that the host collectors set and hands them to a registry for
 * publishing. Small factories fix the label names of each group and pass on to HostGauge, which
 * adds the common name parts; the constants below call them during program start, in the order
 * written. Building a gauge does not publish it: that is left to the two Register functions, which
 * walk lists of pointers to these constants. A new gauge therefore needs a declaration in the
 * header, a definition here and, if scrapes are to show it, an entry in one of those lists.
 */
#include "host/gauges.h"

#include <string>
#include <utility>
#include <vector>

#include "util/status_macros.h"

namespace agent::host {
namespace {

// Callers pass only the last part of the name: "cpu_usage" becomes sys_host_cpu_usage. The strings
// and labels are taken by value and moved on, since each is used once.
std::shared_ptr<util::GaugeVec> HostGauge(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  return std::make_shared<util::GaugeVec>(
      util::MetricOpts{"sys", "host", std::move(name), std::move(help)}, std::move(labels));
}

// Each distinct value of "cpu" is a time series of its own, so setting a family for cpu, cpu0 and
// cpu1 gives three series.
std::shared_ptr<util::GaugeVec> CpuGauge(std::string name, std::string help) {
  return HostGauge(std::move(name), std::move(help), {"cpu"});
}
std::shared_ptr<util::GaugeVec> DiskIoGauge(std::string name, std::string help) {
  return HostGauge(std::move(name), std::move(help), {"device"});
}
// With two labels, a device mounted at two places gives two series, told apart by "mount".
std::shared_ptr<util::GaugeVec> DfGauge(std::string name, std::string help) {
  return HostGauge(std::move(name), std::move(help), {"device", "mount"});
}
std::shared_ptr<util::GaugeVec> NetGauge(std::string name, std::string help) {
  return HostGauge(std::move(name), std::move(help), {"iface"});
}
// An empty label list makes a family with a single series, which fits host-wide values such as
// load and memory.
std::shared_ptr<util::GaugeVec> PlainGauge(std::string name, std::string help) {
  return HostGauge(std::move(name), std::move(help), {});
}

}  // namespace

// The extern declarations in the header give these definitions external linkage; a const object at
// namespace scope is otherwise local to its file, and users elsewhere would not link. Only the
// pointer is const, so the gauge behind it can still be set. The pointers are null until the
// initialisers here have run, so an initialiser in another file must not count on them.
const std::shared_ptr<util::GaugeVec> ProCpuUsage = CpuGauge("cpu_usage", "node cpu usage");
const std::shared_ptr<util::GaugeVec> ProCpuIowait = CpuGauge("cpu_iowait", "node cpu iowait");
const std::shared_ptr<util::GaugeVec> ProCpuIrq = CpuGauge("cpu_irq", "node cpu irq");
const std::shared_ptr<util::GaugeVec> ProCpuSoftIrq = CpuGauge("cpu_softirq", "node cpu softirq");
const std::shared_ptr<util::GaugeVec> ProcCpuIdle = CpuGauge("cpu_idle", "node cpu idle");
const std::shared_ptr<util::GaugeVec> ProcCpuUser = CpuGauge("cpu_user", "node cpu user");
const std::shared_ptr<util::GaugeVec> ProcCpuNice = CpuGauge("cpu_nice", "node cpu nice");
const std::shared_ptr<util::GaugeVec> ProcCpuSystem = CpuGauge("cpu_system", "node cpu system");
const std::shared_ptr<util::GaugeVec> ProcCpuSteal = CpuGauge("cpu_steal", "node cpu steal");
const std::shared_ptr<util::GaugeVec> ProcCpuGuest = CpuGauge("cpu_guest", "node cpu guest");
// These four have no entry in kStartFamilies, which is what keeps them out of scrapes; adding one
// there is enough to publish them.
const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher50 =
    CpuGauge("cpu_softirq_higher50", "node cpu softirq higher 50");
const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher70 =
    CpuGauge("cpu_softirq_higher70", "node cpu softirq higher 70");
const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher85 =
    CpuGauge("cpu_softirq_higher85", "node cpu softirq higher 85");
const std::shared_ptr<util::GaugeVec> ProCpuSoftIrqHigher90 =
    CpuGauge("cpu_softirq_higher90", "node cpu softirq higher 90");

const std::shared_ptr<util::GaugeVec> ProDiskIoReadRequests =
    DiskIoGauge("disk_io_read_requests", "node disk read iops");
const std::shared_ptr<util::GaugeVec> ProDiskIoWriteRequests =
    DiskIoGauge("disk_io_write_requests", "node disk write iops");
const std::shared_ptr<util::GaugeVec> ProDiskIoUtil =
    DiskIoGauge("disk_io_util", "node disk io util");
const std::shared_ptr<util::GaugeVec> ProDiskIoReadBytes =
    DiskIoGauge("disk_io_read_bytes", "node disk io read bytes");
const std::shared_ptr<util::GaugeVec> ProDiskIoWriteBytes =
    DiskIoGauge("disk_io_Write_bytes", "node disk io write bytes");

const std::shared_ptr<util::GaugeVec> ProDiskDfFree = DfGauge("disk_df_free", "node disk df free");
const std::shared_ptr<util::GaugeVec> ProDiskDfUsed = DfGauge("disk_df_used", "node disk df used");
const std::shared_ptr<util::GaugeVec> ProDiskDfFreePercent =
    DfGauge("disk_df_free_percent", "node disk df free percent");
const std::shared_ptr<util::GaugeVec> ProDiskDfUsedPercent =
    DfGauge("disk_df_used_percent", "node disk df used percent");
const std::shared_ptr<util::GaugeVec> ProDiskInodesFree =
    DfGauge("disk_inodes_free", "node disk inodes free");
const std::shared_ptr<util::GaugeVec> ProDiskInodesUsed =
    DfGauge("disk_inodes_used", "node disk inodes used");
const std::shared_ptr<util::GaugeVec> ProDiskInodesFreePercent =
    DfGauge("disk_inodes_free_percent", "node disk inodes free percent");
const std::shared_ptr<util::GaugeVec> ProDiskInodesUsedPercent =
    DfGauge("disk_inodes_used_percent", "node disk inodes used percent");

const std::shared_ptr<util::GaugeVec> ProNetInBytes = NetGauge("net_in_bytes", "node net in bytes");
const std::shared_ptr<util::GaugeVec> ProNetOutBytes =
    NetGauge("net_out_bytes", "node net out bytes");
const std::shared_ptr<util::GaugeVec> ProNetInPercent =
    NetGauge("net_in_percent", "node net in percent");
const std::shared_ptr<util::GaugeVec> ProNetOutPercent =
    NetGauge("net_out_percent", "node net out percent");

const std::shared_ptr<util::GaugeVec> ProLoadAvg1Min =
    PlainGauge("loadavg1min", "node load avg 1 min");
const std::shared_ptr<util::GaugeVec> ProLoadAvg5Min =
    PlainGauge("loadavg5min", "node load avg 5 min");
const std::shared_ptr<util::GaugeVec> ProLoadAvg15Min =
    PlainGauge("loadavg15min", "node load avg 15 min");

// Calls HostGauge directly because no other family has this label pair. As "pid" is a label, a
// restarted process gets a new series beside the one of its old pid, unless that one is removed.
const std::shared_ptr<util::GaugeVec> ProProcessAlive =
    HostGauge("process_alive", "", {"process", "pid"});

const std::shared_ptr<util::GaugeVec> ProMemoryUsed = PlainGauge("memory_used", "node memory used");
const std::shared_ptr<util::GaugeVec> ProMemoryFree = PlainGauge("memory_free", "node memory free");
const std::shared_ptr<util::GaugeVec> ProMemoryUsedPercent =
    PlainGauge("memory_used_percent", "node memory used percent");
const std::shared_ptr<util::GaugeVec> ProMemoryFreePercent =
    PlainGauge("memory_free_percent", "node memory free percent");

namespace {

// The families published from the start.
const std::shared_ptr<util::GaugeVec>* const kStartFamilies[] = {
    // CPU
    &ProCpuUsage,
    &ProCpuIowait,
    &ProCpuIrq,
    &ProCpuSoftIrq,
    &ProcCpuIdle,
    &ProcCpuUser,
    &ProcCpuNice,
    &ProcCpuSystem,
    &ProcCpuSteal,
    &ProcCpuGuest,
    // disk I/O
    &ProDiskIoReadRequests,
    &ProDiskIoWriteRequests,
    &ProDiskIoUtil,
    &ProDiskIoReadBytes,
    &ProDiskIoWriteBytes,
    // disk space
    &ProDiskDfFree,
    &ProDiskDfUsed,
    &ProDiskDfFreePercent,
    &ProDiskDfUsedPercent,
    &ProDiskInodesFree,
    &ProDiskInodesUsed,
    &ProDiskInodesFreePercent,
    &ProDiskInodesUsedPercent,
    // network, load, processes
    &ProNetInBytes,
    &ProNetOutBytes,
    &ProNetInPercent,
    &ProNetOutPercent,
    &ProLoadAvg1Min,
    &ProLoadAvg5Min,
    &ProLoadAvg15Min,
    &ProProcessAlive,
};

}  // namespace

absl::Status RegisterHostGauges(util::Registry& registry) {
  // The list holds the addresses of the constants, not copies of the pointers, so it is valid even
  // before they are set; each pointer is read only here. A failure returns at once and nothing
  // here takes back the families before it: if the third fails, the first two stay registered.
  for (const auto* gauge : kStartFamilies) RETURN_IF_ERROR(registry.Register(*gauge));
  return absl::OkStatus();
}

absl::Status RegisterMemoryGauges(util::Registry& registry) {
  for (const auto* gauge :
       {&ProMemoryUsed, &ProMemoryFree, &ProMemoryUsedPercent, &ProMemoryFreePercent}) {
    // The same holds here: had ProMemoryUsedPercent failed, a repeated call would already stop at
    // ProMemoryUsed.
    RETURN_IF_ERROR(registry.Register(*gauge));
  }
  return absl::OkStatus();
}

}  // namespace agent::host
