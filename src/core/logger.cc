// Temporary stand-in: lines go to standard error until the rotating logger lands.
#include "core/logger.h"

#include <cstdio>

namespace agent::core {
namespace internal {
bool LogEnabled(LogLevel) { return true; }
void LogLine(LogLevel, std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
}
}  // namespace internal
}  // namespace agent::core
