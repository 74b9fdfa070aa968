// The heartbeat file: what the stand-in heartbeat service answers, one JSON object with the
// fields of the two answers, e.g.
//
//   {"MonitorItems": [{"Id": 1, "Frequency": 60, "ScriptName": "a.sh", "MetricName": "m"}],
//    "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}], "MonitorPorts": [22],
//    "KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ShortName": "oom"}]}
//
// decoded by the project's JSON rules for wire messages (field names as keys, any letter case;
// unknown keys ignored). For convenience an item with an empty ScriptMD5 gets the digests of its
// scripts in the scripts folder (comma-separated, like ScriptName), and an empty
// DownloadDomainName gets the stand-in's own download prefix.
//
// The watcher re-reads the file when it, or any file of the scripts folder, changes; a file that
// does not load keeps the last good answers. The loader is stateless and thread-safe. A watcher's
// Load and Check are called from one thread at a time; Watch hands them to a thread of its own,
// which the watcher's destructor stops.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/status/statusor.h"
#include "standin/say.h"
#include "talvor3.pb.h"

namespace agent::standin {

struct HeartbeatAnswers {
  talvor3::MonitorItemsResponse items;
  talvor3::KernelLogConfResponse klog;
};

// Reads the file and fills in digests and the download prefix. An empty `path` gives empty
// answers. Errors name the file and, for a script, the script.
absl::StatusOr<HeartbeatAnswers> LoadHeartbeatFile(std::string_view path,
                                                   std::string_view scripts_dir,
                                                   std::string_view download_prefix);

class HeartbeatFileWatcher {
 public:
  using Apply = std::function<void(HeartbeatAnswers)>;

  HeartbeatFileWatcher(std::string path, std::string scripts_dir, std::string download_prefix,
                       Apply apply, Reporter report);
  ~HeartbeatFileWatcher() = default;  // stops the thread

  // Loads the file and applies it; an error when it does not load.
  absl::Status Load();
  // Reloads when the file or the scripts changed since the last look; a failure is reported
  // once per change and keeps what was applied before.
  void Check();
  // Checks every `period` from now on, in a thread of its own.
  void Watch(std::chrono::milliseconds period);

 private:
  // Modification times and sizes of the file and of the scripts folder's entries.
  using Stamp = std::vector<std::tuple<std::string, std::filesystem::file_time_type, uintmax_t>>;
  Stamp Look() const;

  const std::string path_;
  const std::string scripts_dir_;
  const std::string download_prefix_;
  const Apply apply_;
  const Reporter report_;
  Stamp seen_;
  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace agent::standin
