#include "agent/upload.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/diag_log.h"

namespace agent {
namespace {

// Shorter payloads cannot hold even one record.
constexpr size_t kMinPayload = 32;

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

int Print(int status, const std::string& line) {
  std::printf("%s\n", line.c_str());
  return status;
}

}  // namespace

int RunUpload(const std::string& config_path, const std::string& data) {
  if (absl::Status loaded = core::LoadConfig(config_path, /*announce=*/false); !loaded.ok()) {
    core::DiagLog(std::string(loaded.message()));
    return 1;
  }
  if (data.size() < kMinPayload) return Print(1, "invalid input " + data);

  const std::string url =
      absl::StrFormat("http://127.0.0.1:%d/api/update", core::Config()->Http->ListenPort);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Print(1, "error: cannot create an HTTP client");
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (result != CURLE_OK) {
    return Print(1, absl::StrFormat("error: Post \"%s\": %s", url, curl_easy_strerror(result)));
  }
  if (status != 200) return Print(1, "error: " + body);
  return Print(0, "success");
}

}  // namespace agent
