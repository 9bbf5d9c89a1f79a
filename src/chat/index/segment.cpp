#include "chat/index/segment.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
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

// ---- Postings ------------------------------------------------------------------------

std::span<const uint32_t> Postings::of(uint64_t key) const {
  const uint32_t* list = table_.find(key);
  if (!list) return {};
  return {entries_.data() + starts_[*list], static_cast<size_t>(starts_[*list + 1] - starts_[*list])};
}

void Postings::save(ByteWriter& out) const {
  table_.save(out);
  out.put_array(starts_.data(), starts_.size());
  out.put_array(entries_.data(), entries_.size());
}

Postings Postings::load(ByteReader& in, uint64_t entries, int shift) {
  Postings p;
  KeyTable table = KeyTable::load(in, ~uint64_t{0});
  const auto [starts, lists] = in.get_array<uint64_t>();
  const auto [items, count] = in.get_array<uint32_t>();
  expect(lists > 0 && starts[0] == 0 && starts[lists - 1] == count);
  table.each([&](uint64_t, uint32_t list) { expect(uint64_t{list} + 1 < lists); });
  // Millions of entries: checked over the cores.
  run_ranges(count, ranges_for(count, 1 << 20), [&](size_t, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) expect((items[k] >> shift) < entries);
  });
  for (size_t k = 1; k < lists; ++k) expect(starts[k - 1] <= starts[k]);
  p.table_ = std::move(table);
  p.starts_ = Array<uint64_t>::view(starts, lists);
  p.entries_ = Array<uint32_t>::view(items, count);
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

}  // namespace

template <typename Keys, typename Most>
Postings Postings::build(size_t items, size_t ranges, bool counted, const Keys& keys, const Most& most) {
  // Each range numbers its keys in a table of its own and notes, item by item, the
  // numbers of the keys each item holds (with their counts). The lists are then laid out
  // range after range, and each range writes its entries from its own place onwards from
  // those notes: every list comes out in item order, and no item is looked at twice.
  struct Local {
    GramTable table;              // key -> local number
    std::vector<uint32_t> ids;    // per item of the range and key it holds: local number
    std::vector<uint8_t> counts;  // the same: occurrences (counted only)
    std::vector<size_t> ends;     // per item of the range: where its keys end in ids
    std::vector<uint64_t> place;  // per local number: where its next entry goes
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
      keys(i, [&](uint64_t key) {
        bool added = false;
        GramTable::Slot& slot = l.table.at(key, added);
        if (slot.seen != item) {
          slot.seen = item;
          slot.note = static_cast<uint32_t>(l.ids.size() - first);
          ++slot.total;
          l.ids.push_back(slot.id);
          if (counted) l.counts.push_back(1);
        } else if (counted && l.counts[first + slot.note] != 0xFF) {
          ++l.counts[first + slot.note];
        }
      });
      l.ends.push_back(l.ids.size());
    }
  });
  Postings out;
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
  out.starts_.resize(totals.size() + 1);
  uint64_t at = 0;
  for (size_t k = 0; k < totals.size(); ++k) {
    out.starts_[k] = at;
    at += totals[k];
  }
  out.starts_[totals.size()] = at;
  out.entries_.resize_for_overwrite(at);
  run_ranges(items, ranges, [&](size_t r, size_t begin, size_t end) {
    Local& l = local[r];
    for (size_t id = 0; id < l.place.size(); ++id) l.place[id] += out.starts_[lists[r][id]];
    uint32_t* const entries = out.entries_.data();
    size_t k = 0;
    for (size_t i = begin; i < end; ++i)
      for (const size_t stop = l.ends[i - begin]; k < stop; ++k) {
        const uint32_t id = l.ids[k];
        entries[l.place[id]++] = counted ? static_cast<uint32_t>(i) << 8 | l.counts[k] : static_cast<uint32_t>(i);
      }
    l = Local();
  });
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

}  // namespace

namespace {

std::vector<const WikiChunk*> pointers_to(const ChunkList& chunks) {
  std::vector<const WikiChunk*> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(&c);
  return out;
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
  for (size_t i = 0; i < n; ++i) {
    const WikiChunk& c = *chunks[i];
    const bool same_page = i > 0 && !pages_.empty() && pages_.back().file == c.file && pages_.back().doc_type == c.doc_type &&
                           pages_.back().raw_file == c.raw_file && pages_.back().raw == c.raw;
    if (!same_page) pages_.push_back(Page{c.file, c.doc_type, c.raw_file, c.raw});
    runs_.push_back(static_cast<uint32_t>(pages_.size() - 1));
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

  // The texts: each range lower-cases its chunks into buffers of its own (offsets within
  // them first), which are then copied one after the other into the segment's arenas.
  const size_t ranges = ranges_for(n, 2048);
  struct Texts {
    std::string low, original;
  };
  std::vector<Texts> texts(ranges);
  lengths_.resize(n);
  low_starts_.resize(n + 1);
  original_starts_.assign(n, kSameAsLow);
  original_sizes_.assign(n, 0);
  run_ranges(n, ranges, [&](size_t r, size_t begin, size_t end) {
    Texts& t = texts[r];
    size_t bytes = 0;
    for (size_t i = begin; i < end; ++i) bytes += chunks[i]->text.size() + 1;
    t.low.reserve(bytes);
    t.original.reserve(bytes);
    for (size_t i = begin; i < end; ++i) {
      const std::string& text = chunks[i]->text;
      const size_t at = t.low.size();
      low_starts_[i] = at;
      append_lower(t.low, text);
      const std::string_view low(t.low.data() + at, t.low.size() - at);
      lengths_[i] = static_cast<uint32_t>(core::cp_length(low));
      if (low != text) {
        original_starts_[i] = t.original.size();
        original_sizes_[i] = static_cast<uint32_t>(text.size());
        t.original += text;
      }
      t.low.push_back('\0');
    }
  });
  std::vector<uint64_t> low_at(ranges + 1, 0), original_at(ranges + 1, 0);
  for (size_t r = 0; r < ranges; ++r) {
    low_at[r + 1] = low_at[r] + texts[r].low.size();
    original_at[r + 1] = original_at[r] + texts[r].original.size();
  }
  low_.resize_for_overwrite(low_at[ranges]);
  original_.resize_for_overwrite(original_at[ranges]);
  low_starts_[n] = low_at[ranges];
  run_ranges(n, ranges, [&](size_t r, size_t begin, size_t end) {
    Texts& t = texts[r];
    std::memcpy(low_.data() + low_at[r], t.low.data(), t.low.size());
    std::memcpy(original_.data() + original_at[r], t.original.data(), t.original.size());
    for (size_t i = begin; i < end; ++i) {
      low_starts_[i] += low_at[r];
      if (original_starts_[i] != kSameAsLow) original_starts_[i] += original_at[r];
    }
    t = Texts();
  });

  // Each code point and each adjacent pair, at every position.
  auto keys_of = [](std::string_view text, const auto& emit) {
    char32_t prev = 0;
    bool first = true;
    each_cp(text, [&](char32_t c) {
      emit(kSingleKey | c);
      if (!first) emit(pair_key(prev, c));
      prev = c;
      first = false;
    });
  };
  grams_ = Postings::build(
      n, ranges, true, [&](size_t i, const auto& emit) { keys_of(low(static_cast<uint32_t>(i)), emit); },
      [&](size_t i) { return 2 * size_t{lengths_[i]}; });
  low_titles_.reserve(titles_.size());
  for (const auto& t : titles_) low_titles_.push_back(lower_text(t));
  title_grams_ = Postings::build(
      titles_.size(), ranges_for(titles_.size(), 4096), false,
      [&](size_t t, const auto& emit) { keys_of(low_titles_[t], emit); },
      [&](size_t t) { return 2 * low_titles_[t].size(); });
}

void Segment::save(ByteWriter& out) const {
  out.put<uint64_t>(pages_.size());
  for (const Page& p : pages_) {
    out.put_string(p.file);
    out.put<uint8_t>(p.doc_type.has_value());
    out.put_string(p.doc_type.value_or(""));
    out.put_string(p.raw_file);
    out.put<uint8_t>(p.raw);
  }
  for (const auto* strings : {&titles_, &low_titles_, &kinds_}) {
    out.put<uint64_t>(strings->size());
    for (const auto& t : *strings) out.put_string(t);
  }
  out.put_array(runs_.data(), runs_.size());
  out.put_array(title_numbers_.data(), title_numbers_.size());
  out.put_array(kind_numbers_.data(), kind_numbers_.size());
  out.put_array(low_.data(), low_.size());
  out.put_array(low_starts_.data(), low_starts_.size());
  out.put_array(original_.data(), original_.size());
  out.put_array(original_starts_.data(), original_starts_.size());
  out.put_array(original_sizes_.data(), original_sizes_.size());
  out.put_array(lengths_.data(), lengths_.size());
  grams_.save(out);
  title_grams_.save(out);
}

namespace {

template <typename T>
Array<T> view_of(ByteReader& in) {
  const auto [data, size] = in.get_array<T>();
  return Array<T>::view(data, size);
}

}  // namespace

std::shared_ptr<const Segment> Segment::load(ByteReader& in, std::shared_ptr<const void> backing) {
  std::shared_ptr<Segment> seg(new Segment());
  Segment& s = *seg;
  s.backing_ = std::move(backing);
  const uint64_t pages = in.get<uint64_t>();
  expect(pages < kMaxChunks);
  for (uint64_t k = 0; k < pages; ++k) {
    Page p;
    p.file = in.get_string();
    const bool typed = in.get<uint8_t>();
    std::string doc_type = in.get_string();
    if (typed) p.doc_type = std::move(doc_type);
    p.raw_file = in.get_string();
    p.raw = in.get<uint8_t>();
    s.pages_.push_back(std::move(p));
  }
  for (auto* strings : {&s.titles_, &s.low_titles_, &s.kinds_}) {
    const uint64_t count = in.get<uint64_t>();
    expect(count < kMaxChunks);
    for (uint64_t k = 0; k < count; ++k) strings->push_back(in.get_string());
  }
  expect(s.titles_.size() == s.low_titles_.size());
  s.runs_ = view_of<uint32_t>(in);
  s.title_numbers_ = view_of<uint32_t>(in);
  s.kind_numbers_ = view_of<uint16_t>(in);
  s.low_ = view_of<char>(in);
  s.low_starts_ = view_of<uint64_t>(in);
  s.original_ = view_of<char>(in);
  s.original_starts_ = view_of<uint64_t>(in);
  s.original_sizes_ = view_of<uint32_t>(in);
  s.lengths_ = view_of<uint32_t>(in);
  const size_t n = s.runs_.size();
  expect(n < kMaxChunks);
  expect(s.title_numbers_.size() == n && s.kind_numbers_.size() == n && s.low_starts_.size() == n + 1 &&
         s.original_starts_.size() == n && s.original_sizes_.size() == n && s.lengths_.size() == n);
  expect(s.low_starts_.front() == 0 && s.low_starts_.back() == s.low_.size());
  for (size_t c = 0; c < n; ++c) {
    expect(s.runs_[c] < s.pages_.size() && s.title_numbers_[c] < s.titles_.size() && s.kind_numbers_[c] < s.kinds_.size());
    // Each text is followed by its NUL, which ends every substring search.
    expect(s.low_starts_[c] < s.low_starts_[c + 1] && s.low_[s.low_starts_[c + 1] - 1] == '\0');
    expect(s.original_starts_[c] == kSameAsLow ||
           (s.original_starts_[c] <= s.original_.size() && s.original_sizes_[c] <= s.original_.size() - s.original_starts_[c]));
  }
  s.grams_ = Postings::load(in, n, 8);
  s.title_grams_ = Postings::load(in, s.titles_.size(), 0);
  return seg;
}

std::string_view Segment::low(uint32_t c) const {
  return {low_.data() + low_starts_[c], static_cast<size_t>(low_starts_[c + 1] - low_starts_[c] - 1)};
}

std::string Segment::text(uint32_t c) const {
  if (original_starts_[c] == kSameAsLow) return std::string(low(c));
  return std::string(original_.data() + original_starts_[c], original_sizes_[c]);
}

WikiChunk Segment::chunk(uint32_t c) const {
  const Page& p = pages_[runs_[c]];
  WikiChunk out;
  out.file = p.file;
  out.title = title(c);
  out.kind = kind(c);
  out.doc_type = p.doc_type;
  out.text = text(c);
  out.raw = p.raw;
  out.raw_file = p.raw_file;
  return out;
}

size_t Segment::bytes() const {
  size_t b = low_.owned_bytes() + original_.owned_bytes() + grams_.bytes() + title_grams_.bytes();
  b += runs_.owned_bytes() + title_numbers_.owned_bytes() + lengths_.owned_bytes() + original_sizes_.owned_bytes();
  b += low_starts_.owned_bytes() + original_starts_.owned_bytes() + kind_numbers_.owned_bytes();
  for (const auto& t : titles_) b += 2 * (sizeof t + t.capacity());
  for (const auto& p : pages_) b += sizeof p + p.file.capacity() + p.raw_file.capacity();
  return b;
}

uint32_t Segment::count_in(const std::string& token, uint32_t c) const {
  // memmem rather than string_view::find: the latter looks for the first byte and compares
  // from there, and in CJK text the lead byte of a token's first character starts almost
  // every third byte. The NUL after the text is never part of a token.
  const std::string_view text = low(c);
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  uint32_t f = 0;
  while (static_cast<size_t>(end - at) >= token.size()) {
    const void* m = ::memmem(at, static_cast<size_t>(end - at), token.data(), token.size());
    if (!m) break;
    ++f;
    at = static_cast<const char*>(m) + token.size();
  }
  return f;
}

namespace {

// 0 for "no class", 1 ASCII digits, 2 ASCII letters: a token is a whole word where the
// character before it is not of its first character's class and the one after it not of
// its last one's (the classes of tok_in). A byte of a multi-byte character has no class.
int byte_class(unsigned char b) {
  if (b >= '0' && b <= '9') return 1;
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return 2;
  return 0;
}

}  // namespace

uint32_t Segment::count_and_whole(const std::string& token, uint32_t c, bool* whole) const {
  // Every match is looked at (they may overlap); those starting past the last counted one
  // are the non-overlapping count.
  const int first = byte_class(static_cast<unsigned char>(token.front()));
  const int last = byte_class(static_cast<unsigned char>(token.back()));
  const std::string_view text = low(c);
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
      const bool open = !first || m == begin || byte_class(static_cast<unsigned char>(m[-1])) != first;
      const char* after = m + token.size();
      *whole = open && (!last || after == end || byte_class(static_cast<unsigned char>(*after)) != last);
    }
    at = *whole ? free_from : m + 1;
  }
  return f;
}

bool Segment::whole_in(const std::string& token, uint32_t c) const {
  const int first = byte_class(static_cast<unsigned char>(token.front()));
  const int last = byte_class(static_cast<unsigned char>(token.back()));
  const std::string_view text = low(c);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; static_cast<size_t>(end - at) >= token.size();) {
    const auto* m = static_cast<const char*>(::memmem(at, static_cast<size_t>(end - at), token.data(), token.size()));
    if (!m) break;
    const bool open = !first || m == begin || byte_class(static_cast<unsigned char>(m[-1])) != first;
    const char* after = m + token.size();
    const bool close = !last || after == end || byte_class(static_cast<unsigned char>(*after)) != last;
    if (open && close) return true;
    at = m + 1;
  }
  return false;
}

void Segment::titles_holding(const std::string& token, std::vector<uint32_t>& out) const {
  out.clear();
  const std::u32string cps = core::to_u32(token);
  if (cps.empty()) {
    for (uint32_t t = 0; t < titles_.size(); ++t) out.push_back(t);
    return;
  }
  if (cps.size() <= 2) {
    // One character, or one pair: its list is exactly the titles holding it.
    const auto list = title_grams_.of(cps.size() == 1 ? kSingleKey | cps[0] : pair_key(cps[0], cps[1]));
    out.assign(list.begin(), list.end());
    return;
  }
  // Only the titles holding the token's rarest pair can hold the token.
  std::span<const uint32_t> rarest;
  for (size_t k = 1; k < cps.size(); ++k) {
    const auto list = title_grams_.of(pair_key(cps[k - 1], cps[k]));
    if (list.empty()) return;
    if (k == 1 || list.size() < rarest.size()) rarest = list;
  }
  for (uint32_t t : rarest)
    if (low_titles_[t].find(token) != std::string::npos) out.push_back(t);
}

std::optional<std::span<const uint32_t>> Segment::own_list(const std::u32string& cps) const {
  if (cps.size() == 1) return grams_.of(kSingleKey | cps[0]);
  if (cps.size() == 2 && cps[0] != cps[1]) return grams_.of(pair_key(cps[0], cps[1]));
  return std::nullopt;
}

void Segment::occurrences(const std::string& token, const char* keep, std::vector<std::pair<uint32_t, uint32_t>>& out,
                          uint32_t from, uint32_t to, bool mark_inside) const {
  out.clear();
  to = std::min<uint32_t>(to, static_cast<uint32_t>(size()));
  if (from >= to) return;
  auto window = [from, to](std::span<const uint32_t> list) {
    auto lo = std::lower_bound(list.begin(), list.end(), from, [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
    auto hi = std::lower_bound(lo, list.end(), to, [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
    return list.subspan(static_cast<size_t>(lo - list.begin()), static_cast<size_t>(hi - lo));
  };
  const std::u32string cps = core::to_u32(token);
  if (cps.empty()) return;
  if (const auto list = own_list(cps)) {
    for (const uint32_t e : window(*list))
      if (keep[e >> 8]) out.emplace_back(e >> 8, count_of(token, e));
    return;
  }
  std::vector<uint64_t> keys;
  for (size_t k = 1; k < cps.size(); ++k) keys.push_back(pair_key(cps[k - 1], cps[k]));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::span<const uint32_t>> lists;
  for (uint64_t key : keys) {
    const auto list = window(grams_.of(key));
    if (list.empty()) return;
    lists.push_back(list);
  }
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // Candidates: the kept chunks of the rarest pair, narrowed by every other pair's list.
  std::vector<uint32_t> candidates;
  for (const uint32_t e : lists[0])
    if (keep[e >> 8]) candidates.push_back(e >> 8);
  for (size_t l = 1; l < lists.size() && !candidates.empty(); ++l) {
    const auto& list = lists[l];
    size_t kept = 0;
    auto from = list.begin();
    for (uint32_t c : candidates) {
      from = std::lower_bound(from, list.end(), c, [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
      if (from == list.end()) break;
      if ((*from >> 8) == c) candidates[kept++] = c;
    }
    candidates.resize(kept);
  }
  for (uint32_t c : candidates) {
    if (!mark_inside) {
      if (const uint32_t f = count_in(token, c)) out.emplace_back(c, f);
      continue;
    }
    bool whole = false;
    if (const uint32_t f = count_and_whole(token, c, &whole)) out.emplace_back(c, whole ? f : f | kInsideOnly);
  }
}

}  // namespace kb::chat
