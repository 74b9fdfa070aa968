#include "agent/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "absl/strings/str_format.h"
#include "core/logger.h"

namespace agent {
namespace {

// The variable stays set: STOPPING=1 follows READY=1, and with NotifyAccess=main (the default)
// the service manager ignores whatever plugins started by the agent might send.
void Notify(const char* state) {
  if (const int sent = sd_notify(/*unset_environment=*/0, state); sent < 0) {
    ERRORF("[main] notify the service manager of %s failed: %s", state, std::strerror(-sent));
  }
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace agent
