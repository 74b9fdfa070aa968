// Text forms of the wire messages: the JSON form written to spool files and read from push bodies,
// plugin output and spool lines; the one-line log text.
//
// The JSON form works on any message through its descriptor: keys are the field names as in the
// schema, fields come in field-number order, fields holding their zero value are left out, 64-bit
// integers are JSON numbers and doubles are written as Go's encoding/json writes them. Reading
// follows the project's JSON binding rules (util/json_bind.h): keys match exactly first, then
// without regard to letter case; unknown keys are ignored; a value of the wrong JSON type fails the
// whole decode; null leaves a field as it is.
//
// Supported field types: string, bool, int32, int64, uint32, double, messages, and lists of these.
// Other types (bytes, enums, floats, uint64, maps) fail, when they hold a value, with an error
// naming the field.
//
// Everything here is stateless and thread-safe; callers own the messages they pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "collect/log_text.h"
#include "collect/metric_value.h"
#include "google/protobuf/message.h"
#include "talvor3.pb.h"
#include "util/json_bind.h"

namespace agent::delivery {

using collect::MetricValue;

// Appends the JSON form of `message` to `out`. A double that is not finite has no JSON text: the
// error names the field, and `out` is left as it was.
absl::Status AppendJson(const google::protobuf::Message& message, std::string& out);
absl::StatusOr<std::string> ToJson(const google::protobuf::Message& message);

// Fills `message` from a JSON object, after clearing it; of two keys naming one field the later
// wins. The error names the field that failed ("TransferRequest.MetricValues[2].Value").
absl::Status FromJson(const util::Json& doc, google::protobuf::Message& message);
absl::Status FromJsonText(std::string_view text, google::protobuf::Message& message);

// Decodes each element of a JSON array into the message that `add` appends for it. Null elements
// leave their message empty; a null document adds nothing.
absl::Status AddListFromJson(const util::Json& doc,
                             absl::FunctionRef<google::protobuf::Message&()> add);

template <typename M>
absl::StatusOr<std::vector<M>> ListFromJson(const util::Json& doc) {
  std::vector<M> out;
  if (doc.is_array()) out.reserve(doc.size());
  absl::Status status =
      AddListFromJson(doc, [&out]() -> google::protobuf::Message& { return out.emplace_back(); });
  if (!status.ok()) return status;
  return out;
}

// A JSON array of records (push bodies, plugin output) and one record (a spool line).
absl::StatusOr<std::vector<MetricValue>> MetricValuesFromJson(std::string_view text);
absl::StatusOr<MetricValue> MetricValueFromJson(std::string_view line);

}  // namespace agent::delivery
