// Binding of JSON documents to plain records with the rules the agent's peers and files rely on:
// a key fills the field whose name equals it, or failing that the first whose name equals it
// without regard to letter case; unknown keys are ignored; a value of the wrong JSON type (a
// fraction for an integer, a number for a boolean, text for a number) fails the whole decode;
// null leaves a field as it is and makes a Nullable absent.
//
// A record takes part by specialising JsonFields<T> with the list of its fields in declared order:
//
//   template <> struct JsonFields<LogConfig> {
//     static constexpr auto kFields = std::make_tuple(JsonField("logdir", &LogConfig::Logdir),
//     ...);
//   };
//
// Everything here is stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "nlohmann/json.hpp"

namespace agent::util {

// Keeps the document's key order, which is the order in which keys are applied and written.
using Json = nlohmann::ordered_json;

// A value that may be absent (JSON null or a missing key) but reads as an empty T, so that no
// reader has to test for absence before using it.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, as optional

  bool present() const { return value_.has_value(); }
  const T& operator*() const { return value_ ? *value_ : Empty(); }
  const T* operator->() const { return &**this; }
  // Creates the value when absent and gives write access to it.
  T& mutate() { return value_ ? *value_ : value_.emplace(); }
  void reset() { value_.reset(); }

  friend bool operator==(const Nullable&, const Nullable&) = default;

 private:
  // What an absent value reads as.
  static inline const T kEmpty{};
  static const T& Empty() { return kEmpty; }
  std::optional<T> value_;
};

template <typename Record, typename Member>
struct JsonField {
  constexpr JsonField(std::string_view k, Member Record::*m) : key(k), member(m) {}
  std::string_view key;
  Member Record::*member;
};

// Specialise for every record that is read from or written to JSON.
template <typename T>
struct JsonFields;

template <typename T>
concept JsonRecord = requires {
  JsonFields<T>::kFields;
};

// Parses a JSON text; the error tells where the text went wrong.
absl::StatusOr<Json> ParseJson(std::string_view text);

// The index of the name that a JSON key selects (exact match first, then the first match without
// regard to letter case), or -1.
int MatchKey(std::string_view key, std::span<const std::string_view> names);

// One JSON value into one field. `path` names the field in error texts ("interval.cpu").
absl::Status DecodeValue(const Json& v, std::string& out, std::string_view path);
absl::Status DecodeValue(const Json& v, bool& out, std::string_view path);
absl::Status DecodeValue(const Json& v, int64_t& out, std::string_view path);
absl::Status DecodeValue(const Json& v, int32_t& out, std::string_view path);
absl::Status DecodeValue(const Json& v, uint32_t& out, std::string_view path);
absl::Status DecodeValue(const Json& v, double& out, std::string_view path);

template <JsonRecord T>
absl::Status DecodeValue(const Json& v, T& out, std::string_view path);

template <typename T>
absl::Status DecodeValue(const Json& v, std::vector<T>& out, std::string_view path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_array()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("cannot decode %s into %s (a list)", v.type_name(), path));
  }
  out.clear();
  out.reserve(v.size());
  for (const Json& element : v) {
    absl::Status status = DecodeValue(element, out.emplace_back(), path);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

template <typename T>
absl::Status DecodeValue(const Json& v, Nullable<T>& out, std::string_view path) {
  if (v.is_null()) {
    out.reset();
    return absl::OkStatus();
  }
  return DecodeValue(v, out.mutate(), path);
}

template <JsonRecord T>
absl::Status DecodeValue(const Json& v, T& out, std::string_view path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_object()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("cannot decode %s into %s (an object)", v.type_name(), path));
  }
  constexpr auto& fields = JsonFields<T>::kFields;
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, fields);
  for (const auto& item : v.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    const int index = MatchKey(key, names);
    if (index < 0) continue;
    absl::Status status;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((i++ == static_cast<size_t>(index)
                ? (status = DecodeValue(
                       value, out.*(f.member),
                       path.empty() ? std::string(f.key) : absl::StrFormat("%s.%s", path, f.key)),
                   0)
                : 0),
           ...);
        },
        fields);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

// Decodes a whole document into a fresh record.
template <JsonRecord T>
absl::StatusOr<T> DecodeJson(std::string_view text) {
  absl::StatusOr<Json> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  T out{};
  absl::Status status = DecodeValue(*doc, out, "");
  if (!status.ok()) return status;
  return out;
}

// A key of a document that fills no field: its dotted path ("transfer.tiemout") and the field
// names of the record it was found in, for suggesting what was meant.
struct UnknownKey {
  std::string path;
  std::span<const std::string_view> known;
};

// Every key of `v` that decoding into T ignores, in document order, with those of nested records
// and of the records in lists.
template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<T>, std::string_view path,
                     std::vector<UnknownKey>& out);
template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<Nullable<T>>, std::string_view path,
                     std::vector<UnknownKey>& out);
template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<std::vector<T>>, std::string_view path,
                     std::vector<UnknownKey>& out);

template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<T>, std::string_view path,
                     std::vector<UnknownKey>& out) {
  if constexpr (JsonRecord<T>) {
    if (!v.is_object()) return;
    constexpr auto& fields = JsonFields<T>::kFields;
    constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static constexpr auto kNames = std::apply(
        [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, fields);
    for (const auto& item : v.items()) {
      const std::string key =
          path.empty() ? item.key() : absl::StrFormat("%s.%s", path, item.key());
      const int index = MatchKey(item.key(), kNames);
      if (index < 0) {
        out.push_back({key, kNames});
        continue;
      }
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            ((i++ == static_cast<size_t>(index)
                  ? (FindUnknownKeys(
                         item.value(),
                         std::type_identity<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>{},
                         key, out),
                     0)
                  : 0),
             ...);
          },
          fields);
    }
  }
}

template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<Nullable<T>>, std::string_view path,
                     std::vector<UnknownKey>& out) {
  FindUnknownKeys(v, std::type_identity<T>{}, path, out);
}

template <typename T>
void FindUnknownKeys(const Json& v, std::type_identity<std::vector<T>>, std::string_view path,
                     std::vector<UnknownKey>& out) {
  if (!v.is_array()) return;
  for (const Json& element : v) FindUnknownKeys(element, std::type_identity<T>{}, path, out);
}

// Writing: every field, in declared order; absent Nullables as null.
template <typename T>
Json EncodeValue(const T& v);
template <typename T>
Json EncodeValue(const std::vector<T>& v);
template <typename T>
Json EncodeValue(const Nullable<T>& v);

template <typename T>
Json EncodeValue(const T& v) {
  if constexpr (JsonRecord<T>) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.key)] = EncodeValue(v.*(f.member))), ...); },
        JsonFields<T>::kFields);
    return out;
  } else {
    return Json(v);
  }
}

template <typename T>
Json EncodeValue(const std::vector<T>& v) {
  Json out = Json::array();
  for (const T& element : v) out.push_back(EncodeValue(element));
  return out;
}

template <typename T>
Json EncodeValue(const Nullable<T>& v) {
  return v.present() ? EncodeValue(*v) : Json(nullptr);
}

}  // namespace agent::util
