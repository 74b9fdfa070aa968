#include "standin/say.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace agent::standin {

void Say(std::string_view line) {
  static std::mutex mu;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::lock_guard lock(mu);
  fwrite(stamp, 1, n, stdout);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace agent::standin
