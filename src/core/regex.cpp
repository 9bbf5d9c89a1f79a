#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace kb::core {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::vector<std::string> names;  // group index -> name, for ${name}
};

std::string Match::str(size_t i) const {
  if (!matched(i)) return "";
  return std::string(subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first));
}

Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  impl_->names.resize(groups + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const PCRE2_SPTR e = table + i * entry;
    const int n = (e[0] << 8) | e[1];
    impl_->names[n] = reinterpret_cast<const char*>(e + 2);
  }
}

Regex::~Regex() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

namespace {

// Bounds of one match call. Model and document text reach these patterns, so a pattern
// that backtracks badly on it stops at the step limit (about a tenth of a second) and
// counts as no match; the interpreter's backtracking memory is capped too.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// The JIT's own stack: PCRE2's default of 32 KiB runs out after a few thousand repeats
// of a group, which would turn a true match on a long text into no match.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

// The match contexts of one thread. Most matches fit PCRE2's own JIT stack (32 KiB on the
// machine stack); the large JIT stack, a mapping of up to 8 MiB that a JIT stack may lend
// to one match at a time, is made only when a match of this thread has run out of the
// small one, and from then on serves every match of the thread, so a thread whose texts
// need it (a page reader) does not run each of them twice. Each request runs on a thread of
// its own and makes a few matches: making the large stack up front cost every request a
// mapping and its removal at the thread's end.
class ThreadMatchContexts {
 public:
  ThreadMatchContexts() : small_(limited()) {}
  ~ThreadMatchContexts() {
    if (small_) pcre2_match_context_free(small_);
    if (deep_) pcre2_match_context_free(deep_);
    if (stack_) pcre2_jit_stack_free(stack_);
  }
  ThreadMatchContexts(const ThreadMatchContexts&) = delete;
  ThreadMatchContexts& operator=(const ThreadMatchContexts&) = delete;

  pcre2_match_context* small() const { return small_; }
  // The large one once it was needed, else the small one.
  pcre2_match_context* preferred() const { return deep_ ? deep_ : small_; }
  bool has_deep() const { return deep_ != nullptr; }
  // Nothing when it cannot be made (the caller then falls back to the interpreter).
  pcre2_match_context* deep() {
    if (!deep_tried_) {
      deep_tried_ = true;
      deep_ = limited();
      stack_ = deep_ ? pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr) : nullptr;
      if (stack_) {
        pcre2_jit_stack_assign(deep_, nullptr, stack_);
      } else if (deep_) {
        pcre2_match_context_free(deep_);
        deep_ = nullptr;
      }
    }
    return deep_;
  }

 private:
  static pcre2_match_context* limited() {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (!context) return nullptr;
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    return context;
  }

  pcre2_match_context* small_ = nullptr;
  pcre2_match_context* deep_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  bool deep_tried_ = false;
};

ThreadMatchContexts& match_contexts() {
  thread_local ThreadMatchContexts holder;
  return holder;
}

}  // namespace

std::optional<Match> Regex::run(std::string_view subject, size_t from, uint32_t options) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  ThreadMatchContexts& contexts = match_contexts();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(impl_->code, text, subject.size(), from, options, md, contexts.preferred());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !contexts.has_deep()) {
    if (pcre2_match_context* deep = contexts.deep())
      rc = pcre2_match(impl_->code, text, subject.size(), from, options, md, deep);
  }
  // A JIT stack that still runs out: the interpreter keeps its frames on the (capped) heap.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(impl_->code, text, subject.size(), from, options | PCRE2_NO_JIT, md, contexts.small());
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  Match m;
  m.subject_ = subject;
  const uint32_t pairs = pcre2_get_ovector_count(md);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.spans_.resize(impl_->names.size(), {Match::kUnset, Match::kUnset});
  for (uint32_t i = 0; i < pairs && i < m.spans_.size(); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, size_t from) const {
  if (from > subject.size()) return std::nullopt;
  return run(subject, from, 0);
}

std::optional<Match> Regex::match(std::string_view subject) const { return run(subject, 0, PCRE2_ANCHORED); }

std::optional<Match> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {
// The byte length of the UTF-8 character at pos (1 for a stray byte).
size_t char_len(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return pos + n > s.size() ? 1 : n;
}
}  // namespace

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    if (e == s) {
      if (e >= subject.size()) break;
      pos = e + char_len(subject, e);
    } else {
      pos = e;
    }
  }
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                           size_t count) const {
  std::string out;
  size_t last = 0, done = 0;
  for (const Match& m : find_all(subject)) {
    if (count && done >= count) break;
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view templ, size_t count) const {
  return replace(
      subject,
      [&](const Match& m) {
        std::string r;
        for (size_t i = 0; i < templ.size(); ++i) {
          if (templ[i] == '$' && i + 1 < templ.size()) {
            if (templ[i + 1] >= '0' && templ[i + 1] <= '9') {
              r += m.str(static_cast<size_t>(templ[i + 1] - '0'));
              ++i;
              continue;
            }
            if (templ[i + 1] == '{') {
              const size_t close = templ.find('}', i + 2);
              if (close != std::string_view::npos) {
                const std::string name(templ.substr(i + 2, close - i - 2));
                for (size_t g = 0; g < impl_->names.size(); ++g)
                  if (impl_->names[g] == name || (!name.empty() && name == std::to_string(g))) r += m.str(g);
                i = close;
                continue;
              }
            }
            if (templ[i + 1] == '$') {
              r += '$';
              ++i;
              continue;
            }
          }
          r += templ[i];
        }
        return r;
      },
      count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const Match& m : find_all(subject)) {
    if (m.end() == m.start() && m.start() == last && last != 0) continue;
    out.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(subject.substr(last));
  return out;
}

}  // namespace kb::core
