#include "api/push.h"

#include <re2/re2.h>

#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "core/config.h"
#include "core/logger.h"
#include "delivery/wire.h"
#include "google/protobuf/descriptor.h"
#include "util/json_bind.h"

namespace agent::api {
namespace {

using delivery::MetricValue;
using delivery::ResultMap;
using delivery::StringMetricValue;
using util::Json;

// Whether `key` names the "Value" field of a numeric record under the decoder's key rules.
bool SelectsValue(std::string_view key) {
  const google::protobuf::Descriptor& descriptor = *MetricValue::descriptor();
  absl::InlinedVector<std::string_view, 8> names(descriptor.field_count());
  for (int i = 0; i < descriptor.field_count(); ++i) names[i] = descriptor.field(i)->name();
  const int index = util::MatchKey(key, names);
  return index >= 0 && descriptor.field(index)->name() == "Value";
}

// Whether decoding `doc` as numeric records fails first (in document order, as the decoder
// reads it) on a "Value" that holds a JSON string. Only that failure makes the body a candidate
// for string records; any other one refuses it outright.
bool FailsFirstOnStringValue(const Json& doc) {
  if (!doc.is_array()) return false;
  MetricValue scratch;
  for (const Json& element : doc) {
    if (delivery::FromJson(element, scratch).ok()) continue;
    if (!element.is_object()) return false;
    // Keys are decoded one by one, so the first key that fails alone is the one that failed.
    for (const auto& [key, value] : element.items()) {
      Json alone = Json::object();
      alone[key] = value;
      if (!delivery::FromJson(alone, scratch).ok()) return value.is_string() && SelectsValue(key);
    }
    return false;
  }
  return false;
}

template <typename Record>
bool AllHaveMetricAndEndpoint(const std::vector<Record>& records) {
  for (const Record& record : records) {
    if (record.metric().empty() || record.endpoint().empty()) return false;
  }
  return true;
}

Reply RelayUpdate(const std::vector<MetricValue>& batch) {
  if (absl::Status sent = delivery::Update(batch, /*retry=*/0); !sent.ok()) {
    return TextReply(std::string(sent.message()), 400);
  }
  if (!core::Config()->Transfer->Gray.empty()) {
    if (absl::Status sent = delivery::UpdateGary(batch); !sent.ok()) {
      return TextReply(std::string(sent.message()), 400);
    }
  }
  return TextReply("success");
}

// String-valued batches go to the main service only.
Reply RelayUpdate(const std::vector<StringMetricValue>& batch) {
  if (absl::Status sent = delivery::StringUpdate(batch); !sent.ok()) {
    return TextReply(std::string(sent.message()), 400);
  }
  return TextReply("success");
}

Reply Refused(ResultMap result) {
  PushCounters::Process().ThirdPartFailedNum.fetch_add(1);
  return JsonReply(delivery::ResultMapToJson(result), 400);
}

}  // namespace

UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody out;
  absl::StatusOr<Json> doc = util::ParseJson(body);
  if (!doc.ok()) {
    out.refusal = UpdateRefusal::kValueType;
    return out;
  }
  if (absl::StatusOr<std::vector<MetricValue>> numeric = delivery::ListFromJson<MetricValue>(*doc);
      numeric.ok()) {
    out.batch = *std::move(numeric);
  } else if (!FailsFirstOnStringValue(*doc)) {
    out.refusal = UpdateRefusal::kValueType;
    return out;
  } else if (absl::StatusOr<std::vector<StringMetricValue>> strings =
                 delivery::ListFromJson<StringMetricValue>(*doc);
             strings.ok()) {
    out.batch = *std::move(strings);
  } else {
    out.refusal = UpdateRefusal::kValueTypeNotUnique;
    return out;
  }
  const bool complete =
      std::visit([](const auto& records) { return AllHaveMetricAndEndpoint(records); }, out.batch);
  if (!complete) out.refusal = UpdateRefusal::kMetricOrEndpointNull;
  return out;
}

Reply Update(std::string_view body) {
  UpdateBody decoded = DecodeUpdateBody(body);
  switch (decoded.refusal) {
    case UpdateRefusal::kNone:
      return std::visit([](const auto& batch) { return RelayUpdate(batch); }, decoded.batch);
    case UpdateRefusal::kValueType:
      ERROR("[http][Update] value type is not int64 or string", body);
      return TextReply("value type is not float64 or string", 400);
    case UpdateRefusal::kValueTypeNotUnique:
      ERROR("[http][Update] value type is not unique", body);
      return TextReply("value type is not unique,valid is float64 or string", 400);
    case UpdateRefusal::kMetricOrEndpointNull:
      break;
  }
  return TextReply("metric and endpoint is null", 400);
}

bool ValidMetricName(std::string_view metric) {
  static const RE2* const kMetricPattern = new RE2("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::PartialMatch(metric, *kMetricPattern);
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  const size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

RecordCheck CheckRecord(const MetricValue& record, RecordRules rules) {
  const bool all = rules == RecordRules::kAll;
  if (record.metric().empty() || record.endpoint().empty()) {
    return {110103, "metric or endpoint is null"};
  }
  if (record.endpoint().find_first_of("\n|") != std::string::npos) {
    return {110110, "Endpoint contains invalid character, /n or |"};
  }
  if (all && !ValidMetricName(record.metric())) return {110111, "metric invalid"};
  if (record.timestamp() <= 0) {
    return {kRetTimestampInvalid, "timestamp invalid, less than or equal zero"};
  }
  if (all && !ValidTags(record.tags())) return {110113, "tags invalid, not in a=b format"};
  return {};
}

RecordCheck CheckRecords(const talvor3::TransferRequest& request) {
  for (const MetricValue& record : request.metricvalues()) {
    if (RecordCheck check = CheckRecord(record); check.ret_code != 0) return check;
  }
  return {};
}

absl::StatusOr<talvor3::TransferRequest> DecodeUploadBody(std::string_view body) {
  talvor3::TransferRequest request;
  if (absl::Status decoded = delivery::FromJsonText(body, request); !decoded.ok()) return decoded;
  return request;
}

Reply UploadUnreadable(std::string_view error) {
  ERRORF("[http][Upload] get raw data error: %s", error);
  return Refused({{"Message", "Error data"}, {"RetCode", kRetErrorData}});
}

Reply Upload(std::string_view body) {
  absl::StatusOr<talvor3::TransferRequest> request = DecodeUploadBody(body);
  if (!request.ok()) {
    ERRORF("[http][Upload] Invalid data Format: %s", request.status().message());
    return Refused({{"Message", "Invalid data Format"}, {"RetCode", kRetInvalidFormat}});
  }
  // The answer shows the SessionId as sent, though the relay fills in an empty one.
  ResultMap result = {{"Total", int64_t{request->metricvalues_size()}},
                      {"SessionId", request->sessionid()}};
  if (RecordCheck check = CheckRecords(*request); check.ret_code != 0) {
    result["Message"] = std::string(check.message);
    result["RetCode"] = check.ret_code;
    return Refused(std::move(result));
  }
  if (delivery::ThirdPartResult main = delivery::ThirdPartUpload(*request, /*retry=*/0);
      !main.status.ok()) {
    return Refused(std::move(main.result));
  }
  if (!core::Config()->Transfer->Gray.empty()) {
    if (delivery::ThirdPartResult gray = delivery::ThirdPartGaryUpload(*request, /*retry=*/0);
        !gray.status.ok()) {
      PushCounters::Process().ThirdPartGrayFailedNum.fetch_add(1);
      return JsonReply(delivery::ResultMapToJson(gray.result), 400);
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return JsonReply(delivery::ResultMapToJson(result));
}

PushCounters& PushCounters::Process() {
  static auto* const counters = new PushCounters;
  return *counters;
}

}  // namespace agent::api
