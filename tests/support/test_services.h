// The transfer and heartbeat services tests run against in-process: the stand-in services
// program's own implementation (tools/standin/services.h) under the names the tests use. The
// program itself as a child process is StandinProcess (support/standin_process.h).
#pragma once

#include "standin/services.h"

namespace agent::testing {

using standin::CallControl;
using standin::HeartbeatService;
using standin::RequestLog;
using standin::ServiceHost;
using standin::TransferService;

}  // namespace agent::testing
