#include "delivery/send_queue.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/console.h"
#include "core/logger.h"
#include "delivery/retry.h"
#include "util/ticker.h"

namespace agent::delivery {
namespace {

// The windows are evaluated once this many deliveries have started since the last evaluation.
constexpr int64_t kEvaluateAfter = 10;

constexpr std::string_view kMainFailed =
    "[cache][sendData] ReceiveData， sender to transfer failed, retry ";
constexpr std::string_view kGrayFailed = "[grpc][sendData] sender to transfer gray failed, retry ";

// Three attempts towards one service, counted for its back-off. False when all three failed.
bool Attempt(const std::function<absl::Status(int attempt)>& attempt, std::atomic<int64_t>& retries,
             int64_t& successes, int64_t& failures, std::string_view failed_text,
             util::TimeSource& time) {
  const bool sent =
      DeliverWithRetries(attempt, retries, time, [&](int n, const absl::Status& /*error*/) {
        ++failures;
        ERROR(failed_text, n);
      });
  if (sent) ++successes;
  return sent;
}

}  // namespace

bool ReceiveData::Window::Contains(int64_t now) const {
  return start > 0 && length > 0 && now - start < length;
}

void ReceiveData::Window::Evaluate(int64_t failed, int64_t succeeded, int64_t now) {
  // A running window, or nothing failed: left as it is.
  if (failed <= 0 || now - start <= length) return;
  if (failed / (failed + succeeded) >= 1) {
    start = now;
    length = length == 0 ? 30 : length < 120 ? length * 2 : 300;
  } else {
    start = 0;
    length = 0;
  }
}

ReceiveData::ReceiveData(TransferClient& client, Spool& spool, core::ConfigSource config,
                         util::TimeSource& time, int64_t queuelen)
    : client_(client),
      spool_(spool),
      config_(std::move(config)),
      time_(time),
      queue_len_(queuelen),
      receiveQueue_(static_cast<size_t>(queue_len_)) {}

ReceiveData::~ReceiveData() = default;

void ReceiveData::StoreMetricValue() {
  tasks_.Start("send-consumer", [this](std::stop_token stop) { consume(stop); });
}

void ReceiveData::PackageDataTimer(std::chrono::milliseconds period) {
  tasks_.Start("send-timer", [this, period](std::stop_token stop) {
    util::Ticker ticker(time_, period);
    while (ticker.Wait(stop)) {
      std::lock_guard lock(mu_);
      if (!items_.empty()) sendData();
    }
  });
}

void ReceiveData::appendData(MetricValue record) {
  std::lock_guard lock(mu_);
  // package.size is read once per batch, when the batch begins.
  if (items_.empty()) batch_size_ = config_()->Package->Size;
  items_.push_back(std::move(record));
  if (static_cast<int64_t>(items_.size()) >= batch_size_) sendData();
}

void ReceiveData::consume(std::stop_token stop) {
  if (!time_.SleepFor(std::chrono::seconds(time_.RandInt(10)), stop)) return;
  core::Print("[cache][PackageDataTimer] start consumer data.\n");
  // Wakes the wait for a record when the task is stopped.
  std::stop_callback wake(stop, [this] { receiveQueue_.Close(); });
  while (true) {
    std::optional<MetricValue> record = receiveQueue_.Pop();
    if (!record || stop.stop_requested()) return;
    // Every record taken is kept: the queue's bound alone holds producers back, so a full queue
    // slows the collectors down instead of losing what they produced.
    appendData(std::move(*record));
  }
}

void ReceiveData::sendData() {
  const std::shared_ptr<const core::GlobalConfig> config = config_();
  const int64_t now = time_.UnixSeconds();
  ++counts_.ReqCount;
  const bool resend = config->Resender->Enabled;
  DeliveryCounters& counters = client_.counters();

  if (window_.Contains(now)) {
    startToStore(config->Resender->Datadir);
  } else if (!Attempt([this](int n) { return client_.Update(items_, n); },
                      counters.TransferRetryNum, counts_.SuccessCount, counts_.FailedCount,
                      kMainFailed, time_) &&
             resend) {
    startToStore(config->Resender->Datadir);
  }

  if (window_gray_.Contains(now)) {
    core::Print(absl::StrFormat(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        counts_.ReqCount, counts_.SuccessCountGray, counts_.FailedCountGray, window_gray_.start,
        window_gray_.length));
    startToStore(config->Resender->Datadirgray);
  } else if (!config->Transfer->Gray.empty() &&
             !Attempt([this](int /*n*/) { return client_.UpdateGary(items_); },
                      counters.TransferGrayRetryNum, counts_.SuccessCountGray,
                      counts_.FailedCountGray, kGrayFailed, time_) &&
             resend) {
    startToStore(config->Resender->Datadirgray);
  }

  items_.clear();
  evaluateBackOff(now);
}

void ReceiveData::startToStore(std::string_view dir) {
  // A batch no file could be picked for stays with the spool, which logs it.
  spool_.SpoolRecords(dir, items_).IgnoreError();
}

void ReceiveData::evaluateBackOff(int64_t now) {
  if (counts_.ReqCount < kEvaluateAfter) return;
  window_.Evaluate(counts_.FailedCount, counts_.SuccessCount, now);
  window_gray_.Evaluate(counts_.FailedCountGray, counts_.SuccessCountGray, now);
  counts_ = {};
}

}  // namespace agent::delivery
