// Upload mode: posts one metric payload to the running agent's loopback HTTP API and reports.
#pragma once

#include <string>

namespace agent {

// Loads the configuration from `config_path`, posts `data` to
// http://127.0.0.1:<http.listen_port>/api/update and prints the outcome on standard output.
// Returns the process exit status: 0 when the agent answered 200, 1 otherwise.
int RunUpload(const std::string& config_path, const std::string& data);

}  // namespace agent
