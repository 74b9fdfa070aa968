// The configuration file as the loader reads it. Besides crashes, a run stops when a record that
// loaded does not come back the same from its JSON form (what /api/config shows), token aside,
// or when a setting's accessor leaves the range it promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz_util.h"

namespace {

using agent::core::GlobalConfig;
using agent::fuzz::Require;

void CheckAccessors(const GlobalConfig& config) {
  Require(agent::core::HeartbeatInterval(config) > 0);
  Require(agent::core::AliveInterval(config) > 0);
  Require(agent::core::TransferInterval(config) > 0);
  Require(agent::core::PackageFrequency(config) > 0);
  Require(agent::core::PackageQueueLen(config) > 0);
  Require(agent::core::AgentSamplePeriod(config) > 0);
  Require(agent::core::CommonProcessSamplePeriod(config) >= 1);
  const int64_t cpu = agent::core::LimitCpuPercent(config);
  Require(cpu >= 1 && cpu <= agent::core::kMaxLimitCpuPercent);
  Require(agent::core::LimitMemoryMiB(config) >= 1);
  Require(!agent::core::TransferToken(config).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::StatusOr<GlobalConfig> config =
      agent::core::ParseConfig(agent::fuzz::AsText(data, size));
  if (!config.ok()) {
    Require(!config.status().message().empty());
    return 0;
  }
  CheckAccessors(*config);
  const std::string shown = agent::core::ConfigToJson(*config).dump();
  absl::StatusOr<GlobalConfig> again = agent::core::ParseConfig(shown);
  Require(again.ok());
  // The shown form masks the token; the rest must survive.
  if (config->Transfer.present()) again->Transfer.mutate().Token = config->Transfer->Token;
  Require(*again == *config);
  return 0;
}
