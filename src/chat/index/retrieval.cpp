/*
 * Answers a query with ranked wiki chunks and narrows such results afterwards. search_wiki breaks
 * the query into tokens, masks out chunks the reader may not see or of another type, lets the
 * index score the rest and puts chunks of the context page ahead of them; focus_hits and
 * drop_weak_hits work on the files and scores of such hits. NamedIndex separately finds the
 * overview entries a question mentions, using tok_in, whose whole-word rule tok_pattern compiles
 * as a regex. Compiled patterns are shared between threads under PATTERN_LOCK.
 */
#include "chat/index/retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "chat/index/bm25.h"
#include "chat/index/chunk_index.h"
#include "core/paths.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/summary_page.h"

namespace kb::chat {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// 0 for "no class", 1 digits, 2 letters: the classes of the whole-word test.
int word_class(char32_t c) { return is_ascii_digit(c) ? 1 : is_ascii_letter(c) ? 2 : 0; }


double setting_once(const char* name, double fallback) {
  try {
    return settings::env_float(name, fallback);
  } catch (...) {
    return fallback;
  }
}

// Read on the first call and kept, so a later change to the environment has no effect in a running
// process.
double raw_weight() {
  static const double value = setting_once("KB_RAW_WEIGHT", 0.75);
  return value;
}

double chat_relevance() {
  static const double value = setting_once("KB_CHAT_RELEVANCE", 0.35);
  return value;
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// ---- Whole-word pattern memo ---------------------------------------------------------

constexpr size_t kPatternMemo = 512;
std::mutex PATTERN_LOCK;
// Guarded by PATTERN_LOCK: most recently used first, with an index into the list.
std::list<std::pair<std::string, std::shared_ptr<const core::Regex>>> PATTERN_LRU;
// Holds list iterators, which stay valid when splice moves an entry to the front; an entry must
// leave both containers together.
std::unordered_map<std::string, decltype(PATTERN_LRU)::iterator> PATTERN_INDEX;

// Guards each end by the class of its own character: "c3" becomes (?<![A-Za-z])c3(?![0-9]), so it
// is found in "5c3x" but not in "abc3" or "c34".
std::string pattern_text(const std::string& token) {
  const std::u32string u = core::to_u32(token);
  std::string out;
  if (!u.empty()) {
    const int first = word_class(u.front());
    if (first == 1) out += "(?<![0-9])";
    if (first == 2) out += "(?<![A-Za-z])";
  }
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b)) out += '\\';
    out += c;
  }
  if (!u.empty()) {
    const int last = word_class(u.back());
    if (last == 1) out += "(?![0-9])";
    if (last == 2) out += "(?![A-Za-z])";
  }
  return out;
}

}  // namespace

// ---- Public --------------------------------------------------------------------------

json WikiChunk::to_json() const {
  // Optional fields are tested for presence, not value, so a score of 0.0 is still written.
  json j = json::object();
  j["file"] = file;
  j["title"] = title;
  j["kind"] = kind;
  if (doc_type) j["doc_type"] = *doc_type;
  j["text"] = text;
  if (raw) {
    j["raw"] = true;
    j["raw_file"] = raw_file;
  }
  if (score) j["_score"] = *score;
  if (pinned) j["_pinned"] = true;
  if (ref) j["_ref"] = *ref;
  if (ref_score) j["_ref_score"] = *ref_score;
  return j;
}

// Yields lowercase ASCII runs, single ideographs, and the pair formed by each single-character
// token and the next one. Longer tokens between them do not break a pair: "搜尋 wiki 頁" gives 搜, 尋,
// wiki, 頁, 搜尋 and 尋頁.
std::set<std::string> tokenize(std::string_view text) {
  const std::u32string u = core::to_u32(core::lower(text));
  std::vector<std::string> tokens;
  for (size_t i = 0; i < u.size();) {
    const char32_t c = u[i];
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c)) {
      size_t j = i;
      std::string run;
      while (j < u.size() && ((u[j] >= 'a' && u[j] <= 'z') || is_ascii_digit(u[j]))) run += static_cast<char>(u[j++]);
      tokens.push_back(std::move(run));
      i = j;
    } else if (is_cjk(c)) {
      std::string one;
      core::append_utf8(one, c);
      tokens.push_back(std::move(one));
      ++i;
    } else {
      ++i;
    }
  }
  std::set<std::string> out(tokens.begin(), tokens.end());
  const std::string* prev = nullptr;
  for (const auto& t : tokens) {
    if (core::cp_length(t) != 1) continue;
    if (prev) out.insert(*prev + t);
    prev = &t;
  }
  return out;
}

ChunkList filter_chunks(const ChunkList& chunks, const fs::path& wiki_dir, const wiki::Reader* reader) {
  return http::filter_chunks(*wiki::decision_of(reader, wiki_dir), chunks);
}

std::vector<WikiChunk> search_wiki(const fs::path& wiki_dir, std::string_view query, size_t limit,
                                   std::string_view context_title, size_t page_cap, std::string_view doc_type,
                                   const wiki::Reader* reader) {
  const std::set<std::string> tokens = tokenize(query);
  // Without tokens nothing is pinned either, even with a context title.
  if (tokens.empty()) return {};
  const auto index = cached_index(wiki_dir);
  const size_t ids = index->size();

  // Which chunks take part: the reader's decisions first, then the type filter, each
  // decided once per page run.
  const auto decision = wiki::decision_of(reader, wiki_dir);
  const bool typed = !core::trim(doc_type).empty();
  // When true, keep stays empty and must not be indexed.
  const bool every_chunk = decision->reads_all() && !typed;
  std::vector<char> keep;
  if (!every_chunk) {
    // Starting from the live chunks keeps the others out, whatever is decided for their run.
    keep = index->live();
    std::vector<char> run_keep(index->run_count(), 1);
    const auto labels = typed ? doctypes::doc_type_label_map() : decltype(doctypes::doc_type_label_map()){};
    const std::string want = typed ? doctypes::doctype_id(doc_type, labels) : std::string();
    std::unordered_map<std::string_view, bool> same, readable;  // views into the index's page tables
    // Counts runs across all segments, while r restarts in each; run_keep is read back below with
    // the index-wide number from run_of().
    size_t run = 0;
    for (const auto& seg : index->segments())
      for (uint32_t r = 0; r < seg->run_count(); ++r, ++run) {
        if (!decision->reads_all()) {
          // One decision per file, however many runs its chunks make.
          auto it = readable.find(seg->run_file(r));
          if (it == readable.end()) it = readable.emplace(seg->run_file(r), decision->can_read(seg->run_file(r))).first;
          if (!it->second) {
            run_keep[run] = 0;
            continue;
          }
        }
        if (!typed) continue;
        const auto dt = seg->run_doc_type(r);
        auto it = same.find(dt.value_or(std::string_view()));
        if (it == same.end())
          it = same.emplace(dt.value_or(std::string_view()), dt && doctypes::doctype_id(*dt, labels) == want).first;
        run_keep[run] = it->second;
      }
    for (size_t id = 0; id < ids; ++id)
      if (keep[id]) keep[id] = run_keep[index->run_of(static_cast<uint32_t>(id))];
  }

  const ScoreParams params{raw_weight(), std::string(context_title)};
  std::vector<std::pair<size_t, double>> ranked =
      every_chunk ? index->score_live(tokens, params, limit) : index->score(tokens, keep, params, limit);
  if (ranked.empty() && context_title.empty()) return {};

  std::vector<WikiChunk> results;
  for (size_t r = 0; r < ranked.size() && results.size() < limit; ++r) {
    WikiChunk c = index->chunk(static_cast<uint32_t>(ranked[r].first));
    c.score = round4(ranked[r].second);
    results.push_back(std::move(c));
  }
  if (context_title.empty()) return results;

  // A page and kind already among the results is not pinned again. Pins are not added to the set,
  // so several chunks of one kind can be pinned, up to page_cap.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : results) seen.emplace(c.file, c.kind);
  std::vector<WikiChunk> pinned;
  for (const uint32_t id : index->titled(std::string(context_title))) {
    if (pinned.size() >= page_cap) break;
    const auto ref = index->at(id);
    if (!every_chunk && !keep[id]) continue;
    if (seen.count({std::string(ref.segment->file(ref.chunk)), std::string(ref.segment->kind(ref.chunk))})) continue;
    WikiChunk c = ref.segment->chunk(ref.chunk);
    // Zero stands for a hit that was not scored; drop_weak_hits judges it by title instead.
    c.score = 0.0;
    pinned.push_back(std::move(c));
  }
  // Pins go first and come on top of limit: up to page_cap + limit chunks in all.
  pinned.insert(pinned.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  return pinned;
}

std::shared_ptr<const core::Regex> tok_pattern(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(PATTERN_LOCK);
    auto it = PATTERN_INDEX.find(token);
    if (it != PATTERN_INDEX.end()) {
      PATTERN_LRU.splice(PATTERN_LRU.begin(), PATTERN_LRU, it->second);
      return it->second->second;
    }
  }
  // Compiled outside the lock so a slow pattern does not hold up other threads. Two threads may
  // compile the same token; the second look-up makes the later one return the stored pattern.
  auto compiled = std::make_shared<const core::Regex>(pattern_text(token));
  std::lock_guard<std::mutex> lock(PATTERN_LOCK);
  auto it = PATTERN_INDEX.find(token);
  if (it != PATTERN_INDEX.end()) return it->second->second;
  PATTERN_LRU.emplace_front(token, compiled);
  PATTERN_INDEX[token] = PATTERN_LRU.begin();
  while (PATTERN_LRU.size() > kPatternMemo) {
    // The index entry goes first because its key is read from the list entry popped next. Callers
    // still holding an evicted pattern keep it alive through their shared_ptr.
    PATTERN_INDEX.erase(PATTERN_LRU.back().first);
    PATTERN_LRU.pop_back();
  }
  return compiled;
}

// Compares bytes exactly, so case must already agree. An occurrence inside a word is passed over
// and the search goes on: "ai" in "mail ai" fails at 1 and holds at 5. "rev4" is found in "rev4b"
// but not in "rev45".
bool tok_in(std::string_view token, std::string_view text) {
  if (token.empty()) return false;
  const std::u32string tok = core::to_u32(token);
  const int first = word_class(tok.front());
  const int last = word_class(tok.back());
  // A byte below 0x80 is a whole ASCII character; any other neighbour is of no class.
  auto class_at = [&](size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    return b < 0x80 ? word_class(static_cast<char32_t>(b)) : 0;
  };
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (first && at > 0 && class_at(at - 1) == first) continue;
    const size_t end = at + token.size();
    if (last && end < text.size() && class_at(end) == last) continue;
    return true;
  }
  return false;
}

json overview_to_json(const Overview& overview) {
  json j = json::object();
  for (const auto& [type, items] : overview) {
    json list = json::array();
    for (const auto& item : items) list.push_back(json{{"title", item.title}, {"file", item.file}});
    j[type] = std::move(list);
  }
  return j;
}

NamedIndex::NamedIndex(const Overview& overview) {
  static const core::Regex ascii_run("[A-Za-z0-9]{2,}");
  for (const auto& [type, items] : overview) {
    // keys_ mirrors the overview position by position; an unusable title still takes its slot,
    // since named() pairs them by index.
    auto& keys = keys_.emplace_back();
    for (const auto& item : items) {
      Key& key = keys.emplace_back();
      // Removing the type names leaves what tells entries apart: with a type "report", "Atlas 2024
      // report" is reduced to "Atlas 2024".
      std::string core_title = item.title;
      for (const auto& [name, unused] : overview)
        if (!name.empty()) core_title = core::replace_all(core_title, name, "");
      core_title = core::trim(core_title);
      if (core_title.empty()) continue;
      key.usable = true;
      // A remainder under four characters can be matched by its ASCII tokens alone, so one of
      // three ideographs is never matched.
      if (core::cp_length(core_title) >= 4) key.whole = core::lower(core_title);
      for (const auto& m : ascii_run.find_all(core_title)) key.tokens.push_back(core::ascii_lower(m.str()));
      // One or two tokens must all be found; from three on, one may be missing: 3 need 2, 4 need
      // 3.
      key.need = key.tokens.size() <= 2 ? key.tokens.size() : key.tokens.size() - 1;
    }
  }
}

// The overview must be the one the index was built from: the size checks prevent reading past the
// end, not pairing keys with the wrong items.
std::vector<OverviewItem> NamedIndex::named(std::string_view question, const Overview& overview) const {
  const std::string q = core::lower(question);
  std::vector<OverviewItem> named;
  for (size_t t = 0; t < overview.size() && t < keys_.size(); ++t) {
    const auto& items = overview[t].second;
    for (size_t i = 0; i < items.size() && i < keys_[t].size(); ++i) {
      const Key& key = keys_[t][i];
      if (!key.usable) continue;
      bool hit = !key.whole.empty() && core::contains(q, key.whole);
      if (!hit && !key.tokens.empty()) {
        size_t found = 0;
        for (const auto& token : key.tokens)
          if (tok_in(token, q)) ++found;
        hit = found >= key.need;
      }
      if (hit) named.push_back(items[i]);
    }
  }
  return named;
}

std::vector<OverviewItem> named_entries(std::string_view question, const Overview& overview) {
  return NamedIndex(overview).named(question, overview);
}

std::vector<WikiChunk> focus_hits(const std::vector<WikiChunk>& hits, const OverviewItem& focus) {
  if (focus.file.empty()) return hits;
  std::vector<WikiChunk> kept;
  for (const auto& h : hits)
    if (h.file == focus.file) kept.push_back(h);
  // A focus that no hit belongs to leaves the hits as they were instead of emptying them.
  return kept.empty() ? hits : kept;
}

// Weighs pages rather than single hits: with the default 0.35 and a top score of 2.0 the cutoff is
// 0.7, so a page whose best is 0.8 keeps its 0.1 hit too, while one whose best is 0.6 loses all
// its scored hits.
std::vector<WikiChunk> drop_weak_hits(const std::vector<WikiChunk>& hits, std::string_view context_title) {
  // Raw chunks filed under no_owner() have no file, so they are grouped by title.
  auto key_of = [](const WikiChunk& h) { return !h.file.empty() ? h.file : h.title; };
  std::unordered_map<std::string, double> best;
  double top = 0.0;
  for (const auto& h : hits) {
    const double s = h.score.value_or(0.0);
    if (s <= 0) continue;
    double& b = best[key_of(h)];
    b = std::max(b, s);
    top = std::max(top, s);
  }
  // Without a positive score there is nothing to measure against, so all hits stay.
  if (best.empty()) return hits;
  const double cutoff = top * chat_relevance();
  std::vector<WikiChunk> kept;
  for (const auto& h : hits) {
    const double s = h.score.value_or(0.0);
    if (s > 0) {
      if (best[key_of(h)] >= cutoff) kept.push_back(h);
    } else if (!context_title.empty() && h.title == context_title) {
      kept.push_back(h);
    }
  }
  return kept;
}

}  // namespace kb::chat
