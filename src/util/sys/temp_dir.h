// A temporary folder that lives as long as its owner: made under $TMPDIR (or /tmp) with a unique
// name, removed with everything in it at the end of the scope. Belongs to one owner; not
// thread-safe.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace agent::util {

class TempDir {
 public:
  // `prefix` starts the folder's name, for whoever finds one left behind by a crash.
  explicit TempDir(std::string_view prefix = "agent") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace agent::util
