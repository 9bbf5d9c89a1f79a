// Regular expressions: PCRE2 compiled with UTF and UCP (\d, \w, \s and \b follow Unicode
// like the usual Unicode-aware pattern dialects), matching ill-formed subjects safely.
// A compiled Regex is immutable and may be shared by threads; each call uses its own
// match data. Offsets are byte offsets into the subject.
// Each match call is bounded (a step limit and a cap on backtracking memory), so text
// from outside cannot hang a thread on a pattern that backtracks badly: a call that hits
// a bound counts as no match.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::core {

class Match {
 public:
  // The text of group i (the empty text for a group that did not take part).
  std::string str(size_t i = 0) const;
  std::string operator[](size_t i) const { return str(i); }
  bool matched(size_t i) const { return i < spans_.size() && spans_[i].first != kUnset; }
  size_t start(size_t i = 0) const { return spans_.at(i).first; }
  size_t end(size_t i = 0) const { return spans_.at(i).second; }
  size_t size() const { return spans_.size(); }

 private:
  friend class Regex;
  static constexpr size_t kUnset = static_cast<size_t>(-1);
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

class Regex {
 public:
  enum Flags : uint32_t { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kExtended = 8 };

  // Throws std::invalid_argument with PCRE2's message for a bad pattern.
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `from`.
  std::optional<Match> search(std::string_view subject, size_t from = 0) const;
  // A match that starts at the start of the subject.
  std::optional<Match> match(std::string_view subject) const;
  // A match of the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  bool test(std::string_view subject) const { return search(subject).has_value(); }

  // Every non-overlapping match, left to right (an empty match advances one character).
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces matches (all when count is 0) by the result of fn.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                      size_t count = 0) const;
  // Replaces matches by a template in which $0..$9 and ${name} stand for groups.
  std::string replace(std::string_view subject, std::string_view templ, size_t count = 0) const;
  // Splits the subject at every match (groups are not kept).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  std::optional<Match> run(std::string_view subject, size_t from, uint32_t options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::core
