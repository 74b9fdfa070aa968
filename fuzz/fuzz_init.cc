// Linked into every fuzz target. The parsers log each bad line they meet; over millions of runs
// that would fill the disk, so the agent log keeps nothing.
#include "core/logger.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const auto logger = agent::core::Glogger()) {
    logger->SetOutputLevel(agent::core::LogLevel::kFatal);
  }
  return 0;
}
