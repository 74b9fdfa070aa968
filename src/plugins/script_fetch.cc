#include "plugins/script_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/logger.h"
#include "util/md5.h"
#include "util/status_macros.h"
#include "util/sys/file_helpers.h"

namespace agent::plugins {
namespace {

constexpr mode_t kScriptMode = 0755;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Collects a response body up to its limit.
struct BodySink {
  size_t limit;
  std::string text;
  bool overflow = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - sink->text.size()) {
    sink->overflow = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->text.append(data, n);
  return n;
}

// GET `url`: redirects followed (http and https only), the whole exchange bounded by
// kDownloadTimeout and the body by kScriptBodyLimit. The environment's proxy settings apply.
absl::StatusOr<HttpAnswer> HttpGet(const std::string& url) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) return absl::InternalError(curl_easy_strerror(global_init));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (curl == nullptr) return absl::InternalError("curl_easy_init failed");
  BodySink sink{kScriptBodyLimit, {}};
  char error[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kDownloadTimeout).count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(handle);
  if (sink.overflow) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("Get \"%s\": body over %d bytes", url, kScriptBodyLimit));
  }
  if (code != CURLE_OK) {
    return absl::UnavailableError(absl::StrFormat(
        "Get \"%s\": %s", url, error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.text);
  return answer;
}

// Puts `body` at `target` in one step: a temporary file beside it, renamed over it.
absl::Status InstallScript(const std::string& target, std::string_view filename,
                           std::string_view body) {
  std::string temp = absl::StrCat(target, ".download-XXXXXX");
  util::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    absl::Status error = absl::ErrnoToStatus(errno, absl::StrCat("open ", temp));
    WARNF("[plugins][downloadScript] create script %s failed:%s", filename, error.message());
    return error;
  }
  absl::Cleanup remove_temp = [&temp] { unlink(temp.c_str()); };
  absl::Status written = util::WriteAll(fd.get(), body);
  if (written.ok() && fchmod(fd.get(), kScriptMode) != 0) {
    written = absl::ErrnoToStatus(errno, "chmod");
  }
  if (written.ok() && close(fd.Release()) != 0) written = absl::ErrnoToStatus(errno, "close");
  if (!written.ok()) {
    WARNF("[plugins][downloadScript] write script %s failed:%s", filename, written.message());
    return written;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    absl::Status error = absl::ErrnoToStatus(errno, absl::StrCat("rename ", temp));
    WARNF("[plugins][downloadScript] rename script %s failed:%s", filename, error.message());
    return error;
  }
  std::move(remove_temp).Cancel();
  return absl::OkStatus();
}

absl::Status MakeExecutable(const std::string& path) {
  if (chmod(path.c_str(), kScriptMode) == 0) return absl::OkStatus();
  return absl::ErrnoToStatus(errno, absl::StrCat("chmod ", path));
}

}  // namespace

absl::Status CreatePluginDir(std::string_view dir) {
  if (dir.empty()) return absl::InvalidArgumentError("plugin.dir is not set");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  if (ec) return absl::InternalError(absl::StrFormat("mkdir %s: %s", dir, ec.message()));
  return absl::OkStatus();
}

absl::StatusOr<std::string> ScriptPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return absl::InvalidArgumentError("plugin.dir is not set");
  if (!util::IsPlainFileName(name)) {
    return absl::InvalidArgumentError(
        absl::StrFormat("script name \"%s\" is not a plain file name", name));
  }
  std::string path(dir);
  if (path.back() != '/') path.push_back('/');
  return path.append(name);
}

absl::Status downloadScript(std::string_view url, std::string_view dir, std::string_view filename,
                            std::string_view checksum) {
  INFOF("[plugins][downloadScript] download script %s from %s", filename, url);
  ASSIGN_OR_RETURN(const std::string target, ScriptPath(dir, filename));
  const std::string full_url = std::string(url).append(filename);
  absl::StatusOr<HttpAnswer> answer = HttpGet(full_url);
  if (!answer.ok()) {
    WARNF("[plugins][downloadScript] http server:%s ,error:%s ", full_url,
          answer.status().message());
    return answer.status();
  }
  if (answer->status != 200) {
    WARNF("[plugins][downloadScript] download script %s from %s failed", filename, full_url);
    return absl::UnavailableError(
        absl::StrFormat("download script failed, StatusCode:%d", answer->status));
  }
  // Only the script the heartbeat service named is ever installed, let alone run.
  if (const std::string digest = util::Md5Hex(answer->body); digest != checksum) {
    WARNF("[plugins][downloadScript] script %s from %s has md5sum %s, not %s", filename, full_url,
          digest, checksum);
    return absl::DataLossError(
        absl::StrFormat("downloaded script md5sum %s is not %s", digest, checksum));
  }
  return InstallScript(target, filename, answer->body);
}

absl::Status checkScript(std::string_view downloadDomainName, std::string_view dir,
                         std::string_view filename, std::string_view checksum) {
  ASSIGN_OR_RETURN(const std::string path, ScriptPath(dir, filename));
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int open_errno = errno;
    if (open_errno == ENOENT) {
      INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s", path,
            downloadDomainName);
      if (absl::Status fetched = downloadScript(downloadDomainName, dir, filename, checksum);
          !fetched.ok()) {
        WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path,
              fetched.message());
        return fetched;
      }
      INFOF(
          "[plugins][checkScript] script %s not exists,download it success, "
          "downloadDomainName: %s",
          path, downloadDomainName);
      return absl::OkStatus();
    }
    absl::Status error = absl::ErrnoToStatus(open_errno, absl::StrCat("open ", path));
    WARN("[plugins][checkScript] open script", filename, "failed:", std::string(error.message()));
    return error;
  }
  absl::StatusOr<std::string> digest = util::Md5OfFd(fd.get());
  fd.Reset();
  if (!digest.ok()) {
    WARN("[plugins][checkScript] open script", filename,
         "failed:", std::string(digest.status().message()));
    return digest.status();
  }
  INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", filename, *digest, checksum);
  if (*digest == checksum) return MakeExecutable(path);

  INFOF("[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
        path, checksum, downloadDomainName);
  if (absl::Status fetched = downloadScript(downloadDomainName, dir, filename, checksum);
      !fetched.ok()) {
    WARN("[plugins][checkScript] download script", filename,
         "failed:", std::string(fetched.message()));
    return fetched;
  }
  INFOF("[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
        path, downloadDomainName);
  return absl::OkStatus();
}

}  // namespace agent::plugins
