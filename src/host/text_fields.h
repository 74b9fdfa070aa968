// Taking kernel text files apart: lines, and fields separated by runs of white space, as views
// into the text (nothing is copied). Stateless.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace agent::host {

inline constexpr std::string_view kWhiteSpace = " \t\v\f\r\n";

// `text` without white space at either end.
inline std::string_view TrimWhiteSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kWhiteSpace) + 1 - begin);
}

// Splits `line` at runs of white space into `fields` (cleared first), so that one vector serves
// every line of a file.
inline void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t begin = line.find_first_not_of(kWhiteSpace);
  while (begin != std::string_view::npos) {
    const size_t end = std::min(line.find_first_of(kWhiteSpace, begin), line.size());
    fields.push_back(line.substr(begin, end - begin));
    begin = line.find_first_not_of(kWhiteSpace, end);
  }
}

// Takes the next line off `text` (without its "\n"); false once the text is used up.
inline bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const size_t newline = text.find('\n');
  line = text.substr(0, newline);
  text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  return true;
}

}  // namespace agent::host
