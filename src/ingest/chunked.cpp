/*
 * Turns a long document into one extraction record: split_into_chunks cuts the text,
 * extract_chunked sends the chunks to the model in order, gathers the answers in shared lists and
 * merges them field by field. summarize_chapters makes a separate pass over the ### headings with
 * a call per chapter. Both passes go through with_backend_wait, which decides between waiting,
 * retrying and giving up, and both reuse finished results through the optional cache in ChunkRun.
 * refuse_too_many_chunks works from a length alone, so it needs neither the text nor a model call.
 */
#include "ingest/chunked.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>

#include "core/regex.h"
#include "ingest/chunk_cache.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/store.h"
#include "settings/config.h"

namespace kb::ingest {

namespace {

// kMultiline lets ^ match at the start of a line, so page headings are found throughout the text
// and not just at its beginning.
const core::Regex& page_marker() {
  static const core::Regex re(R"(^## 第 [0-9]+ 頁)", core::Regex::kMultiline);
  return re;
}

// \s also matches line feeds, so a run of several blank lines counts as one separator.
const core::Regex& blank_lines() {
  static const core::Regex re(R"(\n\s*\n)");
  return re;
}

// Cuts before each page heading, so a heading stays with the text of its page; without headings
// the blank lines cut instead. Text ahead of the first heading becomes a piece of its own, which
// is empty when the body opens with a heading; split_into_chunks drops empty pieces.
std::vector<std::string> cut_pieces(const std::string& body) {
  const auto marks = page_marker().find_all(body);
  if (marks.empty()) return blank_lines().split(body);
  std::vector<std::string> pieces;
  size_t from = 0;
  for (const auto& m : marks) {
    pieces.push_back(body.substr(from, m.start() - from));
    from = m.start();
  }
  pieces.push_back(body.substr(from));
  return pieces;
}

std::string text_of(const json& v) { return core::trim(doctypes::value_text(v)); }

// The trimmed text of a string value; other values give "".
std::string str_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// Numbers, booleans and objects count as filled, so 0, false and {} are kept as attribute values,
// while blank text and [] are not.
bool empty_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return core::trim(v.get<std::string>()).empty();
  if (v.is_array()) return v.empty();
  return false;
}

// A missing or non-array field adds nothing. The items are copied unchecked; the merge functions
// drop the unusable ones later.
void append_items(json& into, const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const auto& item : *it) into.push_back(item);
}

std::string chapter_prompt(bool en) {
  if (en)
    return "You are a knowledge-base editor. From the raw text of one chapter of a document, write the summary of "
           "that chapter in 4 to 8 sentences. Every concrete figure, model number, date, amount, clause number and "
           "formula the chapter states must appear in the summary. Do not write empty filler sentences that only "
           "say what the chapter introduces: a reader must learn from the summary alone what the chapter covers "
           "and which figures it states. Output only the summary text, without a preamble, without a bullet list "
           "and without repeating the heading. Write in English.";
  return "你是知識庫編輯。請根據一份文件中某一章的原始內容,寫出這一章的摘要,4 到 8 句。"
         "章節裡出現的每一個具體數字、型號、日期、金額、條號與公式都要寫進摘要;"
         "不要寫「本章介紹了……」這種沒有內容的空話,讀者只看摘要就要知道這一章講了什麼、列出了哪些數字。"
         "只輸出摘要文字,不要開場白、不要條列、不要重複章節標題。保持原文的語言。";
}

// Runs `attempt`. With run.wait_backend, an attempt that throws waits for the backend and
// runs once more, and a second failure (or a backend that stays away) raises BackendDown.
// A refusal (CallRefused) while the backend is up is raised as it is, without waiting, and
// so is a refusal of the client (ClientRefused). With run.wait_for_room, a call broken off
// by other work on a shared cache (ContextContention) waits for that work and is made
// again, never counting as a failure; one that keeps breaking off counts as too large.
template <class F>
auto with_backend_wait(const ChunkRun& run, const LogSink& log, const std::string& what, F attempt)
    -> decltype(attempt()) {
  // The round counter starts again with each patient() call, so waiting for other work on the
  // cache does not use up the one retry allowed after an outage.
  auto patient = [&]() -> decltype(attempt()) {
    for (int round = 1;; ++round) {
      try {
        return attempt();
      } catch (const ContextContention& e) {
        if (!run.wait_for_room) throw;
        if (round >= CONTENTION_ROUNDS) throw CallRefused(e.what(), true);
        log("  [wait] " + what + "被其他工作擠出共用的上下文,等它們結束後重試:" + core::one_line(e.what()));
        run.wait_for_room();
      }
    }
  };
  try {
    return patient();
  } catch (const ClientRefused&) {
    // Must stay ahead of the general handler: handlers are tried in order, and that one would wait
    // for the backend and call again.
    throw;
  } catch (const std::exception& e) {
    // Without a backend_up check the backend is taken to be up, and the refusal is final. When the
    // check says it is down, the refusal is treated like an outage and goes on to the wait below.
    if (dynamic_cast<const CallRefused*>(&e) && (!run.backend_up || run.backend_up())) throw;
    if (!run.wait_backend) throw;
    log("  [wait] " + what + "呼叫失敗,等待後端恢復後重試:" + core::one_line(e.what()));
    if (!run.wait_backend()) throw BackendDown(what + "呼叫失敗,後端沒有恢復:" + core::one_line(e.what()));
  }
  try {
    return patient();
  } catch (const CallRefused&) {
    // On the second run a refusal passes through without asking backend_up, so the caller can
    // still split or skip the piece instead of ending the build as an outage.
    throw;
  } catch (const ClientRefused&) {
    throw;
  } catch (const std::exception& e) {
    // Both callers let BackendDown through, so it ends their pass; results finished before it have
    // already been put in the cache, if there is one.
    throw BackendDown(what + "呼叫重試後仍失敗:" + core::one_line(e.what()));
  }
}

// The text cut in two near its middle: at the empty line closest to it, else the line
// end, else the middle character; a cut further than a quarter of the text from the
// middle is not taken, so both halves stay near half the size.
std::pair<std::string, std::string> halves(const std::string& text) {
  // Worked in code points, so a cut cannot land inside a multi-byte character.
  const std::u32string cps = core::to_u32(text);
  const size_t mid = cps.size() / 2;
  size_t cut = std::u32string::npos;
  // Line ends are tried when no empty line qualified, even if one lies closer. With 1000
  // characters the middle is 500 and a cut may be 250 away: an empty line at 300 wins over a line
  // end at 499.
  for (const std::u32string_view sep : {std::u32string_view(U"\n\n"), std::u32string_view(U"\n")}) {
    const size_t before = cps.rfind(sep, mid);
    const size_t after = cps.find(sep, mid);
    auto dist = [mid](size_t at) { return at > mid ? at - mid : mid - at; };
    for (size_t at : {before, after}) {
      // A separator at the very start or end is passed over, since it would leave one half empty.
      if (at == std::u32string::npos || at == 0 || at + sep.size() >= cps.size()) continue;
      if (dist(at) > cps.size() / 4) continue;
      if (cut == std::u32string::npos || dist(at) < dist(cut)) cut = at;
    }
    if (cut != std::u32string::npos) break;
  }
  if (cut == std::u32string::npos) cut = mid;
  // The separator stays at the front of the second half, where the trim removes it.
  return {core::trim(core::to_utf8(std::u32string_view(cps).substr(0, cut))),
          core::trim(core::to_utf8(std::u32string_view(cps).substr(cut)))};
}

std::string cache_key(const std::string& system, const std::optional<std::string>& effort, const std::string& user,
                      int64_t max_tokens) {
  // key_of has no parameter for the effort, so it is joined to the system prompt. An unset effort
  // and an empty one give the same key. Changing this layout makes the entries of existing side
  // files miss.
  return ChunkCache::key_of(system + '\x1f' + effort.value_or(""), user, max_tokens);
}

}  // namespace

int64_t chunk_chars() {
  // Static, so the value is read on the first call and kept for the life of the process. The
  // overlap and the single-pass limit below are held the same way, which keeps split_into_chunks
  // and least_chunks_for on the same numbers when the settings change later.
  static const int64_t v = settings::current()->chunk_chars;
  return v;
}

int64_t chunk_overlap() {
  static const int64_t v = settings::current()->chunk_overlap;
  return v;
}

int64_t single_pass_under() {
  static const int64_t v = [] {
    try {
      // Caught inside the initialiser so that a bad value settles on chunk_chars(); an exception
      // leaving it would make the next call initialise the static again.
      return settings::env_int("SINGLE_PASS_UNDER", chunk_chars());
    } catch (const std::exception&) {
      return chunk_chars();
    }
  }();
  return v;
}

// The closing --- must be a whole line ended by a line feed; if none follows, the text comes back
// unchanged. Both line-end styles are accepted. Example: "---\na: 1\n---\nBody" starts at position
// 4, passes "a: 1", meets the closing line and gives "Body".
std::string _strip_frontmatter(std::string_view text) {
  size_t pos;
  if (text.starts_with("---\n"))
    pos = 4;
  else if (text.starts_with("---\r\n"))
    pos = 5;
  else
    return std::string(text);
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = text.substr(pos, eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") return std::string(text.substr(eol + 1));
    pos = eol + 1;
  }
  return std::string(text);
}

// Packs pieces into pending until the next one would not fit, then starts a new chunk. Lengths
// count code points, not bytes. Blank text gives no chunks, and a body no longer than the larger
// of size and single comes back as one chunk, without any cutting.
std::vector<std::string> split_into_chunks(std::string_view text, std::optional<int64_t> chunk_size,
                                           std::optional<int64_t> overlap_opt, std::optional<int64_t> single_pass) {
  const int64_t size = std::max<int64_t>(1, chunk_size.value_or(chunk_chars()));
  // Keeps overlap below size, so the step size - overlap in the window loop is at least 1 and the
  // loop ends. The size of at least 1 set above also keeps the upper bound of the clamp from
  // falling below 0.
  const int64_t overlap = std::clamp<int64_t>(overlap_opt.value_or(chunk_overlap()), 0, size - 1);
  const int64_t single = single_pass.value_or(single_pass_under());

  const std::string body = core::trim(_strip_frontmatter(text));
  if (body.empty()) return {};
  if (static_cast<int64_t>(core::cp_length(body)) <= std::max(size, single)) return {body};

  std::vector<std::string> chunks;
  std::string pending;
  int64_t pending_len = 0;
  for (const auto& raw : cut_pieces(body)) {
    const std::string piece = core::trim(raw);
    if (piece.empty()) continue;
    const int64_t len = static_cast<int64_t>(core::cp_length(piece));
    if (len > size) {
      // A piece longer than a chunk closes pending first, which keeps the chunks in document
      // order; it is then cut into windows that are not joined with their neighbours.
      if (!pending.empty()) chunks.push_back(pending);
      pending.clear();
      pending_len = 0;
      const std::u32string cps = core::to_u32(piece);
      // With size 1000 and overlap 100, a piece of 2500 characters is cut at 0, 900 and 1800,
      // giving windows of 1000, 1000 and 700.
      for (int64_t start = 0; start < len; start += size - overlap)
        chunks.push_back(core::to_utf8(std::u32string_view(cps).substr(start, size)));
      continue;
    }
    // The 2 is the blank line between pieces. It is counted even when pending is empty, so a piece
    // of exactly size characters also comes this way; its tail is then empty and the trim leaves
    // just the piece.
    if (pending_len + len + 2 > size) {
      std::string tail;
      if (!pending.empty()) {
        chunks.push_back(pending);
        // The new chunk opens with the end of the previous one, so a statement near the border
        // keeps some of its context. A pending no longer than overlap is not repeated, as that
        // would copy the previous chunk whole. The tail comes on top of the piece: with size 1000
        // and overlap 100, a piece of 950 can give a chunk of 1052.
        if (overlap > 0 && pending_len > overlap) tail = core::cp_slice(pending, pending_len - overlap);
      }
      pending = core::trim(tail + "\n\n" + piece);
    } else {
      pending = pending.empty() ? piece : pending + "\n\n" + piece;
    }
    // Counted afresh rather than added up, because the trim can shorten the joined text.
    pending_len = static_cast<int64_t>(core::cp_length(pending));
  }
  if (!pending.empty()) chunks.push_back(pending);
  return chunks;
}

// Merges items whose names differ in letter case alone. The first spelling and the first non-empty
// kind stay, the longest note wins, and aliases are gathered. Example: "Pump" with no kind and
// note "unit", then "PUMP" with kind "device" and note "main unit", give one entry "Pump",
// "device", "main unit". Items without a name are dropped.
json _merge_named(const json& items) {
  json out = json::array();
  std::map<std::string, size_t> index;  // lower-cased name -> position in out
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string name = str_of(item, "name");
    if (name.empty()) continue;
    const std::string key = core::lower(name);
    // emplace leaves an existing entry alone, so the position is that of the first item with this
    // name. For a new name out.size() is right because the push_back follows before anything else
    // is added.
    auto [it, fresh] = index.emplace(key, out.size());
    if (fresh) {
      json e = json::object();
      e["name"] = name;
      e["kind"] = "";
      e["note"] = "";
      e["aliases"] = json::array();
      out.push_back(std::move(e));
    }
    // Taken after the push_back, which may move the elements of out and would leave an earlier
    // reference dangling.
    json& e = out[it->second];
    const std::string kind = str_of(item, "kind");
    if (e["kind"].get<std::string>().empty() && !kind.empty()) e["kind"] = kind;
    const std::string note = str_of(item, "note");
    if (core::cp_length(note) > core::cp_length(e["note"].get<std::string>())) e["note"] = note;
    // A single alias written as a text counts as a one-item list.
    json aliases = item.value("aliases", json::array());
    if (aliases.is_string()) aliases = json::array({aliases});
    if (!aliases.is_array()) continue;
    for (const auto& a : aliases) {
      if (!a.is_string()) continue;
      const json t = core::trim(a.get<std::string>());
      if (t.get_ref<const std::string&>().empty()) continue;
      // Aliases are compared exactly, unlike names, so two that differ in letter case both stay.
      if (std::find(e["aliases"].begin(), e["aliases"].end(), t) == e["aliases"].end()) e["aliases"].push_back(t);
    }
  }
  return out;
}

namespace {
// The text items, trimmed, empty ones and repeats dropped (compared lower-cased when
// fold_case), in their first order.
json merge_texts(const json& items, bool fold_case) {
  json out = json::array();
  std::set<std::string> seen;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_string()) continue;
    std::string t = core::trim(item.get<std::string>());
    // seen holds the folded form when fold_case is set, while out gets the text as it was first
    // written.
    if (t.empty() || !seen.insert(fold_case ? core::lower(t) : t).second) continue;
    out.push_back(t);
  }
  return out;
}
}  // namespace

json _merge_related(const json& items) { return merge_texts(items, true); }

// Letter case counts here, unlike in _merge_related, so two key points that differ in nothing else
// are both kept.
json _merge_key_points(const json& items) { return merge_texts(items, false); }

// A relation needs its three parts as non-empty strings, else it is dropped. Repeats are found on
// the whole triple without regard to case, and the first spelling stays.
json _merge_relations(const json& items) {
  json out = json::array();
  std::set<std::string> seen;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string s = str_of(item, "subject"), p = str_of(item, "predicate"), o = str_of(item, "object");
    if (s.empty() || p.empty() || o.empty()) continue;
    // The three parts joined by a unit separator, which model text does not carry.
    if (!seen.insert(core::lower(s) + '\x1f' + core::lower(p) + '\x1f' + core::lower(o)).second) continue;
    json r = json::object();
    r["subject"] = s;
    r["predicate"] = p;
    r["object"] = o;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives nullopt for blank text, or when replies came but none held a usable object. Throws
// DocumentRefused when refusals left nothing to merge, and rethrows the last failure when there
// was no reply at all. BackendDown and ClientRefused from a call end the run at once; other
// failures cost one chunk, as long as some record is collected.
std::optional<json> extract_chunked(std::string_view text, const CallFn& call, const std::string& system,
                                    const CutFn& cut, int64_t max_tokens, const std::optional<std::string>& effort,
                                    const CondenseFn& condenser, const ProgressFn& progress, const LogSink& log_sink,
                                    std::string_view lang, const ChunkRun& run, ChunkTally* tally_out) {
  const LogSink log = log_or_console(log_sink);
  const auto chunks = split_into_chunks(text);
  if (chunks.empty()) return std::nullopt;
  const int n = static_cast<int>(chunks.size());
  ChunkTally unused;
  ChunkTally& tally = tally_out ? *tally_out : unused;
  // Reset at the start, so a tally the caller uses again does not add up over runs. The local
  // stand-by spares the code below a null check.
  tally = ChunkTally{n, 0, 0};
  if (n == 1)
    log("  [chunk] 文件不長,單次抽取(1 段)");
  else
    log("  [chunk] 文件切成 " + std::to_string(n) + " 段(每段約 " + std::to_string(chunk_chars()) + " 字)");

  // Filled by collect in document order, the halves of a split chunk included. The rules below
  // that keep the first value depend on this order to mean the earliest in the document.
  std::vector<std::string> titles, types, summaries;
  json attribute_maps = json::array();
  json entities = json::array(), concepts = json::array(), related = json::array(), key_points = json::array(),
       relations = json::array();
  int ok = 0;         // records collected (a split chunk may give two or more)
  int chunks_ok = 0;  // chunks that gave at least one
  std::exception_ptr last_error;

  // Takes the fields independently: a missing or wrongly typed one is skipped and the rest of the
  // record still counts. ok rises for any object, even one with none of these fields.
  auto collect = [&](const json& rec) {
    ++ok;
    if (auto t = rec.find("title"); t != rec.end())
      if (std::string s = text_of(*t); !s.empty()) titles.push_back(s);
    if (auto t = rec.find("doc_type"); t != rec.end())
      if (std::string s = text_of(*t); !s.empty()) types.push_back(s);
    if (auto a = rec.find("attributes"); a != rec.end() && a->is_object()) attribute_maps.push_back(*a);
    if (auto s = rec.find("summary"); s != rec.end())
      if (std::string t = text_of(*s); !t.empty()) summaries.push_back(t);
    append_items(entities, rec, "entities");
    append_items(concepts, rec, "concepts");
    append_items(related, rec, "related");
    append_items(key_points, rec, "key_points");
    append_items(relations, rec, "relations");
  };

  // Refusals while the backend was up: the chunks whose every piece was refused, the last
  // reason, and whether a refusal showed that no piece of any size can fit (the prompt
  // around the text alone fills the slot).
  int chunks_refused = 0;
  std::string refusal_reason;
  bool nothing_fits = false;

  // One chunk, or a piece of one that the backend found too large: `label` names it in the
  // position line and the log ("2/3", then "2/3(1/2)" and "2/3(2/2)" for its halves);
  // `whole_prompt` is the refused size of the piece it was cut from (0 for a chunk).
  // Answers whether every call it made was refused.
  std::function<bool(const std::string&, const std::string&, int64_t)> extract_part =
      [&](const std::string& body, const std::string& label, int64_t whole_prompt) -> bool {
    // The label is in the prompt and therefore in the cache key. The halves of a chunk get keys of
    // their own, and a document now cut into 4 chunks instead of 3 finds none of its old entries,
    // even where a chunk's text is the same.
    const std::string user = "(這是整份文件的第 " + label + " 段,只根據這一段內容抽取,看不到的不要臆測)\n\n" + body;
    std::optional<json> obj;
    const std::string key = run.cache ? cache_key(system, effort, user, max_tokens) : "";
    std::optional<json> hit = run.cache ? run.cache->get(key) : std::nullopt;
    // Tests whether an entry exists, not what it holds. A cached null is an earlier reply without
    // a usable object: it is counted as no_json below and not asked for again.
    if (hit) {
      ++tally.cached;
      if (hit->is_object()) obj = std::move(*hit);
    } else {
      try {
        obj = with_backend_wait(run, log, "第 " + label + " 段", [&] {
          return call_with_retry(call, system, user, max_tokens, effort, cut, RetryTake::kAnyObject);
        });
      } catch (const BackendDown&) {
        // This and ClientRefused concern the whole run, so they leave before the handlers below,
        // which give up a single chunk.
        throw;
      } catch (const ClientRefused&) {
        throw;
      } catch (const CallRefused& e) {
        last_error = std::current_exception();
        const std::string why = core::one_line(e.what());
        refusal_reason = why;
        // Halving the text took off about half of its tokens: what stayed is the prompt
        // around it, and when that alone is over the context no piece can fit (unless one
        // already did).
        if (ok == 0 && whole_prompt > 0 && e.prompt_tokens() > 0 && e.context() > 0 &&
            2 * e.prompt_tokens() - whole_prompt >= e.context()) {
          // Example: a chunk refused at 10000 tokens whose half is refused at 9000 leaves 2 * 9000
          // - 10000 = 8000 for the prompt around the text, so with a context of 8000 or less the
          // splitting stops.
          nothing_fits = true;
        }
        // The length floor ends the recursion: halves cuts within a quarter of the middle, so a
        // part has at most about three quarters of the text, and sooner or later it is too short
        // to split.
        if (!nothing_fits && e.context_exceeded() && core::cp_length(body) >= 2 * MIN_SPLIT_CHARS) {
          log("  [chunk] 第 " + label + " 段超出模型的上下文,切成兩半再試:" + why);
          const auto [first, second] = halves(body);
          const bool a = extract_part(first, label + "(1/2)", e.prompt_tokens());
          // The second half would carry the same surrounding prompt, so it is not sent.
          if (nothing_fits) return a;
          const bool b = extract_part(second, label + "(2/2)", e.prompt_tokens());
          // The chunk counts as refused when both halves were. The calls are made before the &&,
          // so the second half is not lost when the first gave a record.
          return a && b;
        }
        log("  [warn] 第 " + label + " 段被後端拒絕,略過:" + why);
        tally.skipped.push_back("第 " + label + " 段被後端拒絕,已略過(" + core::cp_prefix(why, 200) + ")");
        return true;
      } catch (const std::exception& e) {
        last_error = std::current_exception();
        log("  [chunk] 第 " + label + " 段呼叫失敗,略過:" + core::one_line(e.what()));
        // A failed call is not a refusal; answering false keeps chunks_refused below n, so the
        // original error can be rethrown if nothing is collected.
        return false;
      }
      // Reached by replies alone: refusals and failures have left above without an entry, so a
      // resumed build tries them again.
      if (run.cache) run.cache->put(key, obj && obj->is_object() ? *obj : json(nullptr));
    }
    if (!obj || !obj->is_object()) {
      ++tally.no_json;
      log("  [chunk] 第 " + label + " 段沒有可用的 JSON,略過");
      return false;
    }
    collect(*obj);
    return false;
  };

  for (int i = 0; i < n && !nothing_fits; ++i) {
    if (progress) {
      // A progress callback that throws does not stop the extraction.
      try {
        progress(i + 1, n);
      } catch (...) {
      }
    }
    // A split chunk can add several records, so the change in ok is tested: when chunk 2 gives
    // two, ok goes from 1 to 3 but chunks_ok from 1 to 2.
    const int before = ok;
    if (extract_part(chunks[i], std::to_string(i + 1) + "/" + std::to_string(n), 0)) ++chunks_refused;
    if (ok > before) ++chunks_ok;
  }

  // Refused whole, while the backend was up: another attempt would be refused the same way.
  if (ok == 0 && tally.no_json == 0 && (nothing_fits || chunks_refused == n)) {
    // The no_json test matters: one reply without usable JSON means the model did accept some
    // text, so the document is not reported as refused.
    const std::string why = core::cp_prefix(refusal_reason, 300);
    if (nothing_fits) {
      log("  [warn] 模型的上下文連一段文字都放不下(提示本身就已超出),不再切分:" + why);
      throw DocumentRefused("模型的上下文連一小段文件都放不下(抽取提示本身就已超出),這份文件無法整理:" + why,
                            "The model's context cannot hold even a small piece of the document (the extraction "
                            "prompt alone is over it), so this document cannot be built: " + why);
    }
    throw DocumentRefused("模型伺服器拒絕了這份文件的每一段,無法整理:" + why,
                          "The model server refused every chunk of this document, so it cannot be built: " + why);
  }

  if (ok == 0) {
    // No reply came back at all: the build's retry (and failed/) applies.
    if (tally.no_json == 0 && last_error) std::rethrow_exception(last_error);
    return std::nullopt;
  }

  json out = json::object();
  out["title"] = titles.empty() ? "" : titles.front();

  std::string doc_type;
  if (!types.empty()) {
    const auto records = doctypes::load();
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const auto& t : types) {
      // Normalised before counting, so different spellings that map to one type are counted
      // together.
      std::string name = doctypes::normalize_doctype(t, lang, records);
      if (counts[name]++ == 0) order.push_back(name);
    }
    // The strict comparison over order leaves a tie to the type seen first: with two votes each,
    // the earlier one wins. Walking counts instead would decide ties by the sort order of the
    // names.
    int best = 0;
    for (const auto& name : order)
      if (counts[name] > best) {
        best = counts[name];
        doc_type = name;
      }
  }
  out["doc_type"] = doc_type;

  json attributes = json::object();
  for (const auto& map : attribute_maps)
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string key = core::trim(it.key());
      // The first filled value of a key stays. Empty values are passed over so that a later chunk
      // can still supply one: {"owner": ""} followed by {"owner": "QA"} gives "QA".
      if (key.empty() || attributes.contains(key) || empty_value(it.value())) continue;
      attributes[key] = it.value();
    }
  out["attributes"] = std::move(attributes);

  std::string summary = core::join(summaries, "\n\n");
  // A single summary needs no condensing. If the condenser throws or gives blank text, the joined
  // summaries are used as they are.
  if (condenser && summaries.size() > 1) {
    std::string condensed;
    try {
      condensed = core::trim(condenser(summary));
    } catch (const std::exception&) {
      condensed.clear();
    }
    if (!condensed.empty()) summary = condensed;
  }
  out["summary"] = summary;
  out["entities"] = _merge_named(entities);
  out["concepts"] = _merge_named(concepts);
  out["related"] = _merge_related(related);
  out["key_points"] = _merge_key_points(key_points);
  out["relations"] = _merge_relations(relations);

  log("  [chunk] 合併 " + std::to_string(chunks_ok) + "/" + std::to_string(n) + " 段:實體 " +
      std::to_string(out["entities"].size()) + "、概念 " + std::to_string(out["concepts"].size()) + "、知識點 " +
      std::to_string(out["key_points"].size()) + "、關係 " + std::to_string(out["relations"].size()));
  return out;
}

// A chapter runs from its heading to the next ### heading or the end of the text; text before the
// first heading is not summarised. A chapter whose call fails is left out and the others go on,
// while BackendDown ends the pass. Without headings the result is an empty array.
json summarize_chapters(std::string_view text, const CallFn& call, int64_t max_tokens,
                        const std::optional<std::string>& effort, const LogSink& log_sink, std::string_view lang,
                        const ChunkRun& run) {
  // The space after the three hashes is required, so deeper headings such as #### do not start a
  // chapter and stay in the body.
  static const core::Regex heading(R"(^### (.+)$)", core::Regex::kMultiline);
  const LogSink log = log_or_console(log_sink);
  json out = json::array();
  const std::string doc(text);
  const auto marks = heading.find_all(doc);
  if (marks.empty()) return out;
  const bool en = core::starts_with_ci(lang, "en");
  const std::string system = chapter_prompt(en);

  for (size_t i = 0; i < marks.size(); ++i) {
    const std::string title = core::trim(marks[i].str(1));
    const size_t from = marks[i].end();
    const size_t to = i + 1 < marks.size() ? marks[i + 1].start() : doc.size();
    std::string body = core::trim(std::string_view(doc).substr(from, to - from));
    // A heading followed directly by another one has no body and costs no call.
    if (body.empty()) continue;
    const size_t len = core::cp_length(body);
    if (len > CHAPTER_BODY_CAP) {
      log("  [outline] 「" + core::one_line(title) + "」有 " + std::to_string(len) + " 字,只送前 " +
          std::to_string(CHAPTER_BODY_CAP) + " 字");
      // Cut before the key is made, so a change beyond the cap leaves the prompt the same and the
      // stored summary is reused.
      body = core::cp_prefix(body, CHAPTER_BODY_CAP);
    }
    const std::string user = (en ? "Chapter: " : "章節:") + title + "\n\n" + body;
    std::string reply;
    const std::string key = run.cache ? cache_key(system, effort, user, max_tokens) : "";
    // Summaries are stored as strings, while the chunk pass puts objects or null in its cache
    // entries; a value of another type is treated as a miss.
    if (auto hit = run.cache ? run.cache->get(key) : std::nullopt; hit && hit->is_string()) {
      reply = hit->get<std::string>();
    } else {
      try {
        reply = with_backend_wait(run, log, "章節「" + core::one_line(title) + "」",
                                  [&] { return core::trim(call(system, user, max_tokens, effort).text); });
      } catch (const BackendDown&) {
        throw;
      } catch (const std::exception& e) {
        log("  [outline] 「" + core::one_line(title) + "」摘要失敗,略過:" + core::one_line(e.what()));
        continue;
      }
      // An empty reply is stored as well, so a resumed build does not ask again; the check below
      // leaves the chapter out in both cases.
      if (run.cache) run.cache->put(key, reply);
    }
    if (reply.empty()) continue;
    json ch = json::object();
    ch["title"] = title;
    ch["summary"] = reply;
    out.push_back(std::move(ch));
  }
  return out;
}

// Read afresh on each call, unlike the chunk sizes. A value that cannot be read gives 500.
int64_t max_chunks() {
  try {
    return settings::env_int("KB_MAX_CHUNKS", 500);
  } catch (const std::exception&) {
    return 500;
  }
}

// Counts fixed windows from the length alone, without looking at page headings or blank lines. A
// length within the single-pass limit gives 1, and zero or less gives 0.
int64_t least_chunks_for(int64_t chars) {
  const int64_t size = std::max<int64_t>(1, chunk_chars());
  if (chars <= std::max(size, single_pass_under())) return chars > 0 ? 1 : 0;
  const int64_t step = std::max<int64_t>(1, size - std::clamp<int64_t>(chunk_overlap(), 0, size - 1));
  // The first window covers size characters and each further one adds step, rounded up. With size
  // 1000 and overlap 100, 2500 characters give 1 + (1500 + 899) / 900 = 3.
  return 1 + (chars - size + step - 1) / step;
}

void refuse_too_many_chunks(int64_t chars) {
  const int64_t cap = max_chunks();
  // A cap of zero or less turns the limit off.
  if (cap <= 0) return;
  const int64_t chunks = least_chunks_for(chars);
  // A count equal to the cap passes: with a cap of 500, 500 chunks are accepted and 501 are
  // refused.
  if (chunks <= cap) return;
  const std::string n = std::to_string(chunks), m = std::to_string(cap);
  throw DocumentTooLong("文件太長:至少要切成 " + n + " 段,超過每份文件最多 " + m + " 段的上限(KB_MAX_CHUNKS)",
                        "The document is too long: it takes at least " + n + " chunks, more than the " + m +
                            " allowed per document (KB_MAX_CHUNKS)");
}

}  // namespace kb::ingest
