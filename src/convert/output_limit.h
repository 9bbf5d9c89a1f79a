// The most text one conversion may produce. A few kilobytes of package can stand for
// gigabytes of text (one long shared string referenced by thousands of cells, a long cell
// repeated across columns, a run of blanks written as a count), so the readers count the
// text they emit, not the bytes they read: once it passes what the build could ever take
// (KB_MAX_CHUNKS chunks of CHUNK_CHARS characters), the document fails as too large before
// memory follows it.
//
// The count belongs to a scope: convert_file and the previews open one per document; a
// converter that starts over on another road (the office converter after a reader gave
// up) opens its own. Without a scope nothing is counted.
//
// Thread-safety: the scope is this thread's (thread-local); a conversion runs on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/zip.h"

namespace kb::convert {

// KB_MAX_CHUNKS x CHUNK_CHARS characters; nothing when the chunk count has no cap.
std::optional<int64_t> max_output_chars();

// A document too large to read: its text passed the limit, or memory ran out while it was
// read. A TooLarge, so no other converter is tried; the details fill the bilingual
// "too large" refusal (failures.h).
class OutputTooLarge : public TooLarge {
 public:
  OutputTooLarge(std::string zh_detail, std::string en_detail);
  const std::string& zh_detail() const { return zh_; }
  const std::string& en_detail() const { return en_; }

 private:
  std::string zh_, en_;
};

// Counts the text emitted on this thread until it ends; scopes nest, the inner one counting
// afresh while it lasts.
class OutputScope {
 public:
  explicit OutputScope(std::optional<int64_t> limit = max_output_chars());
  ~OutputScope();
  OutputScope(const OutputScope&) = delete;
  OutputScope& operator=(const OutputScope&) = delete;

 private:
  friend void count_output_chars(int64_t n);
  OutputScope* previous_;
  std::optional<int64_t> limit_;
  int64_t used_ = 0;
};

// Adds n characters (or the characters of a UTF-8 text) to this thread's count; throws
// OutputTooLarge once the count passes the scope's limit.
void count_output_chars(int64_t n);
void count_output(std::string_view text);

// What an allocation that failed while a document was read means: the document is too
// large, never a reason to try another converter.
OutputTooLarge memory_ran_out();

}  // namespace kb::convert
