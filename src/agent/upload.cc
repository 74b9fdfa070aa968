#include "agent/upload.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/diag_log.h"
#include "util/http_client.h"

namespace agent {
namespace {

// Shorter payloads cannot hold even one record.
constexpr size_t kMinPayload = 32;

int Print(int status, const std::string& line) {
  std::printf("%s\n", line.c_str());
  return status;
}

}  // namespace

int RunUpload(const std::string& config_path, const std::string& data) {
  core::ConfigStore config;
  if (absl::Status loaded = config.Load(config_path, /*announce=*/false); !loaded.ok()) {
    core::DiagLog(std::string(loaded.message()));
    return 1;
  }
  if (data.size() < kMinPayload) return Print(1, "invalid input " + data);

  const std::string url =
      absl::StrFormat("http://127.0.0.1:%d/api/update", config.Current()->Http->ListenPort);
  // No proxy, and no time-out but the agent's own: the answer comes once the relay is done.
  util::HttpOptions options;
  options.timeout = std::chrono::hours(24);
  const absl::StatusOr<util::HttpAnswer> answer =
      util::HttpRequest("POST", url, options, data, "application/json");
  if (!answer.ok()) {
    return Print(1, absl::StrFormat("error: Post \"%s\": %s", url, answer.status().message()));
  }
  if (answer->status != 200) return Print(1, "error: " + answer->body);
  return Print(0, "success");
}

}  // namespace agent
