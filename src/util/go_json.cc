#include "util/go_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "util/go_format.h"

namespace agent::util {
namespace {

// Bytes that Go's encoder writes as they are: printable ASCII except '"', '\\' and the
// HTML-sensitive '<', '>' and '&'. Bytes from 0x80 on are looked at as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The length of the valid UTF-8 sequence starting at s[i] (whose first byte is 0x80 or more),
// or 0 when it is not one: overlong forms, surrogates and values above U+10FFFF are invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char b = byte(0);
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

// A JSON string as Go's encoding/json writes it: valid UTF-8 passes through, invalid bytes become
// U+FFFD, control characters other than \n, \r and \t are written as \u00XX, and so are the
// HTML-sensitive '<', '>' and '&'; U+2028 and U+2029 are escaped for JavaScript.
void AppendGoJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain_from = 0;
  const auto flush = [&](size_t to) { out.append(s.data() + plain_from, to - plain_from); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      plain_from = ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      plain_from = ++i;
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush(i);
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      plain_from = i += 3;
    } else {
      i += n;
    }
  }
  flush(s.size());
  out.push_back('"');
}

void AppendGoJson(std::string& out, const Json& json) {
  switch (json.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : json.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendGoJsonString(out, key);
        out.push_back(':');
        AppendGoJson(out, value);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& value : json) {
        if (!first) out.push_back(',');
        first = false;
        AppendGoJson(out, value);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendGoJsonString(out, json.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(json.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      AppendInteger(out, json.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      AppendInteger(out, json.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double v = json.get<double>();
      if (std::isfinite(v)) {
        AppendJsonNumber(out, v);
      } else {
        out.append("null");
      }
      return;
    }
    default:  // null, binary, discarded
      out.append("null");
  }
}

std::string DumpGoJson(const Json& json) {
  std::string out;
  AppendGoJson(out, json);
  return out;
}

}  // namespace agent::util
