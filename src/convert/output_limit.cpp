/*
 * Keeps a running count of emitted characters per thread and throws once it passes the current
 * scope's limit. Constructing a scope makes it current and destroying it restores the previous
 * one, so scopes must end in reverse order, on their own thread. An inner scope's count is not
 * added to the outer one.
 */
#include "convert/output_limit.h"

#include <algorithm>

#include "settings/config.h"

namespace kb::convert {

namespace {
thread_local OutputScope* current_scope = nullptr;

std::string grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes each remaining multiple of three digits: 1234567 gets one at i = 1 and i =
    // 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}
}  // namespace

std::optional<int64_t> max_output_chars() {
  const int64_t chunks = settings::max_chunks();
  if (chunks <= 0) return std::nullopt;
  const int64_t size = std::max<int64_t>(1, settings::current()->chunk_chars);
  return chunks * size;
}

OutputTooLarge::OutputTooLarge(std::string zh_detail, std::string en_detail)
    : TooLarge(en_detail), zh_(std::move(zh_detail)), en_(std::move(en_detail)) {}

OutputScope::OutputScope(std::optional<int64_t> limit) : previous_(current_scope), limit_(limit) {
  current_scope = this;
}

OutputScope::~OutputScope() { current_scope = previous_; }

void count_output_chars(int64_t n) {
  OutputScope* scope = current_scope;
  if (scope == nullptr || !scope->limit_ || n <= 0) return;
  scope->used_ += n;
  // Reaching the limit exactly still passes.
  if (scope->used_ > *scope->limit_) {
    const std::string limit = grouped(*scope->limit_);
    throw OutputTooLarge("文字超過 " + limit + " 字", "more than " + limit + " characters of text");
  }
}

void count_output(std::string_view text) {
  if (current_scope == nullptr) return;
  int64_t chars = 0;
  // UTF-8 continuation bytes (10xxxxxx) add nothing, so a three-byte character counts once.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  count_output_chars(chars);
}

OutputTooLarge memory_ran_out() { return OutputTooLarge("讀取時記憶體不足", "memory ran out while reading it"); }

}  // namespace kb::convert
