// The catalogue of built-in metrics: the ten categories, one constant per built-in metric, and
// `MetricOverview`, the per-category lists the local HTTP API publishes.
//
// Everything here is a compile-time constant: no initialisation order, safe to read from any
// thread. Collectors take their metric names from these constants (`CpuUsage.Name`) so that each
// name text exists in one place.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "nlohmann/json_fwd.hpp"

namespace agent::collect {

// A category of built-in metrics (not the record field MetricType, which holds "gauge").
using MetricType = std::string_view;

inline constexpr MetricType CPU = "cpu";
inline constexpr MetricType DISK = "disk";
inline constexpr MetricType IO = "io";
inline constexpr MetricType LOAD = "load";
inline constexpr MetricType NET = "net";
inline constexpr MetricType MEM = "memory";
inline constexpr MetricType SOCKET = "socket";
inline constexpr MetricType PROC = "process";
inline constexpr MetricType KLOG = "kernel_log";
inline constexpr MetricType SELF = "self_monitor";

// One built-in metric: the name records carry, a Chinese display name, an English description.
struct Metric {
  std::string_view Name;
  std::string_view NameCHN;
  std::string_view Annotation;
};

inline constexpr Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
inline constexpr Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
inline constexpr Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
inline constexpr Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
inline constexpr Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
inline constexpr Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
inline constexpr Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
inline constexpr Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
inline constexpr Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
inline constexpr Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
inline constexpr Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50",
                                           "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"};
inline constexpr Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70",
                                           "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"};
inline constexpr Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85",
                                           "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"};
inline constexpr Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90",
                                           "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"};

inline constexpr Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
inline constexpr Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
inline constexpr Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率",
                                        "disk used percent"};
inline constexpr Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率",
                                        "disk free percent"};
inline constexpr Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
inline constexpr Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量",
                                       "disk inode free"};
inline constexpr Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量",
                                       "disk inode used"};
inline constexpr Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent",
                                              "磁盘inode空闲率", "disk inode free percent"};
inline constexpr Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent",
                                              "磁盘inode使用率", "disk inode used percent"};

inline constexpr Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量",
                                   "disk io read bytes"};
inline constexpr Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数",
                                      "disk read requests"};
inline constexpr Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                   "disk read requests merged per second"};
inline constexpr Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)",
                                   "disk io util percent"};
inline constexpr Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟",
                                   "disk io average wait time"};
inline constexpr Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量",
                                    "disk io write bytes"};
inline constexpr Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数",
                                       "disk write requests"};
inline constexpr Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                   "disk write requests merged per second"};

inline constexpr Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载",
                                    "cpu load average in past 1 min"};
inline constexpr Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载",
                                    "cpu load average in past 5 min"};
inline constexpr Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载",
                                     "cpu load average in past 15 min"};

inline constexpr Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
inline constexpr Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数",
                                     "process open file"};
inline constexpr Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
inline constexpr Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
inline constexpr Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率",
                                     "process memory usage"};
inline constexpr Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率",
                                     "process cpu usage"};
inline constexpr Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                                         "process total count(R)"};
inline constexpr Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                                         "process total count(D)"};
inline constexpr Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                                         "process total count(S)"};
inline constexpr Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                                         "process total count(Z)"};
// Reported by the process collector but not listed in MetricOverview.
inline constexpr Metric ProcTotalCount{"sys.host.process.count", "当前进总程数",
                                       "process total count"};
inline constexpr Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                             "process count used percent"};

// One category of MetricOverview; `metrics` is absent for categories whose names live in their
// collectors (written as null in JSON), which is not the same as an empty list.
struct CategoryMetrics {
  MetricType category;
  std::optional<std::span<const Metric>> metrics;
};

namespace catalogue_internal {
inline constexpr std::array kCpu{CpuUsage,
                                 CpuIoWait,
                                 CpuIrq,
                                 CpuSoftIrq,
                                 CpuIdle,
                                 CpuUser,
                                 CpuNice,
                                 CpuSystem,
                                 CpuSteal,
                                 CpuGuest,
                                 CpuSoftIrqHigher50,
                                 CpuSoftIrqHigher70,
                                 CpuSoftIrqHigher85,
                                 CpuSoftIrqHigher90};
inline constexpr std::array kDisk{
    DiskUsed,       DiskFree,       DiskUsedPercent,       DiskFreePercent,      DiskFsReadOnly,
    DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent};
inline constexpr std::array kIo{DiskIoRead, DiskIoReadReq, DiskIoRrqm,     DiskIoUtil,
                                DiskIoWait, DiskIoWrite,   DiskIoWriteReq, DiskIoWrqm};
inline constexpr std::array kLoad{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min};
inline constexpr std::array kProc{
    ProcETime,    ProcOpenFile,     ProcMemRss,       ProcAlive,        ProcMemUsage,
    ProcCpuUsage, ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ};
}  // namespace catalogue_internal

// Ordered by category text, so that the JSON form lists its keys sorted.
inline constexpr std::array<CategoryMetrics, 10> MetricOverview{{
    {CPU, catalogue_internal::kCpu},
    {DISK, catalogue_internal::kDisk},
    {IO, catalogue_internal::kIo},
    {KLOG, std::nullopt},
    {LOAD, catalogue_internal::kLoad},
    {MEM, std::nullopt},
    {NET, std::nullopt},
    {PROC, catalogue_internal::kProc},
    {SELF, std::nullopt},
    {SOCKET, std::nullopt},
}};
static_assert(std::ranges::is_sorted(MetricOverview, {}, &CategoryMetrics::category));

// {"cpu": [{"Name": ..., "NameCHN": ..., "Annotation": ...}, ...], "kernel_log": null, ...}
nlohmann::ordered_json MetricOverviewJson();

}  // namespace agent::collect
