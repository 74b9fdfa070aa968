#include "agent/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_format.h"
#include "core/logger.h"

namespace agent {
namespace {

// The protocol is one datagram to the socket named by NOTIFY_SOCKET (a path, or with "@" an
// abstract name): too little to load libsystemd and the five libraries it brings for it.
// 0 when the variable is unset, else -errno on failure.
int SendState(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) return -EINVAL;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const ssize_t sent =
      sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  const int error = errno;
  close(fd);
  return sent < 0 ? -error : 1;
}

// The variable stays set: STOPPING=1 follows READY=1, and with NotifyAccess=main (the default)
// the service manager ignores whatever plugins started by the agent might send.
void Notify(const char* state) {
  if (const int sent = SendState(state); sent < 0) {
    ERRORF("[main] notify the service manager of %s failed: %s", state, std::strerror(-sent));
  }
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace agent
