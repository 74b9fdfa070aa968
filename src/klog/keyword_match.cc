#include "klog/keyword_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/logger.h"

namespace agent::klog {
namespace {

// Deep patterns need more than the JIT's default 32 KiB of stack; this caps it, and a search
// that needs more fails like one over the match limit.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string ErrorText(int code) {
  PCRE2_UCHAR text[256];
  if (pcre2_get_error_message(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(text);
}

}  // namespace

struct KeywordMatcher::Pattern {
  const std::string* name;  // into confs_
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code{nullptr, pcre2_code_free};
  bool jit = false;
  bool limit_logged = false;
};

struct KeywordMatcher::MatchState {
  MatchState()
      : context(pcre2_match_context_create(nullptr), pcre2_match_context_free),
        stack(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr), pcre2_jit_stack_free),
        data(pcre2_match_data_create(1, nullptr), pcre2_match_data_free) {
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context;
  std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack;
  // One pair of offsets is enough: only whether a keyword matched is asked.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data;
};

KeywordMatcher::KeywordMatcher(std::shared_ptr<const std::vector<KlogConf>> confs)
    : confs_(std::move(confs)), state_(std::make_unique<MatchState>()) {
  patterns_.reserve(confs_->size());
  for (const KlogConf& conf : *confs_) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Pattern pattern{&conf.Name};
    // Lines that are not valid UTF-8 are still searched: invalid bytes simply never match.
    pattern.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(conf.Name.data()),
                                     conf.Name.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error,
                                     &offset, nullptr));
    if (pattern.code == nullptr) {
      ERRORF(
          "[sys][errorKeywordMatch] keyword %s does not compile at offset %d: %s, it never "
          "matches",
          conf.Name, offset, ErrorText(error));
      continue;
    }
    // Without JIT support the interpreter searches, with the same results.
    pattern.jit = pcre2_jit_compile(pattern.code.get(), PCRE2_JIT_COMPLETE) == 0;
    patterns_.push_back(std::move(pattern));
  }
}

KeywordMatcher::~KeywordMatcher() = default;

const std::string* KeywordMatcher::errorKeywordMatch(std::string_view message) {
  if (confs_->empty()) {
    ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  for (Pattern& pattern : patterns_) {
    // The JIT's own entry skips checks that only matter for other options than ours.
    const int rc = (pattern.jit ? pcre2_jit_match : pcre2_match)(
        pattern.code.get(), reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0, 0,
        state_->data.get(), state_->context.get());
    if (rc >= 0) return pattern.name;
    if (rc != PCRE2_ERROR_NOMATCH && !pattern.limit_logged) {
      pattern.limit_logged = true;
      ERRORF(
          "[sys][errorKeywordMatch] keyword %s gave up on a line: %s; such lines count as no "
          "match",
          *pattern.name, ErrorText(rc));
    }
  }
  return nullptr;
}

}  // namespace agent::klog
