// Start-up and stopping as the service manager sees them: systemd's notify protocol (a unit of
// Type=notify). Without NOTIFY_SOCKET in the environment, as when the agent is
// started by hand, the calls do nothing. Thread-safe.
#pragma once

namespace agent {

// Start-up is complete: the agent serves and collects.
void NotifyReady();
// The agent has begun to stop.
void NotifyStopping();

}  // namespace agent
