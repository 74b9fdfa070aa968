#include "absl/debugging/symbolize.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  // Stack traces of the HTTP recovery guard and the profiler's symbol lookup name functions.
  absl::InitializeSymbolizer(argv[0]);
  return agent::AgentMain(argc, argv);
}
