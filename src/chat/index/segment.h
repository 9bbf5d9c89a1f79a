// One immutable part of the search index: a run of chunks stored compactly, scored from
// its postings alone.
//
// The chunks of one page share their file key, type and staging name: these are kept once
// per run of equal values (the segment's page table), titles and kind words once per
// distinct value, and each text once, as written (the lower-cased form is what the postings
// were made from and is never kept). Postings are lists of entries in chunk order, each
// delta-coded in blocks with their heads (PostingList), found through an open-addressing
// table:
// - per token character (ASCII letters and digits, CJK ideographs) and per adjacent pair
//   of them that is not two ASCII characters: the count of non-overlapping occurrences
//   and whether one of them stands as a whole word;
// - per ASCII word (a run of letters and digits of the lower-cased text, two or more
//   long, each kept once in the segment's word list): its count. A longer ASCII token is
//   found in the words that hold it, counted and tested for whole words there once per
//   word, and summed over the chunks of those words.
//
// A segment is built once (over the cores the process may use) and never changes, so any
// number of threads may read it at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/index/bytes.h"
#include "chat/index/retrieval.h"

namespace kb::chat {

// Leaves elements made without a value uninitialised: a build's large arrays are written
// whole over several threads, and filling them first would touch every page on one.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The elements of one of a segment's arrays: owned while a segment is built, or viewed in
// memory that a loaded segment keeps alive (its mapped cache file). Changing calls are for
// the owned form only.
template <typename T>
class Array {
 public:
  using Vector = std::vector<T, UninitialisedAllocator<T>>;
  Array() = default;
  Array(Array&&) noexcept = default;  // a moved vector keeps its buffer, so data_ stays valid
  Array& operator=(Array&&) noexcept = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  static Array view(const T* data, size_t size) {
    Array a;
    a.data_ = data;
    a.size_ = size;
    return a;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t owned_bytes() const { return own_.capacity() * sizeof(T); }

  // Writable access, for the owned form (where data_ is own_'s buffer); reading through a
  // non-const array of either form sees the same elements as the const calls.
  T* data() { return const_cast<T*>(data_); }
  T& operator[](size_t i) { return const_cast<T&>(data_[i]); }
  void reserve(size_t n) {
    own_.reserve(n);
    sync();
  }
  void resize(size_t n, const T& v = T()) {
    own_.resize(n, v);
    sync();
  }
  // Elements added uninitialised, for the caller to write every one.
  void resize_for_overwrite(size_t n) {
    own_.resize(n);
    sync();
  }
  void assign(size_t n, const T& v) {
    own_.assign(n, v);
    sync();
  }
  void push_back(const T& v) {
    own_.push_back(v);
    sync();
  }
  void own(Vector v) {
    own_ = std::move(v);
    sync();
  }

 private:
  void sync() {
    data_ = own_.data();
    size_ = own_.size();
  }
  Vector own_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// An open-addressing table from 64-bit keys (never ~0) to 32-bit values.
class KeyTable {
 public:
  // The value of key, added with `fresh` when absent (then *added is set).
  uint32_t& at(uint64_t key, uint32_t fresh, bool* added = nullptr);
  const uint32_t* find(uint64_t key) const;
  size_t size() const { return used_; }
  template <typename F>
  void each(F f) const {
    for (size_t s = 0; s < keys_.size(); ++s)
      if (keys_[s] != kFree) f(keys_[s], values_[s]);
  }
  size_t bytes() const { return keys_.owned_bytes() + values_.owned_bytes(); }
  void save(ByteWriter& out) const;
  // A table saved by save whose values are all below `values`, viewed where the reader
  // reads; BadRecord otherwise.
  static KeyTable load(ByteReader& in, uint64_t values);

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};
  void grow();
  Array<uint64_t> keys_;
  Array<uint32_t> values_;
  size_t used_ = 0;
};

// Strings one after the other, each found by its number: laid out while a segment is
// built, or viewed where a loaded segment keeps them (its mapped cache file).
class Strings {
 public:
  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view operator[](size_t k) const {
    return {chars_.data() + starts_[k], static_cast<size_t>(starts_[k + 1] - starts_[k])};
  }
  // Adds a string at the end (the owned form only).
  void push_back(std::string_view s);
  size_t bytes() const { return chars_.owned_bytes() + starts_.owned_bytes(); }
  void save(ByteWriter& out) const;
  // Strings saved by save, viewed where the reader reads; BadRecord unless they hold
  // together.
  static Strings load(ByteReader& in);

 private:
  Array<char> chars_;
  Array<uint64_t> starts_;  // per string where it starts in chars_, then the end
};

// One list of a Postings table, viewed where the table keeps it: its entries in item
// order, delta-coded in blocks of kBlock entries. Each entry is the item's distance from
// the one before (LEB128; the first of a block after the first is not written, its block
// head holds it) and, in counted forms, a byte of count (and whole flag), followed by the
// rest of a count that does not fit as another LEB128 number. A list of more than one
// block starts with its block heads (per block after the first: its first item and where
// it starts, 32 bits each), so a window of items or one item is found by a binary search
// over the heads and a look at one block, without decoding what lies before it.
class PostingList {
 public:
  static constexpr size_t kBlock = 64;
  // How an entry holds its item: the item alone, item and count (a byte), or item, whole
  // flag and count (bit 7 and the low 7 bits of a byte).
  enum class Form : uint8_t { Plain, Counted, CountedWhole };

  PostingList() = default;
  // The list encoded at `at` (checked, or made, by its table); `at` points at its count.
  PostingList(const uint8_t* at, Form form);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(item, count, whole) for each entry whose item lies in [from, to), in item
  // order (count 0 and whole false in the plain form).
  template <typename F>
  void each(uint32_t from, uint32_t to, const F& f) const {
    for (size_t b = block_of(from); b < blocks(); ++b) {
      const uint8_t* p = body_ + block_start(b);
      uint32_t item = b == 0 ? read_number(p) : block_first(b);
      for (size_t k = 0, n = block_size(b);;) {
        if (item >= to) return;
        uint32_t count = 0;
        bool whole = false;
        read_value(p, count, whole);
        if (item >= from) f(item, count, whole);
        if (++k == n) break;
        item += read_number(p);
      }
    }
  }
  template <typename F>
  void each(const F& f) const {
    each(0, ~uint32_t{0}, f);
  }
  // The same entries in batches of at most kBlock: f(items, counts, wholes, n) with the
  // batch's n entries in item order. A loop doing much per entry runs over the arrays with
  // the decoding out of its way.
  template <typename F>
  void each_batch(uint32_t from, uint32_t to, const F& f) const {
    uint32_t items[kBlock], counts[kBlock];
    bool wholes[kBlock];
    for (size_t b = block_of(from); b < blocks(); ++b) {
      const uint8_t* p = body_ + block_start(b);
      uint32_t item = b == 0 ? read_number(p) : block_first(b);
      size_t n = 0;
      bool past = false;
      for (size_t k = 0, size = block_size(b);;) {
        if (item >= to) {
          past = true;
          break;
        }
        uint32_t count = 0;
        bool whole = false;
        read_value(p, count, whole);
        if (item >= from) {
          items[n] = item;
          counts[n] = count;
          wholes[n] = whole;
          ++n;
        }
        if (++k == size) break;
        item += read_number(p);
      }
      if (n) f(items, counts, wholes, n);
      if (past) return;
    }
  }
  // How many entries have items in [from, to).
  size_t count_in(uint32_t from, uint32_t to) const;
  // The entry of an item: (count, whole), or nullopt when the list does not hold it.
  std::optional<std::pair<uint32_t, bool>> find(uint32_t item) const;
  // The largest count of an entry (0 in the plain form), decoding the whole list.
  uint32_t most_count() const;
  // Where the list lies: the same for every view of one list.
  const uint8_t* where() const { return body_; }

  // The encoding of n entries appended to out: entry(k) gives the k-th as (item, count,
  // whole), items rising.
  template <typename Entry>
  static void encode(size_t n, const Entry& entry, Form form, std::vector<uint8_t>& out);
  // The largest count the byte of an entry holds itself; at it, the rest follows.
  static uint32_t mask_of(Form form) { return form == Form::Counted ? 0xFF : 0x7F; }
  // Checks the list encoded at [at, end) in a table of `items` items: entries rising and
  // below items, blocks where their heads say, ending exactly at end. BadRecord otherwise.
  static void check(const uint8_t* at, const uint8_t* end, uint64_t items, Form form);

 private:
  size_t blocks() const { return (size_ + kBlock - 1) / kBlock; }
  size_t block_size(size_t b) const { return b + 1 < blocks() ? kBlock : size_ - b * kBlock; }
  uint32_t block_first(size_t b) const { return head(b, 0); }
  uint32_t block_start(size_t b) const { return b == 0 ? 0 : head(b, 1); }
  uint32_t head(size_t b, size_t field) const {
    uint32_t v;
    std::memcpy(&v, heads_ + ((b - 1) * 2 + field) * 4, 4);
    return v;
  }
  // The block that holds the first entry with an item at or after `item` (or past it).
  size_t block_of(uint32_t item) const;
  static uint32_t read_number(const uint8_t*& p) {
    uint32_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (int shift = 7;; shift += 7) {
      const uint32_t b = *p++;
      v |= (b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }
  void read_value(const uint8_t*& p, uint32_t& count, bool& whole) const {
    if (form_ == Form::Plain) return;
    const uint32_t v = *p++;
    const uint32_t mask = mask_of(form_);
    count = v & mask;
    whole = form_ == Form::CountedWhole && (v & 0x80);
    if (count == mask) count += read_number(p);
  }

  static void put_number(std::vector<uint8_t>& out, uint32_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }

  const uint8_t* heads_ = nullptr;  // block heads, after the count
  const uint8_t* body_ = nullptr;   // the first block
  uint32_t size_ = 0;
  Form form_ = Form::Plain;
};

template <typename Entry>
void PostingList::encode(size_t n, const Entry& entry, Form form, std::vector<uint8_t>& out) {
  put_number(out, static_cast<uint32_t>(n));
  const size_t blocks = (n + kBlock - 1) / kBlock;
  const size_t heads = out.size();
  if (blocks > 1) out.resize(out.size() + (blocks - 1) * 8);
  const size_t body = out.size();
  const uint32_t mask = mask_of(form);
  uint32_t last = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto [item, count, whole] = entry(k);
    if (k % kBlock == 0 && k > 0) {
      const uint32_t head[2] = {item, static_cast<uint32_t>(out.size() - body)};
      std::memcpy(out.data() + heads + (k / kBlock - 1) * 8, head, 8);
    } else {
      put_number(out, item - last);
    }
    last = item;
    if (form == Form::Plain) continue;
    const uint32_t bits = std::min(count, mask);
    out.push_back(static_cast<uint8_t>(bits | (form == Form::CountedWhole && whole ? 0x80 : 0)));
    if (bits == mask) put_number(out, count - mask);
  }
}

// The lists of gram keys: per key the entries of the items holding it, in item order, each
// list delta-coded (PostingList) one after the other in one byte array.
class Postings {
 public:
  using Form = PostingList::Form;

  // The list of a key; empty when it has none.
  PostingList of(uint64_t key) const;

  // Builds the lists of `items` items over `ranges` threads in one look at each item:
  // keys(item, emit) calls emit(key, counted, whole) for every gram of the item, repeats
  // included (counted false: a place that only adds to the whole flag), and most(item)
  // bounds how many distinct keys it has.
  template <typename Keys, typename Most>
  static Postings build(size_t items, size_t ranges, Form form, const Keys& keys, const Most& most);

  size_t bytes() const { return table_.bytes() + starts_.owned_bytes() + lists_.owned_bytes(); }
  void save(ByteWriter& out) const;
  // Lists saved by save whose items are all below `items`; BadRecord otherwise. Without
  // check_lists the tables are checked but each list is taken as saved: for bytes a digest
  // has shown to be the ones a save wrote.
  static Postings load(ByteReader& in, uint64_t items, Form form, bool check_lists = true);

 private:
  KeyTable table_;          // key -> list number
  Array<uint64_t> starts_;  // per list: where it starts in lists_, then the end
  Array<uint8_t> lists_;
  Form form_ = Form::Plain;
};

class Segment {
 public:
  // More chunks than the 24 bits of a posting entry can number are refused.
  static constexpr size_t kMaxChunks = size_t{1} << 24;
  explicit Segment(const ChunkList& chunks);
  // The same over chunks held elsewhere, in this order.
  explicit Segment(const std::vector<const WikiChunk*>& chunks);

  size_t size() const { return runs_.size(); }
  WikiChunk chunk(uint32_t c) const;
  std::string text(uint32_t c) const;
  std::string_view title(uint32_t c) const { return titles_[title_numbers_[c]]; }
  std::string_view kind(uint32_t c) const { return kinds_[kind_numbers_[c]]; }
  bool raw(uint32_t c) const { return page_raw_[runs_[c]] != 0; }
  std::string_view file(uint32_t c) const { return run_file(runs_[c]); }
  std::optional<std::string_view> doc_type(uint32_t c) const { return run_doc_type(runs_[c]); }
  // The run of equal file, type, staging name and raw flag a chunk belongs to.
  uint32_t run(uint32_t c) const { return runs_[c]; }
  size_t run_count() const { return page_files_.size(); }
  std::string_view run_file(uint32_t r) const { return page_strings_[page_files_[r]]; }
  std::optional<std::string_view> run_doc_type(uint32_t r) const {
    if (page_types_[r] == kNoType) return std::nullopt;
    return page_strings_[page_types_[r]];
  }
  // Code points of the lower-cased text.
  uint32_t length(uint32_t c) const { return lengths_[c]; }
  // The lengths of every chunk, in chunk order, for loops over many of them.
  const uint32_t* length_data() const { return lengths_.data(); }

  // Non-overlapping occurrences of the (lower-cased) token in each chunk c with keep[c]
  // and from <= c < to, as (chunk, count), chunks without one left out, in chunk order.
  // With mark_inside, kInsideOnly is set in a count when the token occurs in that chunk
  // only inside longer words (tok_in false). Tokens the tokenizer makes are answered from
  // the postings; any other is looked for in the texts.
  void occurrences(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                   uint32_t from = 0, uint32_t to = ~uint32_t{0}, bool mark_inside = false) const;
  static constexpr uint32_t kInsideOnly = uint32_t{1} << 31;
  // For a token its own list answers (one token character, or a pair of them that is not
  // two ASCII characters): that list, of chunks with count and whole flag. Other tokens:
  // nullopt.
  std::optional<PostingList> own_list(const std::u32string& cps) const;
  // The largest count of a list of this segment: decoded at its first call, then kept
  // for as long as the segment lives (a word a question per list, for the lists asked).
  uint32_t most_count(const PostingList& list) const;
  // The distinct titles that hold the token (each once); the title of chunk c is
  // title_number(c), of title_count() in all.
  void titles_holding(const std::string& token, std::vector<uint32_t>& out) const;
  size_t title_count() const { return titles_.size(); }
  std::string_view title_text(uint32_t t) const { return titles_[t]; }
  uint32_t title_number(uint32_t c) const { return title_numbers_[c]; }
  const uint32_t* title_number_data() const { return title_numbers_.data(); }
  // The words of the word list that hold the token (each once).
  void words_holding(const std::string& token, std::vector<uint32_t>& out) const;
  size_t word_count() const { return word_starts_.empty() ? 0 : word_starts_.size() - 1; }

  size_t bytes() const;
  // Lets go of the pages of the file a loaded segment views (they come back from the page
  // cache at the next touch); nothing for a segment built in memory.
  void let_go() const;
  // The bytes of the file a loaded segment views (0 for one built in memory).
  size_t viewed_bytes() const { return viewed_.size(); }

  void save(ByteWriter& out) const;
  // A segment saved by save, checked to hold together, its arrays viewed where the reader
  // reads: a read-only mapping of the saved file, which `backing` keeps alive (let_go lets
  // go of its pages). BadRecord otherwise. check_lists false takes the posting lists as
  // saved (Postings::load), for bytes whose digest matched: decoding every list of a large
  // index costs seconds and brings the whole file into memory.
  static std::shared_ptr<const Segment> load(ByteReader& in, std::shared_ptr<const void> backing,
                                             bool check_lists = true);

 private:
  Segment() = default;
  static constexpr uint32_t kNoType = ~uint32_t{0};
  static constexpr uint64_t kSingleKey = uint64_t{1} << 63;
  static uint64_t pair_key(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
  std::string_view word(uint32_t w) const {
    return {words_.data() + word_starts_[w], static_cast<size_t>(word_starts_[w + 1] - word_starts_[w])};
  }
  // The token looked for in the lower-cased texts themselves (tokens no list answers).
  void scan_texts(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                  uint32_t from, uint32_t to, bool mark_inside) const;
  // An ASCII token of two or more characters, from the words holding it.
  void from_words(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                  uint32_t from, uint32_t to, bool mark_inside) const;

  std::shared_ptr<const void> backing_;  // what a loaded segment's arrays view
  mutable std::mutex most_lock_;
  mutable std::unordered_map<const uint8_t*, uint32_t> most_counts_;  // guarded by most_lock_
  std::string_view viewed_;              // the bytes of it a loaded segment was read from
  // The page table: per run of chunks of equal file, type, staging name and raw flag, its
  // strings by number in page_strings_ (each distinct string once).
  Strings page_strings_;
  Array<uint32_t> page_files_;
  Array<uint32_t> page_types_;           // kNoType: none
  Array<uint32_t> page_raw_files_;
  Array<uint8_t> page_raw_;
  Array<uint32_t> runs_;                 // per chunk: its page run
  Strings titles_;                       // distinct titles
  Strings low_titles_;                   // the same, lower-cased
  Array<uint32_t> title_numbers_;        // per chunk
  Strings kinds_;                        // distinct kind words
  Array<uint16_t> kind_numbers_;         // per chunk
  Array<char> text_;                     // the texts as written, one after the other
  Array<uint64_t> text_starts_;          // per chunk, then the end
  Array<uint32_t> lengths_;
  Array<char> words_;                    // the ASCII words, one after the other
  Array<uint64_t> word_starts_;          // per word, then the end
  Postings grams_;        // kSingleKey|cp and pair_key -> chunk, count, whole flag
  Postings word_lists_;   // word number -> chunk, count
  Postings word_grams_;   // kSingleKey|byte and pair_key over the words -> word numbers
  Postings title_grams_;  // kSingleKey|cp and pair_key over the titles -> title numbers
};

// Python-style str.lower() of UTF-8 text, with a fast path for ASCII.
std::string lower_text(const std::string& text);

}  // namespace kb::chat
