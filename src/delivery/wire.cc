#include "delivery/wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "google/protobuf/descriptor.h"
#include "util/go_format.h"
#include "util/go_json.h"
#include "util/status_macros.h"

namespace agent::delivery {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The longest value written here is the smallest int64_t, 19 digits and a sign, so 24 characters
// always hold it and the error code of to_chars needs no check.
template <typename Int>
void AppendInteger(Int v, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The way from the top message down to the value being written. It lives on the stack and is
// turned into text only for an error.
struct PathStep {
  // Null for the top message. The steps point into the stack frames of the callers, so none may be
  // kept after the call it was made for has returned.
  const PathStep* up;
  std::string_view name;
  int index;  // element of a list, or -1
};

// Recursion reaches the top step first, so names come out from the outside in: the steps
// TransferRequest (-1), MetricValues (2) and Value (-1) give
// "TransferRequest.MetricValues[2].Value".
std::string PathText(const PathStep* step) {
  if (step == nullptr) return "";
  std::string out = PathText(step->up);
  if (!out.empty()) out.push_back('.');
  out.append(step->name);
  if (step->index >= 0) absl::StrAppend(&out, "[", step->index, "]");
  return out;
}

// A map field is a list of entry messages to protobuf, and type_name() would call it "message", a
// type that does have a JSON form; hence the separate word for it.
absl::Status Unsupported(const FieldDescriptor& field, std::string_view path) {
  return absl::InvalidArgumentError(absl::StrFormat("%s has type %s, which has no JSON form here",
                                                    path,
                                                    field.is_map() ? "map" : field.type_name()));
}

// The fields of a message in field-number order, which is usually the declared order.
absl::InlinedVector<const FieldDescriptor*, 16> FieldsByNumber(const Descriptor& descriptor) {
  absl::InlinedVector<const FieldDescriptor*, 16> fields(descriptor.field_count());
  for (int i = 0; i < descriptor.field_count(); ++i) fields[i] = descriptor.field(i);
  const auto by_number = [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  };
  // The check is one pass and usually spares the sort; it matters because this runs for every
  // message written, nested ones and list elements included.
  if (!std::is_sorted(fields.begin(), fields.end(), by_number)) {
    std::sort(fields.begin(), fields.end(), by_number);
  }
  return fields;
}

absl::Status AppendMessage(const Message& message, const PathStep& at, std::string& out);

// One value of a field: the field itself when `at.index` is -1, else that element of the list.
// `zero` tells whether it was the zero value of its type (-0.0 included, as in Go).
absl::Status AppendValue(const Message& message, const Reflection& reflection,
                         const FieldDescriptor& field, const PathStep& at, bool& zero,
                         std::string& out) {
  const bool element = at.index >= 0;
  zero = false;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes share the C++ type of strings. Leaving the switch takes them to the common handling
      // of types without a JSON form, below.
      if (field.type() == FieldDescriptor::TYPE_BYTES) break;
      // Reflection may build the string here and return a reference to it, so `scratch` has to
      // live as long as `v`.
      std::string scratch;
      const std::string& v =
          element ? reflection.GetRepeatedStringReference(message, &field, at.index, &scratch)
                  : reflection.GetStringReference(message, &field, &scratch);
      zero = v.empty();
      util::AppendGoJsonString(out, v);
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const int64_t v = element ? reflection.GetRepeatedInt64(message, &field, at.index)
                                : reflection.GetInt64(message, &field);
      zero = v == 0;
      AppendInteger(v, out);
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t v = element ? reflection.GetRepeatedInt32(message, &field, at.index)
                                : reflection.GetInt32(message, &field);
      zero = v == 0;
      AppendInteger(v, out);
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const uint32_t v = element ? reflection.GetRepeatedUInt32(message, &field, at.index)
                                 : reflection.GetUInt32(message, &field);
      zero = v == 0;
      AppendInteger(v, out);
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      zero = !(element ? reflection.GetRepeatedBool(message, &field, at.index)
                       : reflection.GetBool(message, &field));
      out.append(zero ? "false" : "true");
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = element ? reflection.GetRepeatedDouble(message, &field, at.index)
                               : reflection.GetDouble(message, &field);
      // JSON has no text for NaN or the infinities. Refusing them here, where the path is known,
      // lets the error name the exact field or list element.
      if (!std::isfinite(v)) {
        return absl::InvalidArgumentError(
            absl::StrFormat("cannot write %s in %s as JSON (not a finite number)",
                            util::FormatGoG(v), PathText(&at)));
      }
      zero = v == 0;
      util::AppendJsonNumber(out, v);
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // `zero` stays false: a nested message that is set but empty is written as {}, while an
      // unset one was already skipped by the caller. `at` is passed on unchanged, since it already
      // names this field.
      return AppendMessage(element ? reflection.GetRepeatedMessage(message, &field, at.index)
                                   : reflection.GetMessage(message, &field),
                           at, out);
    default:
      break;
  }
  // A type without a JSON form here is refused only when it holds a value.
  if (!element && !reflection.HasField(message, &field)) {
    // The caller has skipped unset fields with presence, so this is a plain field at its zero
    // value; reporting zero makes the caller take its key back. List elements never get here and
    // are refused whatever they hold.
    zero = true;
    return absl::OkStatus();
  }
  return Unsupported(field, PathText(&at));
}

// Fields with presence are written when set, the others when not zero: a value is read once and
// its key taken back when it was zero, which is cheaper than asking first.
absl::Status AppendMessage(const Message& message, const PathStep& at, std::string& out) {
  const Reflection& reflection = *message.GetReflection();
  out.push_back('{');
  bool first = true;
  for (const FieldDescriptor* field : FieldsByNumber(*message.GetDescriptor())) {
    // -1 marks a single field, which keeps it apart from an empty list: a count of 0 is skipped
    // with no key written.
    const int count = field->is_repeated() ? reflection.FieldSize(message, field) : -1;
    if (count == 0 || (field->has_presence() && !reflection.HasField(message, field))) continue;
    // Empty maps have left the loop above, as their count is 0; only a map with entries is an
    // error.
    if (field->is_map()) return Unsupported(*field, PathText(&at) + "." + field->name());
    // Taken before the comma, so that cutting back removes comma, key and value together. With
    // `{"A":1` written the mark is 6; a zero B makes it `{"A":1,"B":0`, and the resize returns it
    // to `{"A":1`. `first` is then left alone, so the next field still gets the right separator.
    const size_t mark = out.size();
    if (!first) out.push_back(',');
    // Field names are identifiers: nothing in them needs escaping.
    out.push_back('"');
    out.append(field->name());
    out.append("\":");
    bool zero = false;
    if (count < 0) {
      RETURN_IF_ERROR(
          AppendValue(message, reflection, *field, {&at, field->name(), -1}, zero, out));
      // A field with presence that was set to zero keeps its key, because being set is information
      // of its own.
      if (zero && !field->has_presence()) {
        out.resize(mark);
        continue;
      }
    } else {
      out.push_back('[');
      for (int i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        // What `zero` reports is ignored for elements: dropping a zero would shift the ones after
        // it, so the list 0, 5 is written as [0,5].
        RETURN_IF_ERROR(
            AppendValue(message, reflection, *field, {&at, field->name(), i}, zero, out));
      }
      out.push_back(']');
    }
    first = false;
  }
  out.push_back('}');
  return absl::OkStatus();
}

absl::Status NotA(const util::Json& v, std::string_view path, std::string_view want) {
  return absl::InvalidArgumentError(
      absl::StrFormat("cannot decode %s into %s (%s)", v.type_name(), path, want));
}

// Reflection's setters and adders for one type have the same signature, so a single pointer type
// serves both and DecodeScalar can choose between them at run time.
template <typename T>
using Setter = void (Reflection::*)(Message*, const FieldDescriptor*, T) const;

// One scalar through the shared JSON rules, then into the field (`add`: as a new list element).
template <typename T>
absl::Status DecodeScalar(const util::Json& v, Message& message, const FieldDescriptor& field,
                          bool add, std::string_view path, Setter<T> set, Setter<T> append) {
  // Decoded into a local first, so a value of the wrong type neither changes the field nor adds an
  // element.
  T value{};
  RETURN_IF_ERROR(util::DecodeValue(v, value, path));
  (message.GetReflection()->*(add ? append : set))(&message, &field, std::move(value));
  return absl::OkStatus();
}

absl::Status DecodeMessage(const util::Json& v, Message& message, std::string& path);

// Picks the decoder by the field's C++ type. Unlike the writer, which passes over an unsupported
// field at its zero value, this refuses such a field for every value that reaches it.
absl::Status DecodeOne(const util::Json& v, Message& message, const FieldDescriptor& field,
                       bool add, std::string& path) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (field.type() == FieldDescriptor::TYPE_BYTES) break;
      return DecodeScalar<std::string>(v, message, field, add, path, &Reflection::SetString,
                                       &Reflection::AddString);
    case FieldDescriptor::CPPTYPE_INT64:
      return DecodeScalar<int64_t>(v, message, field, add, path, &Reflection::SetInt64,
                                   &Reflection::AddInt64);
    case FieldDescriptor::CPPTYPE_INT32:
      return DecodeScalar<int32_t>(v, message, field, add, path, &Reflection::SetInt32,
                                   &Reflection::AddInt32);
    case FieldDescriptor::CPPTYPE_UINT32:
      return DecodeScalar<uint32_t>(v, message, field, add, path, &Reflection::SetUInt32,
                                    &Reflection::AddUInt32);
    case FieldDescriptor::CPPTYPE_BOOL:
      return DecodeScalar<bool>(v, message, field, add, path, &Reflection::SetBool,
                                &Reflection::AddBool);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return DecodeScalar<double>(v, message, field, add, path, &Reflection::SetDouble,
                                  &Reflection::AddDouble);
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // A single nested message is filled where it stands, without clearing: if two keys match the
      // same field, the second adds to what the first one set. A list element is added before it
      // is decoded, so a null element still leaves an empty message in its place.
      const Reflection& reflection = *message.GetReflection();
      return DecodeMessage(v,
                           add ? *reflection.AddMessage(&message, &field)
                               : *reflection.MutableMessage(&message, &field),
                           path);
    }
    default:
      break;
  }
  return Unsupported(field, path);
}

// A list replaces what the field held, as Go's decoder does with a slice.
absl::Status DecodeField(const util::Json& v, Message& message, const FieldDescriptor& field,
                         std::string& path) {
  // Tested ahead of the type checks, so null is accepted for maps and other unsupported fields
  // too.
  if (v.is_null()) return absl::OkStatus();
  if (field.is_map()) return Unsupported(field, path);
  if (!field.is_repeated()) return DecodeOne(v, message, field, /*add=*/false, path);
  if (!v.is_array()) return NotA(v, path, "a list");
  message.GetReflection()->ClearField(&message, &field);
  // One string serves the whole decode. Each element adds its index and is cut off again on
  // success; on an error the path stays as it is, its text being already in the status.
  const size_t mark = path.size();
  for (size_t i = 0; i < v.size(); ++i) {
    absl::StrAppend(&path, "[", i, "]");
    RETURN_IF_ERROR(DecodeOne(v[i], message, field, /*add=*/true, path));
    path.resize(mark);
  }
  return absl::OkStatus();
}

absl::Status DecodeMessage(const util::Json& v, Message& message, std::string& path) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_object()) return NotA(v, path, "an object");
  const Descriptor& descriptor = *message.GetDescriptor();
  // Kept in descriptor order, not in field-number order as when writing, because the index
  // MatchKey returns is used directly in descriptor.field().
  absl::InlinedVector<std::string_view, 16> names(descriptor.field_count());
  for (int i = 0; i < descriptor.field_count(); ++i) names[i] = descriptor.field(i)->name();
  for (const auto& [key, value] : v.items()) {
    const int index = util::MatchKey(key, names);
    if (index < 0) continue;
    const FieldDescriptor& field = *descriptor.field(index);
    const size_t mark = path.size();
    absl::StrAppend(&path, ".", field.name());
    RETURN_IF_ERROR(DecodeField(value, message, field, path));
    path.resize(mark);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status AppendJson(const Message& message, std::string& out) {
  // An error can come up deep in the walk with half an object already appended; cutting back to
  // this length keeps whatever the caller had in `out` before.
  const size_t mark = out.size();
  absl::Status status = AppendMessage(message, {nullptr, message.GetDescriptor()->name(), -1}, out);
  if (!status.ok()) out.resize(mark);
  return status;
}

absl::StatusOr<std::string> ToJson(const Message& message) {
  std::string out;
  RETURN_IF_ERROR(AppendJson(message, out));
  return out;
}

absl::Status FromJson(const util::Json& doc, Message& message) {
  // DecodeMessage only touches the fields it finds keys for, so old values would survive without
  // this. It comes before the document is looked at: after an error the message is empty or partly
  // filled, and a null document gives an empty message and success.
  message.Clear();
  std::string path = message.GetDescriptor()->name();
  return DecodeMessage(doc, message, path);
}

absl::Status FromJsonText(std::string_view text, Message& message) {
  // Text that does not parse returns here, before FromJson clears anything, so `message` then
  // keeps its old content.
  ASSIGN_OR_RETURN(const util::Json doc, util::ParseJson(text));
  return FromJson(doc, message);
}

// `add` is called once for each element, just before that element is decoded, and its reference is
// not used after the next call; a growing vector may therefore move its messages. On an error the
// messages added so far stay with the caller, the failing one included. Error paths start at the
// index, as in "[2].Value".
absl::Status AddListFromJson(const util::Json& doc, absl::FunctionRef<Message&()> add) {
  if (doc.is_null()) return absl::OkStatus();
  if (!doc.is_array()) return NotA(doc, "the list", "an array");
  std::string path;
  for (size_t i = 0; i < doc.size(); ++i) {
    path = absl::StrCat("[", i, "]");
    RETURN_IF_ERROR(DecodeMessage(doc[i], add(), path));
  }
  return absl::OkStatus();
}

// A JSON null is accepted and gives an empty list; one bad element fails the whole list.
absl::StatusOr<std::vector<MetricValue>> MetricValuesFromJson(std::string_view text) {
  ASSIGN_OR_RETURN(const util::Json doc, util::ParseJson(text));
  return ListFromJson<MetricValue>(doc);
}

absl::StatusOr<MetricValue> MetricValueFromJson(std::string_view line) {
  MetricValue value;
  RETURN_IF_ERROR(FromJsonText(line, value));
  return value;
}

}  // namespace agent::delivery
