#include "chat/index/segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "chat/index/parallel.h"
#include "core/text.h"

namespace kb::chat {

namespace {

// Code points above ASCII that no case mapping touches: Latin-1 punctuation and signs,
// general punctuation, CJK punctuation, kana, CJK ideographs, Hangul syllables and
// full-width punctuation and digits. Text of only these and ASCII lower-cases bytewise.
bool caseless(char32_t c) {
  return (c >= 0xA0 && c <= 0xBF) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xFF01 && c <= 0xFF20);
}

// Whether every non-ASCII character of valid UTF-8 text is caseless.
bool only_caseless(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Four-byte characters are never caseless here; a shorter overlong form decodes below
    // every caseless range, so the ICU path sees it.
    const size_t len = b >= 0xF0 ? 0 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t c = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      c = c << 6 | (n & 0x3F);
    }
    if (!caseless(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string lower_text(const std::string& text) {
  if (only_caseless(text)) return core::ascii_lower(text);
  return core::lower(text);
}

// ---- KeyTable ------------------------------------------------------------------------

namespace {

size_t hash_of(uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDULL;
  key ^= key >> 33;
  return static_cast<size_t>(key);
}

}  // namespace

void KeyTable::grow() {
  Array<uint64_t>::Vector keys(std::max<size_t>(16, keys_.size() * 2), kFree);
  Array<uint32_t>::Vector values(keys.size(), 0);
  const size_t mask = keys.size() - 1;
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] == kFree) continue;
    size_t at = hash_of(keys_[s]) & mask;
    while (keys[at] != kFree) at = (at + 1) & mask;
    keys[at] = keys_[s];
    values[at] = values_[s];
  }
  keys_.own(std::move(keys));
  values_.own(std::move(values));
}

uint32_t& KeyTable::at(uint64_t key, uint32_t fresh, bool* added) {
  if ((used_ + 1) * 2 > keys_.size()) grow();
  const size_t mask = keys_.size() - 1;
  size_t s = hash_of(key) & mask;
  while (keys_[s] != kFree && keys_[s] != key) s = (s + 1) & mask;
  if (added) *added = keys_[s] == kFree;
  if (keys_[s] == kFree) {
    keys_[s] = key;
    values_[s] = fresh;
    ++used_;
  }
  return values_[s];
}

const uint32_t* KeyTable::find(uint64_t key) const {
  if (keys_.empty()) return nullptr;
  const size_t mask = keys_.size() - 1;
  for (size_t s = hash_of(key) & mask;; s = (s + 1) & mask) {
    if (keys_[s] == key) return &values_[s];
    if (keys_[s] == kFree) return nullptr;
  }
}

void KeyTable::save(ByteWriter& out) const {
  out.put_array(keys_.data(), keys_.size());
  out.put_array(values_.data(), values_.size());
}

KeyTable KeyTable::load(ByteReader& in, uint64_t values) {
  KeyTable t;
  const auto [keys, slots] = in.get_array<uint64_t>();
  const auto [vals, value_count] = in.get_array<uint32_t>();
  expect(slots == value_count && (slots & (slots - 1)) == 0);
  t.keys_ = Array<uint64_t>::view(keys, slots);
  t.values_ = Array<uint32_t>::view(vals, slots);
  for (size_t s = 0; s < slots; ++s)
    if (keys[s] != kFree) {
      expect(vals[s] < values);
      ++t.used_;
    }
  // A full table would never end a search for a missing key.
  expect(slots == 0 || t.used_ < slots);
  return t;
}

// ---- Strings -------------------------------------------------------------------------

void Strings::push_back(std::string_view s) {
  if (starts_.empty()) starts_.push_back(0);
  const size_t at = chars_.size();
  chars_.resize_for_overwrite(at + s.size());
  if (!s.empty()) std::memcpy(chars_.data() + at, s.data(), s.size());
  starts_.push_back(at + s.size());
}

void Strings::save(ByteWriter& out) const {
  out.put_array(chars_.data(), chars_.size());
  const uint64_t none = 0;
  // An empty table is saved with its one start, as load wants it.
  if (starts_.empty()) out.put_array(&none, 1);
  else out.put_array(starts_.data(), starts_.size());
}

Strings Strings::load(ByteReader& in) {
  Strings s;
  const auto [chars, size] = in.get_array<char>();
  const auto [starts, count] = in.get_array<uint64_t>();
  expect(count > 0 && starts[0] == 0 && starts[count - 1] == size);
  for (size_t k = 1; k < count; ++k) expect(starts[k - 1] <= starts[k]);
  s.chars_ = Array<char>::view(chars, size);
  s.starts_ = Array<uint64_t>::view(starts, count);
  return s;
}

// ---- PostingList ---------------------------------------------------------------------

namespace {

// A LEB128 number of at most 32 bits ending before `end`, or BadRecord.
uint32_t checked_number(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    expect(p < end);
    const uint32_t b = *p++;
    expect(shift < 28 || (b & 0x7F) < 0x10);
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
  throw BadRecord();
}


}  // namespace

PostingList::PostingList(const uint8_t* at, Form form) : form_(form) {
  size_ = read_number(at);
  heads_ = at;
  body_ = at + (blocks() > 1 ? (blocks() - 1) * 8 : 0);
}

size_t PostingList::block_of(uint32_t item) const {
  // The last block after the first whose first item is at most `item`, else the first.
  size_t lo = 1, hi = blocks();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (block_first(mid) <= item) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

size_t PostingList::count_in(uint32_t from, uint32_t to) const {
  if (from >= to || size_ == 0) return 0;
  // The place of the first entry at or after an item: its block's start and the entries
  // of the block before it.
  auto place = [&](uint32_t item) {
    const size_t b = block_of(item);
    size_t before = 0;
    const uint8_t* p = body_ + block_start(b);
    uint32_t at = b == 0 ? read_number(p) : block_first(b);
    for (const size_t n = block_size(b); at < item;) {
      uint32_t count = 0;
      bool whole = false;
      read_value(p, count, whole);
      if (++before == n) break;
      at += read_number(p);
    }
    return b * kBlock + before;
  };
  const size_t first = place(from);
  return (to == ~uint32_t{0} ? size_ : place(to)) - first;
}

uint32_t PostingList::most_count() const {
  uint32_t most = 0;
  each([&](uint32_t, uint32_t count, bool) { most = std::max(most, count); });
  return most;
}

std::optional<std::pair<uint32_t, bool>> PostingList::find(uint32_t item) const {
  std::optional<std::pair<uint32_t, bool>> found;
  if (size_ == 0) return found;
  const size_t b = block_of(item);
  // One block at most: entries past the item end the look.
  const uint32_t to = b + 1 < blocks() ? block_first(b + 1) : ~uint32_t{0};
  each(item, std::min(to, item == ~uint32_t{0} ? item : item + 1), [&](uint32_t, uint32_t count, bool whole) {
    found.emplace(count, whole);
  });
  return found;
}

void PostingList::check(const uint8_t* at, const uint8_t* end, uint64_t items, Form form) {
  const uint64_t n = checked_number(at, end);
  const uint64_t blocks = (n + kBlock - 1) / kBlock;
  const uint8_t* heads = at;
  expect(blocks <= 1 || static_cast<uint64_t>(end - at) / 8 >= blocks - 1);
  const uint8_t* const body = at + (blocks > 1 ? (blocks - 1) * 8 : 0);
  const uint8_t* p = body;
  const uint32_t mask = PostingList::mask_of(form);
  uint64_t last = 0;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t item;
    if (k % kBlock == 0 && k > 0) {
      uint32_t head[2];
      std::memcpy(head, heads + (k / kBlock - 1) * 8, 8);
      expect(head[1] == static_cast<uint64_t>(p - body));
      item = head[0];
    } else {
      item = last + checked_number(p, end);
    }
    expect(item < items && (k == 0 || item > last));
    last = item;
    if (form == Form::Plain) continue;
    expect(p < end);
    if ((*p++ & mask) == mask) expect(checked_number(p, end) <= ~uint32_t{0} - mask);
  }
  expect(p == end);
}

// ---- Postings ------------------------------------------------------------------------

PostingList Postings::of(uint64_t key) const {
  const uint32_t* list = table_.find(key);
  if (!list) return {};
  return PostingList(lists_.data() + starts_[*list], form_);
}

void Postings::save(ByteWriter& out) const {
  out.put<uint8_t>(static_cast<uint8_t>(form_));
  table_.save(out);
  out.put_array(starts_.data(), starts_.size());
  out.put_array(lists_.data(), lists_.size());
}

Postings Postings::load(ByteReader& in, uint64_t items, Form form, bool check_lists) {
  Postings p;
  expect(in.get<uint8_t>() == static_cast<uint8_t>(form));
  KeyTable table = KeyTable::load(in, ~uint64_t{0});
  const auto [starts, lists] = in.get_array<uint64_t>();
  const auto [bytes, size] = in.get_array<uint8_t>();
  expect(lists > 0 && starts[0] == 0 && starts[lists - 1] == size);
  for (size_t k = 1; k < lists; ++k) expect(starts[k - 1] < starts[k]);
  table.each([&](uint64_t, uint32_t list) { expect(uint64_t{list} + 1 < lists); });
  // Millions of entries: checked over the cores, list by list.
  if (check_lists)
    run_blocks(lists - 1, 256, ranges_for(size, 1 << 20), [&](size_t, size_t begin, size_t end) {
      for (size_t l = begin; l < end; ++l) PostingList::check(bytes + starts[l], bytes + starts[l + 1], items, form);
    });
  p.table_ = std::move(table);
  p.starts_ = Array<uint64_t>::view(starts, lists);
  p.lists_ = Array<uint8_t>::view(bytes, size);
  p.form_ = form;
  return p;
}

namespace {

// A build's own table from gram keys to local numbers: each slot holds all that a look at
// a key needs (the key, its number, the last item that held it, where that item noted it,
// how many items held it) in one place, so counting touches nothing else.
class GramTable {
 public:
  struct Slot {
    uint64_t key;
    uint32_t id;
    uint32_t seen;   // the last item holding the key, plus one
    uint32_t note;   // where in that item's notes the key is
    uint32_t total;  // how many items hold the key
  };
  // The slot of key (valid until the next call), added with the next number when absent.
  Slot& at(uint64_t key, bool& added) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t s = hash_of(key) & (slots_.size() - 1);
    while (slots_[s].key != kFree && slots_[s].key != key) s = (s + 1) & (slots_.size() - 1);
    added = slots_[s].key == kFree;
    if (added) slots_[s] = Slot{key, static_cast<uint32_t>(used_++), 0, 0, 0};
    return slots_[s];
  }
  size_t size() const { return used_; }
  template <typename F>
  void each(F f) const {
    for (const Slot& s : slots_)
      if (s.key != kFree) f(s);
  }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};
  void grow() {
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2), Slot{kFree, 0, 0, 0, 0});
    old.swap(slots_);
    for (const Slot& o : old) {
      if (o.key == kFree) continue;
      size_t s = hash_of(o.key) & (slots_.size() - 1);
      while (slots_[s].key != kFree) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = o;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

constexpr uint32_t kWholeNote = uint32_t{1} << 31;  // in a build's count notes

}  // namespace

template <typename Keys, typename Most>
Postings Postings::build(size_t items, size_t ranges, Form form, const Keys& keys, const Most& most) {
  // Each range numbers its keys in a table of its own and notes, item by item, the
  // numbers of the keys each item holds (with their counts). The lists are then laid out
  // range after range, and each range writes its entries from its own place onwards from
  // those notes: every list comes out in item order, and no item is looked at twice.
  const bool counted = form != Form::Plain;
  struct Local {
    GramTable table;              // key -> local number
    std::vector<uint32_t> ids;    // per item of the range and key it holds: local number
    std::vector<uint32_t> counts; // the same: occurrences, and kWholeNote (counted only)
    std::vector<size_t> ends;     // per item of the range: where its keys end in ids
    std::vector<uint64_t> place;  // per local number: where its next entry goes
    std::vector<std::pair<uint64_t, uint32_t>> big;  // (place, count) of counts too large
  };
  std::vector<Local> local(ranges);
  run_ranges(items, ranges, [&](size_t r, size_t begin, size_t end) {
    Local& l = local[r];
    // Reserved at their bound: the pages never touched cost nothing, and the notes never
    // move while they grow.
    size_t bound = 0;
    for (size_t i = begin; i < end; ++i) bound += most(i);
    l.ids.reserve(bound);
    if (counted) l.counts.reserve(bound);
    l.ends.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const size_t first = l.ids.size();
      const auto item = static_cast<uint32_t>(i - begin + 1);
      keys(i, [&](uint64_t key, bool counts, bool whole) {
        bool added = false;
        GramTable::Slot& slot = l.table.at(key, added);
        if (slot.seen != item) {
          slot.seen = item;
          slot.note = static_cast<uint32_t>(l.ids.size() - first);
          ++slot.total;
          l.ids.push_back(slot.id);
          if (counted) l.counts.push_back((counts ? 1u : 0u) | (whole ? kWholeNote : 0u));
        } else if (counted) {
          uint32_t& note = l.counts[first + slot.note];
          note += counts ? 1u : 0u;
          if (whole) note |= kWholeNote;
        }
      });
      l.ends.push_back(l.ids.size());
    }
  });
  // The lists are first laid out as flat 32-bit entries (item << 8 | whole << 7 | count,
  // or the item alone; counts too large for their bits noted beside), then delta-coded.
  Postings out;
  out.form_ = form;
  std::vector<uint64_t> totals;
  std::vector<std::vector<uint32_t>> lists(ranges);
  for (size_t r = 0; r < ranges; ++r) {
    Local& l = local[r];
    lists[r].resize(l.table.size());
    l.place.resize(l.table.size());
    l.table.each([&](const GramTable::Slot& slot) {
      bool added = false;
      const uint32_t list = out.table_.at(slot.key, static_cast<uint32_t>(totals.size()), &added);
      if (added) totals.push_back(0);
      lists[r][slot.id] = list;
      l.place[slot.id] = totals[list];
      totals[list] += slot.total;
    });
    l.table = GramTable();
  }
  std::vector<uint64_t> starts(totals.size() + 1);
  uint64_t at = 0;
  for (size_t k = 0; k < totals.size(); ++k) {
    starts[k] = at;
    at += totals[k];
  }
  starts[totals.size()] = at;
  std::vector<uint32_t, UninitialisedAllocator<uint32_t>> flat(at);
  const uint32_t mask = counted ? PostingList::mask_of(form) : 0;
  run_ranges(items, ranges, [&](size_t r, size_t begin, size_t end) {
    Local& l = local[r];
    for (size_t id = 0; id < l.place.size(); ++id) l.place[id] += starts[lists[r][id]];
    size_t k = 0;
    for (size_t i = begin; i < end; ++i)
      for (const size_t stop = l.ends[i - begin]; k < stop; ++k) {
        const uint64_t place = l.place[l.ids[k]]++;
        uint32_t e = static_cast<uint32_t>(i);
        if (counted) {
          const uint32_t count = l.counts[k] & ~kWholeNote;
          e = e << 8 | std::min(count, mask);
          if (count >= mask) l.big.emplace_back(place, count);
          if (form == Form::CountedWhole && (l.counts[k] & kWholeNote)) e |= 0x80;
        }
        flat[place] = e;
      }
    std::vector<uint32_t>().swap(l.ids);
    std::vector<uint32_t>().swap(l.counts);
    std::vector<size_t>().swap(l.ends);
    std::vector<uint64_t>().swap(l.place);
  });
  std::vector<std::pair<uint64_t, uint32_t>> big;
  for (auto& l : local) big.insert(big.end(), l.big.begin(), l.big.end());
  local = {};
  std::sort(big.begin(), big.end());

  // Each range of lists is coded into bytes of its own, then joined in list order.
  const size_t count = totals.size();
  const size_t parts = ranges_for(at, 1 << 20);
  std::vector<std::vector<uint8_t>> coded(parts);
  std::vector<std::vector<uint64_t>> offsets(parts);
  run_ranges(count, parts, [&](size_t r, size_t begin, size_t end) {
    std::vector<uint8_t>& bytes = coded[r];
    bytes.reserve(static_cast<size_t>(starts[end] - starts[begin]) * (counted ? 2 : 1) + (end - begin) * 2);
    for (size_t list = begin; list < end; ++list) {
      offsets[r].push_back(bytes.size());
      const uint32_t* const entries = flat.data() + starts[list];
      PostingList::encode(
          static_cast<size_t>(starts[list + 1] - starts[list]),
          [&](size_t k) {
            const uint32_t e = entries[k];
            if (!counted) return std::tuple<uint32_t, uint32_t, bool>(e, 0, false);
            uint32_t c = e & mask;
            if (c == mask) {
              const auto found = std::lower_bound(big.begin(), big.end(), std::pair<uint64_t, uint32_t>(starts[list] + k, 0));
              c = found->second;
            }
            return std::tuple<uint32_t, uint32_t, bool>(e >> 8, c, (e & 0x80) != 0);
          },
          form, bytes);
    }
  });
  flat = {};
  size_t total = 0;
  for (const auto& bytes : coded) total += bytes.size();
  out.starts_.resize_for_overwrite(count + 1);
  out.lists_.resize_for_overwrite(total);
  size_t list = 0, place = 0;
  for (size_t r = 0; r < parts; ++r) {
    for (const uint64_t o : offsets[r]) out.starts_[list++] = place + o;
    if (!coded[r].empty()) std::memcpy(out.lists_.data() + place, coded[r].data(), coded[r].size());
    place += coded[r].size();
    std::vector<uint8_t>().swap(coded[r]);
  }
  out.starts_[count] = place;
  return out;
}

// ---- Segment -------------------------------------------------------------------------

namespace {

// Calls f(cp) for each code point of valid UTF-8 text (what lower-casing gives).
template <typename F>
void each_cp(std::string_view text, const F& f) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(c);
    i += len;
  }
}

// Appends lower_text(text) to out.
void append_lower(std::string& out, const std::string& text) {
  if (!only_caseless(text)) {
    out += core::lower(text);
    return;
  }
  const size_t at = out.size();
  out += text;
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// 0 for "no class", 1 ASCII digits, 2 ASCII letters: a token is a whole word where the
// character before it is not of its first character's class and the one after it not of
// its last one's (the classes of tok_in). A character beyond ASCII has no class.
int class_of(char32_t c) {
  if (c >= '0' && c <= '9') return 1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  return 0;
}

bool is_ascii_token_char(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The characters the tokenizer makes tokens of: lower-case ASCII letters, digits and the
// CJK ideographs U+4E00..U+9FFF.
bool is_token_char(char32_t c) { return is_ascii_token_char(c) || (c >= 0x4E00 && c <= 0x9FFF); }

// Whether a pair of token characters has a list of its own (two ASCII ones are found in the
// word list instead).
bool pair_listed(char32_t a, char32_t b) {
  return is_token_char(a) && is_token_char(b) && !(a < 0x80 && b < 0x80);
}

// Whether the token (all bytes) is a run of ASCII letters and digits of 2 or more.
bool ascii_word_token(std::string_view token) {
  if (token.size() < 2) return false;
  for (const char ch : token)
    if (!is_ascii_token_char(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Non-overlapping occurrences of token in text and, in *whole, whether one of all its
// occurrences (overlapping ones too) stands as a whole word, the text's ends counting as
// boundaries.
uint32_t count_and_whole(std::string_view token, std::string_view text, bool* whole) {
  const int first = class_of(static_cast<unsigned char>(token.front()));
  const int last = class_of(static_cast<unsigned char>(token.back()));
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* free_from = begin;
  uint32_t f = 0;
  *whole = false;
  for (const char* at = begin; static_cast<size_t>(end - at) >= token.size();) {
    const auto* m = static_cast<const char*>(::memmem(at, static_cast<size_t>(end - at), token.data(), token.size()));
    if (!m) break;
    if (m >= free_from) {
      ++f;
      free_from = m + token.size();
    }
    if (!*whole) {
      const bool open = !first || m == begin || class_of(static_cast<unsigned char>(m[-1])) != first;
      const char* after = m + token.size();
      *whole = open && (!last || after == end || class_of(static_cast<unsigned char>(*after)) != last);
    }
    at = *whole ? free_from : m + 1;
  }
  return f;
}

std::vector<const WikiChunk*> pointers_to(const ChunkList& chunks) {
  std::vector<const WikiChunk*> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(&c);
  return out;
}

// Calls f(begin, end) for each run of ASCII letters and digits (of any case) of the text.
template <typename F>
void each_ascii_run(std::string_view text, const F& f) {
  size_t i = 0;
  while (i < text.size()) {
    if (!class_of(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && class_of(static_cast<unsigned char>(text[i]))) ++i;
    f(start, i);
  }
}

// The items of `grams` (a Plain table over single code points and pairs) whose strings
// hold the token; the strings are string_of(item), items all of them when the token is
// empty.
template <typename StringOf>
void holding(const Postings& grams, size_t items, const std::string& token, const StringOf& string_of,
             std::vector<uint32_t>& out) {
  out.clear();
  const std::u32string cps = core::to_u32(token);
  if (cps.empty()) {
    for (uint32_t t = 0; t < items; ++t) out.push_back(t);
    return;
  }
  auto single = [](char32_t c) { return (uint64_t{1} << 63) | c; };
  auto pair = [](char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; };
  if (cps.size() <= 2) {
    // One character, or one pair: its list is exactly the items holding it.
    grams.of(cps.size() == 1 ? single(cps[0]) : pair(cps[0], cps[1])).each([&](uint32_t t, uint32_t, bool) {
      out.push_back(t);
    });
    return;
  }
  // Only the items holding the token's rarest pair can hold the token.
  PostingList rarest;
  for (size_t k = 1; k < cps.size(); ++k) {
    const PostingList list = grams.of(pair(cps[k - 1], cps[k]));
    if (list.empty()) return;
    if (k == 1 || list.size() < rarest.size()) rarest = list;
  }
  rarest.each([&](uint32_t t, uint32_t, bool) {
    if (string_of(t).find(token) != std::string_view::npos) out.push_back(t);
  });
}

// Every code point and adjacent pair of a text, for a Plain table that finds substrings.
template <typename Emit>
void all_grams(std::string_view text, const Emit& emit) {
  char32_t prev = 0;
  bool first = true;
  each_cp(text, [&](char32_t c) {
    emit(uint64_t{1} << 63 | c, false, false);
    if (!first) emit((static_cast<uint64_t>(prev) << 32) | c, false, false);
    prev = c;
    first = false;
  });
}

}  // namespace

Segment::Segment(const ChunkList& chunks) : Segment(pointers_to(chunks)) {}

Segment::Segment(const std::vector<const WikiChunk*>& chunks) {
  const size_t n = chunks.size();
  if (n >= kMaxChunks) throw std::length_error("too many chunks for one search index segment");
  runs_.reserve(n);
  title_numbers_.reserve(n);
  kind_numbers_.reserve(n);
  std::unordered_map<std::string, uint32_t> title_index;
  std::unordered_map<std::string, uint16_t> kind_index;
  std::unordered_map<std::string, uint32_t> page_string_index;
  auto page_string = [&](const std::string& text) {
    const auto [slot, fresh] = page_string_index.emplace(text, static_cast<uint32_t>(page_strings_.size()));
    if (fresh) page_strings_.push_back(text);
    return slot->second;
  };
  for (size_t i = 0; i < n; ++i) {
    const WikiChunk& c = *chunks[i];
    const WikiChunk* before = i > 0 ? chunks[i - 1] : nullptr;
    const bool same_page = before && before->file == c.file && before->doc_type == c.doc_type &&
                           before->raw_file == c.raw_file && before->raw == c.raw;
    if (!same_page) {
      page_files_.push_back(page_string(c.file));
      page_types_.push_back(c.doc_type ? page_string(*c.doc_type) : kNoType);
      page_raw_files_.push_back(page_string(c.raw_file));
      page_raw_.push_back(c.raw ? 1 : 0);
    }
    runs_.push_back(static_cast<uint32_t>(page_files_.size() - 1));
    // The chunks of one page come together and mostly share its title.
    if (i > 0 && c.title == chunks[i - 1]->title) {
      title_numbers_.push_back(title_numbers_.back());
    } else {
      const auto [slot, fresh] = title_index.emplace(c.title, static_cast<uint32_t>(titles_.size()));
      if (fresh) titles_.push_back(c.title);
      title_numbers_.push_back(slot->second);
    }
    if (i > 0 && c.kind == chunks[i - 1]->kind) {
      kind_numbers_.push_back(kind_numbers_.back());
      continue;
    }
    auto kind = kind_index.find(c.kind);
    if (kind == kind_index.end()) {
      if (kinds_.size() == 0xFFFF) throw std::length_error("too many kind words for one search index segment");
      kind = kind_index.emplace(c.kind, static_cast<uint16_t>(kinds_.size())).first;
      kinds_.push_back(c.kind);
    }
    kind_numbers_.push_back(kind->second);
  }
  title_index.clear();
  kind_index.clear();
  page_string_index.clear();

  // The texts are copied once, as written, range by range over the cores. The lower-cased
  // forms the postings are made from live in buffers of each range's own, with its ASCII
  // words (first seen first), only while the segment is built.
  const size_t ranges = ranges_for(n, 2048);
  struct Range {
    std::string low;
    std::unordered_map<std::string_view, uint32_t> words;  // views into low
    std::vector<std::string_view> word_order;
  };
  std::vector<Range> parts(ranges);
  std::vector<std::string_view> lows(n);
  lengths_.resize(n);
  text_starts_.resize(n + 1);
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    text_starts_[i] = text_bytes;
    text_bytes += chunks[i]->text.size();
  }
  text_starts_[n] = text_bytes;
  text_.resize_for_overwrite(text_bytes);
  run_ranges(n, ranges, [&](size_t r, size_t begin, size_t end) {
    Range& part = parts[r];
    size_t bytes = 0;
    for (size_t i = begin; i < end; ++i) bytes += chunks[i]->text.size();
    part.low.reserve(bytes);
    std::vector<size_t> at(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const std::string& text = chunks[i]->text;
      std::memcpy(text_.data() + text_starts_[i], text.data(), text.size());
      at[i - begin] = part.low.size();
      append_lower(part.low, text);
    }
    // Viewed only once the buffer no longer grows.
    for (size_t i = begin; i < end; ++i) {
      const size_t stop = i + 1 < end ? at[i + 1 - begin] : part.low.size();
      lows[i] = std::string_view(part.low).substr(at[i - begin], stop - at[i - begin]);
      lengths_[i] = static_cast<uint32_t>(core::cp_length(lows[i]));
      each_ascii_run(lows[i], [&](size_t b, size_t e) {
        if (e - b < 2) return;
        const std::string_view word = lows[i].substr(b, e - b);
        if (part.words.emplace(word, 0).second) part.word_order.push_back(word);
      });
    }
  });

  // One word list for the segment: the ranges' words in range order.
  std::unordered_map<std::string_view, uint32_t> word_numbers;
  {
    size_t words = 0, bytes = 0;
    for (const Range& part : parts)
      for (const auto& w : part.word_order)
        if (word_numbers.emplace(w, static_cast<uint32_t>(words)).second) {
          ++words;
          bytes += w.size();
        }
    words_.resize_for_overwrite(bytes);
    word_starts_.resize_for_overwrite(words + 1);
    // Laid out in number order.
    size_t at = 0;
    std::vector<std::string_view> by_number(words);
    for (const auto& [w, number] : word_numbers) by_number[number] = w;
    for (size_t w = 0; w < words; ++w) {
      word_starts_[w] = at;
      std::memcpy(words_.data() + at, by_number[w].data(), by_number[w].size());
      at += by_number[w].size();
    }
    word_starts_[words] = at;
    for (Range& part : parts) {
      part.words = {};
      part.word_order = {};
    }
  }

  // Per chunk, every token character and listed pair at every place, with whether it
  // stands there as a whole word; a pair of one repeated character is counted at every
  // other place of a run, so that its count is the non-overlapping one.
  auto grams_of = [](std::string_view text, const auto& emit) {
    thread_local std::u32string cps;
    cps.clear();
    each_cp(text, [&](char32_t c) { cps.push_back(c); });
    const size_t len = cps.size();
    auto whole = [&](size_t s, size_t e) {
      const int first = class_of(cps[s]), last = class_of(cps[e]);
      const bool open = !first || s == 0 || class_of(cps[s - 1]) != first;
      return open && (!last || e + 1 == len || class_of(cps[e + 1]) != last);
    };
    size_t repeat = 0;  // pairs of one repeated character so far in this run
    for (size_t i = 0; i < len; ++i) {
      const char32_t c = cps[i];
      if (is_token_char(c)) emit(kSingleKey | c, true, whole(i, i));
      if (i == 0) continue;
      const char32_t a = cps[i - 1];
      repeat = a == c ? repeat + 1 : 0;
      if (pair_listed(a, c)) emit(pair_key(a, c), a != c || repeat % 2 == 1, whole(i - 1, i));
    }
    // A rare long page's buffer is not kept by the thread that read it.
    if (cps.capacity() > (size_t{1} << 16)) std::u32string().swap(cps);
  };
  grams_ = Postings::build(
      n, ranges, Postings::Form::CountedWhole, [&](size_t i, const auto& emit) { grams_of(lows[i], emit); },
      [&](size_t i) { return 2 * size_t{lengths_[i]}; });
  const auto& numbers = word_numbers;  // read by every range at once, never changed
  word_lists_ = Postings::build(
      n, ranges, Postings::Form::Counted,
      [&](size_t i, const auto& emit) {
        each_ascii_run(lows[i], [&](size_t b, size_t e) {
          if (e - b >= 2) emit(numbers.at(lows[i].substr(b, e - b)), true, false);
        });
      },
      [&](size_t i) { return size_t{lengths_[i]} / 2 + 1; });
  word_numbers = {};
  lows = {};
  parts = {};
  word_grams_ = Postings::build(
      word_count(), ranges_for(word_count(), 4096), Postings::Form::Plain,
      [&](size_t w, const auto& emit) { all_grams(word(static_cast<uint32_t>(w)), emit); },
      [&](size_t w) { return 2 * word(static_cast<uint32_t>(w)).size(); });
  for (size_t t = 0; t < titles_.size(); ++t) low_titles_.push_back(lower_text(std::string(titles_[t])));
  title_grams_ = Postings::build(
      titles_.size(), ranges_for(titles_.size(), 4096), Postings::Form::Plain,
      [&](size_t t, const auto& emit) { all_grams(low_titles_[t], emit); },
      [&](size_t t) { return 2 * low_titles_[t].size(); });
}

void Segment::save(ByteWriter& out) const {
  page_strings_.save(out);
  out.put_array(page_files_.data(), page_files_.size());
  out.put_array(page_types_.data(), page_types_.size());
  out.put_array(page_raw_files_.data(), page_raw_files_.size());
  out.put_array(page_raw_.data(), page_raw_.size());
  for (const Strings* strings : {&titles_, &low_titles_, &kinds_}) strings->save(out);
  out.put_array(runs_.data(), runs_.size());
  out.put_array(title_numbers_.data(), title_numbers_.size());
  out.put_array(kind_numbers_.data(), kind_numbers_.size());
  out.put_array(text_.data(), text_.size());
  out.put_array(text_starts_.data(), text_starts_.size());
  out.put_array(lengths_.data(), lengths_.size());
  out.put_array(words_.data(), words_.size());
  out.put_array(word_starts_.data(), word_starts_.size());
  grams_.save(out);
  word_lists_.save(out);
  word_grams_.save(out);
  title_grams_.save(out);
}

namespace {

template <typename T>
Array<T> view_of(ByteReader& in) {
  const auto [data, size] = in.get_array<T>();
  return Array<T>::view(data, size);
}

// Whether starts (one per item, then the end) rise from 0 to size.
bool rising_to(const Array<uint64_t>& starts, size_t size) {
  if (starts.empty() || starts.front() != 0 || starts.back() != size) return false;
  for (size_t k = 1; k < starts.size(); ++k)
    if (starts[k - 1] > starts[k]) return false;
  return true;
}

}  // namespace

std::shared_ptr<const Segment> Segment::load(ByteReader& in, std::shared_ptr<const void> backing, bool check_lists) {
  std::shared_ptr<Segment> seg(new Segment());
  Segment& s = *seg;
  s.backing_ = std::move(backing);
  const char* const first = in.here();
  s.page_strings_ = Strings::load(in);
  s.page_files_ = view_of<uint32_t>(in);
  s.page_types_ = view_of<uint32_t>(in);
  s.page_raw_files_ = view_of<uint32_t>(in);
  s.page_raw_ = view_of<uint8_t>(in);
  const size_t pages = s.page_files_.size();
  expect(pages < kMaxChunks && s.page_types_.size() == pages && s.page_raw_files_.size() == pages &&
         s.page_raw_.size() == pages);
  const size_t named = s.page_strings_.size();
  for (size_t k = 0; k < pages; ++k)
    expect(s.page_files_[k] < named && (s.page_types_[k] < named || s.page_types_[k] == kNoType) &&
           s.page_raw_files_[k] < named && s.page_raw_[k] <= 1);
  for (Strings* strings : {&s.titles_, &s.low_titles_, &s.kinds_}) *strings = Strings::load(in);
  expect(s.titles_.size() == s.low_titles_.size() && s.titles_.size() < kMaxChunks && s.kinds_.size() <= 0xFFFF);
  s.runs_ = view_of<uint32_t>(in);
  s.title_numbers_ = view_of<uint32_t>(in);
  s.kind_numbers_ = view_of<uint16_t>(in);
  s.text_ = view_of<char>(in);
  s.text_starts_ = view_of<uint64_t>(in);
  s.lengths_ = view_of<uint32_t>(in);
  s.words_ = view_of<char>(in);
  s.word_starts_ = view_of<uint64_t>(in);
  const size_t n = s.runs_.size();
  expect(n < kMaxChunks);
  expect(s.title_numbers_.size() == n && s.kind_numbers_.size() == n && s.text_starts_.size() == n + 1 &&
         s.lengths_.size() == n);
  expect(rising_to(s.text_starts_, s.text_.size()) && rising_to(s.word_starts_, s.words_.size()));
  for (size_t c = 0; c < n; ++c)
    expect(s.runs_[c] < pages && s.title_numbers_[c] < s.titles_.size() && s.kind_numbers_[c] < s.kinds_.size());
  s.grams_ = Postings::load(in, n, Postings::Form::CountedWhole, check_lists);
  s.word_lists_ = Postings::load(in, n, Postings::Form::Counted, check_lists);
  s.word_grams_ = Postings::load(in, s.word_count(), Postings::Form::Plain, check_lists);
  s.title_grams_ = Postings::load(in, s.titles_.size(), Postings::Form::Plain, check_lists);
  s.viewed_ = std::string_view(first, static_cast<size_t>(in.here() - first));
  return seg;
}

std::string Segment::text(uint32_t c) const {
  return std::string(text_.data() + text_starts_[c], static_cast<size_t>(text_starts_[c + 1] - text_starts_[c]));
}

WikiChunk Segment::chunk(uint32_t c) const {
  const uint32_t r = runs_[c];
  WikiChunk out;
  out.file = run_file(r);
  out.title = title(c);
  out.kind = kind(c);
  if (const auto type = run_doc_type(r)) out.doc_type = std::string(*type);
  out.text = text(c);
  out.raw = page_raw_[r] != 0;
  out.raw_file = page_strings_[page_raw_files_[r]];
  return out;
}

void Segment::let_go() const {
  if (viewed_.empty()) return;
  // Whole pages only, of the mapping the bytes lie in.
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(viewed_.data()) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(viewed_.data()) + viewed_.size() + page - 1) / page * page;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

size_t Segment::bytes() const {
  size_t b = text_.owned_bytes() + text_starts_.owned_bytes() + words_.owned_bytes() + word_starts_.owned_bytes();
  b += grams_.bytes() + word_lists_.bytes() + word_grams_.bytes() + title_grams_.bytes();
  b += runs_.owned_bytes() + title_numbers_.owned_bytes() + lengths_.owned_bytes() + kind_numbers_.owned_bytes();
  b += page_strings_.bytes() + page_files_.owned_bytes() + page_types_.owned_bytes() + page_raw_files_.owned_bytes() +
       page_raw_.owned_bytes();
  b += titles_.bytes() + low_titles_.bytes() + kinds_.bytes();
  return b;
}

void Segment::titles_holding(const std::string& token, std::vector<uint32_t>& out) const {
  holding(title_grams_, titles_.size(), token, [&](uint32_t t) { return std::string_view(low_titles_[t]); }, out);
}

void Segment::words_holding(const std::string& token, std::vector<uint32_t>& out) const {
  holding(word_grams_, word_count(), token, [&](uint32_t w) { return word(w); }, out);
}

std::optional<PostingList> Segment::own_list(const std::u32string& cps) const {
  if (cps.size() == 1 && is_token_char(cps[0])) return grams_.of(kSingleKey | cps[0]);
  if (cps.size() == 2 && pair_listed(cps[0], cps[1])) return grams_.of(pair_key(cps[0], cps[1]));
  return std::nullopt;
}

uint32_t Segment::most_count(const PostingList& list) const {
  {
    std::lock_guard<std::mutex> lock(most_lock_);
    if (const auto it = most_counts_.find(list.where()); it != most_counts_.end()) return it->second;
  }
  const uint32_t most = list.most_count();
  std::lock_guard<std::mutex> lock(most_lock_);
  most_counts_.emplace(list.where(), most);
  return most;
}

void Segment::from_words(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                         uint32_t from, uint32_t to, bool mark_inside) const {
  // Each word holding the token adds its count in the word (times the word's count in a
  // chunk) to that chunk's; a chunk holds the token as a whole word when one of its words
  // does (a word's ends are boundaries: the characters beside it are no letters or digits).
  std::vector<uint32_t> words;
  words_holding(token, words);
  if (words.size() == 1) {
    // One word: its list is the token's, in chunk order already.
    bool whole = false;
    const uint32_t per = count_and_whole(token, word(words[0]), &whole);
    const PostingList list = word_lists_.of(words[0]);
    out.reserve(out.size() + list.size());
    list.each(from, to, [&](uint32_t c, uint32_t count, bool) {
      if (keep[c]) out.emplace_back(c, mark_inside && !whole ? (per * count) | kInsideOnly : per * count);
    });
    return;
  }
  struct Hit {
    uint32_t chunk, count;
    bool whole;
  };
  std::vector<Hit> hits;
  for (const uint32_t w : words) {
    bool whole = false;
    const uint32_t per = count_and_whole(token, word(w), &whole);
    word_lists_.of(w).each(from, to, [&](uint32_t c, uint32_t count, bool) {
      if (keep[c]) hits.push_back(Hit{c, per * count, whole});
    });
  }
  if (words.size() > 1)
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.chunk < b.chunk; });
  for (size_t k = 0; k < hits.size();) {
    const uint32_t c = hits[k].chunk;
    uint32_t f = 0;
    bool whole = false;
    for (; k < hits.size() && hits[k].chunk == c; ++k) {
      f += hits[k].count;
      whole = whole || hits[k].whole;
    }
    out.emplace_back(c, mark_inside && !whole ? f | kInsideOnly : f);
  }
}

void Segment::scan_texts(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                         uint32_t from, uint32_t to, bool mark_inside) const {
  for (uint32_t c = from; c < to; ++c) {
    if (!keep[c]) continue;
    const std::string low = lower_text(text(c));
    bool whole = false;
    if (const uint32_t f = count_and_whole(token, low, &whole)) out.emplace_back(c, mark_inside && !whole ? f | kInsideOnly : f);
  }
}

void Segment::occurrences(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                          uint32_t from, uint32_t to, bool mark_inside) const {
  out.clear();
  to = std::min<uint32_t>(to, static_cast<uint32_t>(size()));
  if (from >= to || token.empty()) return;
  const std::u32string cps = core::to_u32(token);
  if (const auto list = own_list(cps)) {
    list->each(from, to, [&](uint32_t c, uint32_t count, bool whole) {
      if (keep[c]) out.emplace_back(c, mark_inside && !whole ? count | kInsideOnly : count);
    });
    return;
  }
  if (ascii_word_token(token)) return from_words(token, keep, out, from, to, mark_inside);
  scan_texts(token, keep, out, from, to, mark_inside);
}

}  // namespace kb::chat
