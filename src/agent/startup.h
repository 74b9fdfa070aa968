// The program's entry point: command line, then the version, upload or agent mode.
#pragma once

namespace agent {

// Runs the program and returns its exit status (0 after a termination signal; 1 for a broken
// configuration or a failed upload; 2 for a command-line error; 255 when the log cannot be
// created).
int AgentMain(int argc, char** argv);

}  // namespace agent
