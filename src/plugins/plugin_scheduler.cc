#include "plugins/plugin_scheduler.h"

#include "absl/cleanup/cleanup.h"
#include "core/logger.h"
#include "util/ticker.h"

namespace agent::plugins {

void PluginScheduler::Schedule() {
  task_.Start("plugin", [this](std::stop_token teardown) { Run(teardown); });
}

void PluginScheduler::Run(std::stop_token teardown) {
  absl::Cleanup mark_ended = [this] { ended_.store(true); };
  // A teardown withdraws the plugin too; a withdrawal alone leaves the offset sleep alone.
  std::stop_callback quit_on_teardown(teardown, [this] { quit_.request_stop(); });
  const int64_t frequency = plugin_->frequency();
  const int64_t offset = time_.RandInt(frequency);
  INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", plugin_->scriptname(), offset);
  if (!time_.SleepFor(std::chrono::seconds(offset), teardown)) return;
  util::Ticker ticker(time_, std::chrono::seconds(frequency));
  while (ticker.Wait(quit_.get_token())) run_(*plugin_);
}

}  // namespace agent::plugins
