// The keywords of one keyword list, compiled once, searched in kernel-log messages.
//
// Each keyword's `Name` is a Perl-style regular expression (PCRE2, UTF-8, searched anywhere in the
// message). Patterns are compiled when the matcher is made, that is once per keyword-list update,
// never per line. A search is bounded by a match limit, so a pattern that backtracks without end
// cannot stall the watcher: hitting the limit counts as no match.
//
// Not thread-safe: a matcher belongs to the one task that searches with it (it keeps the match
// buffers and which keywords have already been reported for hitting the limit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "klog/keyword_cache.h"

namespace agent::klog {

class KeywordMatcher {
 public:
  // Backtracking steps one search of one pattern may take.
  static constexpr uint32_t kMatchLimit = 1'000'000;

  // Compiles every keyword of `confs`, in order. A keyword that does not compile is logged and
  // never matches; the others still do.
  explicit KeywordMatcher(std::shared_ptr<const std::vector<KlogConf>> confs);
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // The `Name` of the first keyword, in list order, found in `message`; null when none is (and,
  // with an empty list, after an ERROR line). A keyword whose search hits the match limit is not
  // found; the first time that happens it is logged.
  const std::string* errorKeywordMatch(std::string_view message);

  // The list this matcher was compiled from.
  const std::shared_ptr<const std::vector<KlogConf>>& confs() const { return confs_; }

 private:
  struct Pattern;
  struct MatchState;

  std::shared_ptr<const std::vector<KlogConf>> confs_;
  std::vector<Pattern> patterns_;  // the keywords that compiled, in list order
  std::unique_ptr<MatchState> state_;
};

}  // namespace agent::klog
