// Shared main of the test executables. The process-wide agent log goes to a temporary folder that
// is removed at the end, so no test run leaves log files in the build tree.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/logger.h"
#include "test_util.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  agent::testing::TempDir log_dir;
  if (absl::Status status =
          agent::core::InitLogger(log_dir.path().string(), "test", "", 0, "DEBUG");
      !status.ok()) {
    std::fprintf(stderr, "Init Logger fail: %s\n", status.ToString().c_str());
    return 255;
  }
  const int result = RUN_ALL_TESTS();
  // Lines logged after this go to standard error instead of the folder being removed.
  agent::core::Glogger()->Close();
  return result;
}
