#include "core/diag_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "absl/strings/str_format.h"

namespace agent::core {

void DiagLog(std::string_view message, const char* file_name, int line_number) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string_view file = file_name;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = absl::StrFormat(
      "%04d/%02d/%02d %02d:%02d:%02d %s:%d: %s", local.tm_year + 1900, local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, file, line_number, message);
  if (line.back() != '\n') line.push_back('\n');
  // A short write to a terminal or file is not worth retrying for a diagnostic line.
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace agent::core
