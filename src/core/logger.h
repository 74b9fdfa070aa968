// The agent log: a leveled, asynchronous, size-rotated log file.
//
// Every subsystem writes through the eight entry points DEBUG ... ERRORF, which forward to the
// process-wide logger `Glogger()`. A call formats its line on the caller's thread and queues it;
// a writer thread does the rotation checks and the disk writes. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace agent::core {

enum class LogLevel : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kPanic = 5, kFatal = 6 };

// The process-wide rotating logger. Created by InitLogger; replaced whole by the next InitLogger.
class Logger {
 public:
  virtual ~Logger() = default;
  // The file-name prefix this logger was created with.
  virtual std::string Prefix() const = 0;
  virtual LogLevel Level() const = 0;
  virtual void SetOutputLevel(LogLevel level) = 0;
  // "DEBUG"/"debug", "INFO"/"info", "WARN"/"warn", "ERROR"/"error"; anything else means INFO.
  virtual void SetOutputLevelString(std::string_view level) = 0;
  // Queues one message (a newline is added when missing). Blocks only while the queue is full.
  virtual void Write(LogLevel level, std::string_view message) = 0;
};

// (Re)creates the process-wide logger. Empty texts take "log", "ostrel_", ".log" and "DEBUG";
// a size (megabytes) of zero or less takes 50. The previous logger writes out what it has queued
// and closes its file. Fails when the log file or its directory cannot be created.
absl::Status InitLogger(std::string_view dir, std::string_view prefix, std::string_view suffix,
                        int64_t size_mb, std::string_view level);

// The current process-wide logger, created with the defaults on first use.
std::shared_ptr<Logger> Glogger();

// Sets the level of the process-wide logger from its name.
void SetLogLevel(std::string_view level);

// File names: dir + "/" + prefix + YYYYMMDD (local date of now), then index and suffix.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix);
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx);
// The index within the day of a log file name ("parse idx failed: invalid format" otherwise).
absl::StatusOr<int> ParseIdx(std::string_view filename, std::string_view dir,
                             std::string_view prefix, std::string_view suffix);

namespace internal {
// False when a call at `level` would be filtered out before reaching the writer.
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, std::string_view message);

template <typename... T>
std::string JoinWithBlanks(const T&... v) {
  std::string line;
  ((line.append(absl::StrCat(v)).push_back(' ')), ...);
  if (line.empty()) return "\n";
  line.back() = '\n';
  return line;
}
}  // namespace internal

}  // namespace agent::core

namespace agent {

// The eight entry points. The F forms take a printf-style format checked against the arguments;
// the others join their arguments with blanks and end the line with a newline.
template <typename... Args>
void DEBUGF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (core::internal::LogEnabled(core::LogLevel::kDebug))
    core::internal::LogLine(core::LogLevel::kDebug, absl::StrFormat(format, args...));
}
template <typename... Args>
void INFOF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (core::internal::LogEnabled(core::LogLevel::kInfo))
    core::internal::LogLine(core::LogLevel::kInfo, absl::StrFormat(format, args...));
}
template <typename... Args>
void WARNF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (core::internal::LogEnabled(core::LogLevel::kWarn))
    core::internal::LogLine(core::LogLevel::kWarn, absl::StrFormat(format, args...));
}
template <typename... Args>
void ERRORF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (core::internal::LogEnabled(core::LogLevel::kError))
    core::internal::LogLine(core::LogLevel::kError, absl::StrFormat(format, args...));
}

template <typename... T>
void DEBUG(const T&... v) {
  if (core::internal::LogEnabled(core::LogLevel::kDebug))
    core::internal::LogLine(core::LogLevel::kDebug, core::internal::JoinWithBlanks(v...));
}
template <typename... T>
void INFO(const T&... v) {
  if (core::internal::LogEnabled(core::LogLevel::kInfo))
    core::internal::LogLine(core::LogLevel::kInfo, core::internal::JoinWithBlanks(v...));
}
template <typename... T>
void WARN(const T&... v) {
  if (core::internal::LogEnabled(core::LogLevel::kWarn))
    core::internal::LogLine(core::LogLevel::kWarn, core::internal::JoinWithBlanks(v...));
}
template <typename... T>
void ERROR(const T&... v) {
  if (core::internal::LogEnabled(core::LogLevel::kError))
    core::internal::LogLine(core::LogLevel::kError, core::internal::JoinWithBlanks(v...));
}

}  // namespace agent
