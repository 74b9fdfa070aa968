#include "util/json_bind.h"

#include <algorithm>
#include <limits>

#include "absl/strings/ascii.h"

namespace agent::util {
namespace {

// Receives the parser's events only to learn why a text failed to parse.
class ParseErrorRecorder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    message_ = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    if (const size_t tag_end = message_.find("] ");
        message_.starts_with("[json.exception") && tag_end != std::string::npos) {
      message_.erase(0, tag_end + 2);
    }
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  std::string message_ = "invalid JSON";
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return absl::ascii_tolower(x) == absl::ascii_tolower(y); });
}

absl::Status TypeError(const Json& v, std::string_view path, std::string_view want) {
  return absl::InvalidArgumentError(
      absl::StrFormat("cannot decode %s %s into %s (%s)", v.type_name(), v.dump(), path, want));
}

// Integers are taken only from integer literals, as the peers' decoders do: 30.0 and 3e1 fail.
template <typename Int>
absl::Status DecodeInteger(const Json& v, Int& out, std::string_view path, std::string_view want) {
  if (v.is_null()) return absl::OkStatus();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return TypeError(v, path, want);
    out = static_cast<Int>(u);
    return absl::OkStatus();
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return TypeError(v, path, want);
    }
    out = static_cast<Int>(i);
    return absl::OkStatus();
  }
  return TypeError(v, path, want);
}

}  // namespace

absl::StatusOr<Json> ParseJson(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) return doc;
  ParseErrorRecorder recorder;
  Json::sax_parse(text.begin(), text.end(), &recorder);
  return absl::InvalidArgumentError(recorder.message());
}

int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualsIgnoreCase(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

absl::Status DecodeValue(const Json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_string()) return TypeError(v, path, "text");
  out = v.get_ref<const std::string&>();
  return absl::OkStatus();
}

absl::Status DecodeValue(const Json& v, bool& out, std::string_view path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_boolean()) return TypeError(v, path, "boolean");
  out = v.get<bool>();
  return absl::OkStatus();
}

absl::Status DecodeValue(const Json& v, int64_t& out, std::string_view path) {
  return DecodeInteger(v, out, path, "integer");
}

absl::Status DecodeValue(const Json& v, int32_t& out, std::string_view path) {
  return DecodeInteger(v, out, path, "32-bit integer");
}

absl::Status DecodeValue(const Json& v, uint32_t& out, std::string_view path) {
  return DecodeInteger(v, out, path, "unsigned 32-bit integer");
}

absl::Status DecodeValue(const Json& v, double& out, std::string_view path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_number()) return TypeError(v, path, "number");
  out = v.get<double>();
  return absl::OkStatus();
}

}  // namespace agent::util
