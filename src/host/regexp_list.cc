#include "host/regexp_list.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/logger.h"

namespace agent::host {
namespace {

// Compiled patterns by their text; a pattern that did not compile is kept as null, so it is
// logged once. A reload may bring new texts; past this many the cache starts afresh.
class RegexpCache {
 public:
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      std::shared_lock lock(mu_);
      if (const auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
    }
    auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
    if (!re->ok()) {
      ERRORF("[funcs][CheckRegexpList] regexp compile failed, pattern: %s, err: %s", pattern,
             re->error());
      re.reset();
    }
    std::unique_lock lock(mu_);
    if (compiled_.size() >= kMaxPatterns) compiled_.clear();
    return compiled_.try_emplace(pattern, std::move(re)).first->second;
  }

 private:
  static constexpr size_t kMaxPatterns = 4096;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled_;  // guarded by mu_
};

RegexpCache& Cache() {
  static auto* cache = new RegexpCache();
  return *cache;
}

}  // namespace

bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool white) {
  const re2::StringPiece subject(text.data(), text.size());
  for (const std::string& pattern : patterns) {
    const std::shared_ptr<const RE2> re = Cache().Get(pattern);
    if (re && RE2::PartialMatch(subject, *re)) return white;
  }
  return !white;
}

}  // namespace agent::host
