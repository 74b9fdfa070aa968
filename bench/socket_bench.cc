// One round of the connection-state counts and 20 port checks, as forked pipelines (the ss | awk |
// wc command lines the collectors once ran, through sh with their time-outs) beside the netlink
// dump the collectors use now; each on this host as it is and with 10,000 more TCP sockets open on
// loopback (5,000 connections of this process).
//
// cpu_ms is the CPU time of a round, this process's and its children's (getrusage), which is what
// the host pays; the ratio of the two is printed at the end (of the medians when repeated).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "bench_support.h"
#include "collect/command.h"
#include "collect/watch_lists.h"
#include "host/socket.h"
#include "util/sys/file_helpers.h"
#include "util/sys/loopback.h"
#include "util/time_source.h"

namespace agent::host {
namespace {

constexpr int kWatchedPorts = 20;
constexpr char kSummaryCommand[] = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
constexpr char kPortCommand[] = "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l";

double CpuSeconds() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      seconds += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  return seconds;
}

// `sockets` TCP sockets on loopback, as connected pairs, and a listener. Closed with a reset, so
// that no TIME-WAIT sockets stay behind for the next case.
class LoopbackSockets {
 public:
  explicit LoopbackSockets(int64_t sockets) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    listener_ = util::BindLoopback(SOCK_STREAM, 0, 128);
    const uint16_t port = util::LocalPort(listener_.get());
    for (int64_t i = 0; i < sockets / 2; ++i) {
      util::UniqueFd client = util::ConnectLoopback(port);
      if (!client.valid()) {
        std::fprintf(stderr, "connection %lld failed\n", static_cast<long long>(i));
        break;
      }
      fds_.emplace_back(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      fds_.push_back(std::move(client));
    }
  }
  ~LoopbackSockets() {
    const linger reset{1, 0};
    for (util::UniqueFd& fd : fds_)
      setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  // Ten ports with sockets on them, then ports without.
  std::vector<uint32_t> Ports() const {
    std::vector<uint32_t> ports = {util::LocalPort(listener_.get())};
    for (size_t i = 1; i < fds_.size() && ports.size() < kWatchedPorts / 2; i += 2) {
      ports.push_back(util::LocalPort(fds_[i].get()));
    }
    for (uint32_t port = 1; ports.size() < kWatchedPorts; ++port) ports.push_back(port);
    return ports;
  }

 private:
  util::UniqueFd listener_;
  std::vector<util::UniqueFd> fds_;
};

void CountCpu(benchmark::State& state, double before) {
  state.counters["cpu_ms"] =
      benchmark::Counter((CpuSeconds() - before) * 1000, benchmark::Counter::kAvgIterations);
}

void BM_ForkedPipelines(benchmark::State& state) {
  const LoopbackSockets sockets(state.range(0));
  const std::vector<uint32_t> ports = sockets.Ports();
  const double before = CpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        collect::getCmdOutBytes(util::SystemTime(), kSummaryCommand, std::chrono::seconds(3)));
    for (const uint32_t port : ports) {
      benchmark::DoNotOptimize(collect::getCmdOutBytes(
          util::SystemTime(), absl::StrFormat(kPortCommand, port), std::chrono::seconds(5)));
    }
  }
  CountCpu(state, before);
}
BENCHMARK(BM_ForkedPipelines)->Arg(0)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NetlinkDump(benchmark::State& state) {
  const LoopbackSockets sockets(state.range(0));
  collect::WatchListHolder lists;
  lists.Replace({{}, sockets.Ports()});
  const SocketStats stats(lists);
  const double before = CpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats.SocketStatSummaryMetrics());
    benchmark::DoNotOptimize(stats.PortMetrics());
  }
  CountCpu(state, before);
}
BENCHMARK(BM_NetlinkDump)->Arg(0)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::host

int main(int argc, char** argv) {
  agent::bench::RatioReporter reporter(
      {{"BM_ForkedPipelines", "BM_NetlinkDump"}},
      [](const benchmark::BenchmarkReporter::Run& run) { return run.counters.at("cpu_ms"); },
      "ms CPU per round");
  return agent::bench::RunBenchmarks(argc, argv, {}, &reporter);
}
