#include "ingest/orchestrator.h"


#include <cstdlib>
#include <chrono>
#include <exception>
#include <thread>
#include <memory>
#include <mutex>

#include "convert/dispatcher.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/skills.h"
#include "ingest/chunk_cache.h"
#include "ingest/chunked.h"
#include "ingest/extraction.h"
#include "ingest/filing.h"
#include "ingest/ingested.h"
#include "ingest/metrics.h"
#include "llm/client.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "settings/traditional.h"
#include "wiki/catalogue.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"
#include "wiki/summary_page.h"
#include "wiki/wiki_lock.h"

namespace kb::ingest {
namespace {

using core::say;

std::mutex roads_mutex;
IngestRoads roads;  // guarded by roads_mutex; set at start-up

IngestRoads current_roads() {
  std::lock_guard<std::mutex> lock(roads_mutex);
  return roads;
}

using core::type_name;

bool vision_ingest_on() {
  static const bool on = [] {
    const std::string v = core::ascii_lower(core::trim(settings::env_text("KB_VISION_INGEST", "1")));
    return !(v == "0" || v == "false" || v == "no");
  }();
  return on;
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_compact(v);
}

std::vector<std::string> text_items(const json& v, bool trim_and_drop_empty) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_string()) continue;
    std::string s = item.get<std::string>();
    if (trim_and_drop_empty) {
      s = core::trim(s);
      if (s.empty()) continue;
    }
    out.push_back(s);
  }
  return out;
}

// The single generic call under the retry rule, keeping the reply and call data of the
// answer that was taken.
struct GenericCall {
  std::optional<json> record;
  std::string reply;
  llm::CallMeta meta;
};

GenericCall single_pass(const std::string& system, const std::string& text) {
  struct Attempt {
    std::string reply;
    llm::CallMeta meta;
  };
  std::vector<Attempt> attempts;
  CallFn call = [&attempts](const std::string& sys, const std::string& user, int64_t max_tokens,
                            const std::optional<std::string>& effort) {
    llm::CallResult r = extraction_call(sys, user, max_tokens, effort);
    attempts.push_back({r.content, r.meta});
    return reply_of(std::move(r), max_tokens);
  };
  GenericCall out;
  out.record = call_with_retry(call, system, text, extract_max_tokens(), reasoning_effort(), extract_json,
                               RetryTake::kAnyObject);
  // When the retry yields an object, its reply and call data replace the first.
  size_t taken = 0;
  if (attempts.size() > 1) {
    auto second = extract_json(attempts[1].reply);
    if (second && second->is_object()) taken = 1;
  }
  if (!attempts.empty()) {
    out.reply = attempts[taken].reply;
    out.meta = attempts[taken].meta;
  }
  return out;
}

// How long a failed chunk call waits for the build backend to answer its health check
// again, and how often it asks. A backend that stays away longer fails the build; the
// build loop then waits for it without counting retries, and the finished chunks are
// kept for the next attempt.
constexpr double kBackendWaitPoll = 2.0;
constexpr double kBackendWaitMax = 600.0;

bool wait_for_backend() {
  const double until = core::monotonic_seconds() + kBackendWaitMax;
  while (true) {
    if (llm::healthcheck()) return true;
    if (core::monotonic_seconds() >= until) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(kBackendWaitPoll));
  }
}

// How long a call broken off by other work on a shared cache waits for that work to end,
// and how often it looks. A server that does not show its slots is given kRoomPause.
constexpr double kRoomPoll = 1.0;
constexpr double kRoomWaitMax = 120.0;
constexpr double kRoomPause = 5.0;

bool wait_for_room() {
  const std::string root = build_server_root();
  const double until = core::monotonic_seconds() + kRoomWaitMax;
  while (core::monotonic_seconds() < until) {
    const std::optional<int> busy = llm::busy_slots(root);
    if (!busy) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kRoomPause));
      return true;
    }
    if (*busy == 0) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kRoomPoll));
  }
  return false;
}

// Removes the chunk results of a staging file when the build returns normally; a build
// that throws keeps them for its next attempt.
struct DropCacheOnReturn {
  fs::path staging;
  int exceptions = std::uncaught_exceptions();
  ~DropCacheOnReturn() {
    if (std::uncaught_exceptions() == exceptions) ChunkCache::remove_for(staging);
  }
};

}  // namespace

IngestRoads ingest_roads() { return current_roads(); }

void set_ingest_roads(IngestRoads r) {
  std::lock_guard<std::mutex> lock(roads_mutex);
  roads = std::move(r);
}

void set_ingest_figures(FigureFn figures) {
  std::lock_guard<std::mutex> lock(roads_mutex);
  roads.figures = std::move(figures);
}

std::string detect_lang(std::string_view text) {
  size_t cjk = 0, latin = 0;
  for (char32_t c : core::to_u32(text)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF00 && c <= 0xFFEF))
      ++cjk;
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      ++latin;
  }
  if (cjk + latin == 0) return "zh";
  return static_cast<double>(cjk) / static_cast<double>(cjk + latin) > 0.12 ? "zh" : "en";
}

std::string _figure_text(const std::string& source_name, const std::string& lang) {
  try {
    if (!vision_ingest_on()) return "";
    const fs::path folder = settings::paths_for().sources / "images" / fs::path(source_name).stem();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return "";
    const FigureFn figures = current_roads().figures;
    if (!figures) return "";
    const auto described = figures(source_name, lang);
    if (described.empty()) return "";
    std::string out = "\n\n";
    out += lang == "en" ? "## Figures in this document (descriptions produced by reading the images)"
                        : "## 文件中的圖片(由模型讀圖產生的描述)";
    out += "\n\n";
    for (size_t i = 0; i < described.size(); ++i) {
      if (i) out += "\n\n";
      out += "### " + described[i].first + "\n" + described[i].second;
    }
    return out;
  } catch (const std::exception& e) {
    say(std::string("  [vision] 略過圖片:") + type_name(e) + ": " + core::console_text(e));
    return "";
  }
}

std::string _normalize_title(std::string_view title, bool strip_paren) {
  std::string t(title);
  if (strip_paren) {
    size_t cut = std::string::npos;
    for (const char* bracket : {"(", "（"}) {
      const size_t p = t.find(bracket);
      if (p != std::string::npos && p < cut) cut = p;
    }
    if (cut != std::string::npos && cut > 0) t = t.substr(0, cut);
  }
  std::string compact;
  for (char32_t c : core::to_u32(t))
    if (!core::is_white_space(c)) core::append_utf8(compact, c);
  return core::casefold(compact);
}

namespace {

// The two heading keys duplicates are found by: with and without a bracketed tail.
std::string title_key(std::string_view heading) { return _normalize_title(heading, false); }
std::string title_key_without_brackets(std::string_view heading) { return _normalize_title(heading, true); }

}  // namespace

void keep_title_keys() {
  wiki::catalogue_keep_heading_key(wiki::SUMMARIES, &title_key);
  wiki::catalogue_keep_heading_key(wiki::SUMMARIES, &title_key_without_brackets);
}

std::optional<fs::path> _find_duplicate(const fs::path& wiki, std::string_view title, const std::string& own_slug,
                                        bool strip_paren, std::string_view own_text) {
  const std::string key = _normalize_title(title, strip_paren);
  if (key.empty()) return std::nullopt;
  const fs::path folder = wiki / wiki::SUMMARIES;
  const fs::path staging = settings::paths_for().staging;
  const std::string own_body = own_text.empty() ? std::string() : convert::staging_body(own_text);
  // The pages whose heading has the title's key, in listing order: looked up by key, so
  // the other pages of a large wiki cost nothing here.
  const auto same_title = [&](const std::string& s) {
    if (s == own_slug) return false;
    if (own_text.empty()) return true;
    // The same title is not the same content: only a text that mostly repeats the entry's
    // own source is filed under it. An entry whose source text is gone cannot be compared
    // and is not merged into.
    std::string text;
    try {
      text = wiki::read_page(folder / (s + ".md"));
    } catch (const std::exception&) {
      return false;
    }
    const std::string old_source = wiki::front_val(text, "source");
    const auto old_text =
        old_source.empty() ? std::nullopt : core::read_file_if_exists(convert::staging_path(old_source, staging));
    const double share = old_text ? shared_shingles(own_body, convert::staging_body(*old_text)) : 0.0;
    if (share >= SAME_CONTENT_SHARE) return true;
    say("  [merge] 標題與 " + s + " 相同但內容不同(重疊 " + std::to_string(static_cast<int>(share * 100)) +
        "%),另立條目");
    return false;
  };
  for (const auto& stem :
       wiki::catalogue_pages_with_heading_key(folder, strip_paren ? &title_key_without_brackets : &title_key, key)) {
    if (same_title(stem)) return folder / (stem + ".md");
  }
  return std::nullopt;
}


fs::path ingest_one(const fs::path& staging_file, const fs::path& wiki, const ProgressFn& progress,
                    const std::optional<std::string>& chosen_type, const std::optional<std::string>& out_lang) {
  // The version is taken before the text is read: a file replaced in between is then
  // found replaced when the pages are written.
  std::optional<FileIdentity> read_identity = identity_of(staging_file);
  const std::string raw = core::read_file_inside(staging_file.parent_path(), staging_file);
  if (!core::is_valid_utf8(raw))
    throw std::runtime_error("'utf-8' codec can't decode " + staging_file.filename().string());
  refuse_too_many_chunks(static_cast<int64_t>(core::cp_length(raw)));
  std::string text = raw;
  const std::string source = source_name_of(staging_file);
  const std::string slug = wiki::slugify(source);
  const StagingVersion version{staging_file, read_identity, source};
  wiki::ensure_schema(wiki);

  const std::string doc_lang = detect_lang(text);
  std::string entry_lang;
  if (out_lang && !out_lang->empty()) entry_lang = core::starts_with_ci(*out_lang, "en") ? "en" : "zh";
  else entry_lang = settings::lang();
  const std::string content_lang = entry_lang == "en" ? "en" : doc_lang;

  text += _figure_text(source, entry_lang);

  fs::create_directories(wiki / wiki::SUMMARIES);
  const fs::path own_page = wiki / wiki::SUMMARIES / (slug + ".md");
  if (already_ingested(source, wiki)) {
    say("  [cached] 已整理過：" + source);
    return own_page;
  }

  const IngestRoads hooks = current_roads();
  RoadInput input{text, source, slug, wiki, chosen_type, entry_lang, doc_lang, content_lang, progress, version};
  if (hooks.product) {
    try {
      if (auto page = hooks.product(input)) return *page;
    } catch (const Superseded&) {
      throw;
    } catch (const std::exception& e) {
      say(std::string("  [product] 產品 profile 失敗,退回通用抽取:") + core::console_text(e));
    }
  }
  if (hooks.type_profile) {
    try {
      if (auto page = hooks.type_profile(input)) return *page;
    } catch (const Superseded&) {
      throw;
    } catch (const std::exception& e) {
      say(std::string("  [type-profile] 類型表單失敗,退回通用抽取:") + core::console_text(e));
    }
  }

  // Generic road: its failures leave this function, so the build loop counts a retry.
  const std::string chosen_norm =
      (chosen_type && !chosen_type->empty()) ? doctypes::normalize_doctype(*chosen_type, entry_lang) : "";
  const std::string system =
      doctypes::build_extract_system(extract_system_for(entry_lang), text, entry_lang, chosen_norm);
  say("  [llm] 整理中：" + source);

  std::optional<json> record;
  std::string reply;
  llm::CallMeta meta;
  int64_t reply_len = 0;
  ChunkCache cache(staging_file);
  const DropCacheOnReturn drop_cache{staging_file};
  const ChunkRun run{wait_for_backend, &cache, [] { return llm::healthcheck(); }, wait_for_room};
  ChunkTally tally;
  if (settings::current()->chunked_ingest) {
    // A chunked run has no single call to measure: its metrics row carries no call data,
    // so the mean build time and the queue's estimate come from single-pass builds only.
    const CallFn call = llm_call();
    CondenseFn condense = [entry_lang, call](const std::string& joined) {
      return _summarize_condense(joined, entry_lang, call);
    };
    record = extract_chunked(text, call, system, extract_json, extract_max_tokens(), reasoning_effort(), condense,
                             progress, {}, entry_lang, run, &tally);
    reply_len = record ? 6 : 0;
  } else {
    GenericCall g = single_pass(system, text);
    record = std::move(g.record);
    reply = std::move(g.reply);
    meta = g.meta;
    reply_len = static_cast<int64_t>(core::cp_length(reply));
  }
  if (record) record = _to_trad(*record, entry_lang);

  log_metrics(wiki, source, reply_len, meta);
  if (meta.completion_tokens && meta.elapsed > 0)
    say("  [perf] " + std::to_string(*meta.completion_tokens) + " tokens / " + core::format_fixed(meta.elapsed, 1) + "s = " +
        core::format_fixed(static_cast<double>(*meta.completion_tokens) / meta.elapsed, 1) + " tok/s");

  if (!record || !record->is_object()) {
    const std::string body = entry_lang == "en" ? reply : settings::to_traditional(reply);
    {
      const PageWrites writes(wiki, version);
      const wiki::WikiLock& held = writes.held();
      wiki::write_summary_page(wiki, slug, wiki::render_parse_error_page(source, core::now_iso(), body));
      wiki::rebuild_index(held);
      wiki::append_log(held, source, slug, {}, {}, "JSON 解析失敗，降級為純摘要");
    }
    say("  [warn] JSON 解析失敗，降級為純摘要：" + source);
    return own_page;
  }

  const json& r = *record;
  std::string title = core::trim(text_of(r.value("title", json(""))));
  if (title.empty()) title = core::trim(source);
  const std::string summary = core::trim(text_of(r.value("summary", json(""))));
  const std::string type_text = chosen_type && !chosen_type->empty() ? *chosen_type : text_of(r.value("doc_type", json("")));
  const std::string doc_type = doctypes::normalize_doctype(type_text, entry_lang);
  json attributes = r.contains("attributes") && r["attributes"].is_object() ? r["attributes"] : json::object();
  const std::vector<std::string> related = text_items(r.value("related", json::array()), false);
  const std::vector<std::string> key_points = text_items(r.value("key_points", json::array()), true);
  std::vector<wiki::EntityRelation> relations;
  if (auto rel = r.find("relations"); rel != r.end() && rel->is_array()) {
    for (const auto& item : *rel) {
      if (!item.is_object()) continue;
      wiki::EntityRelation er{core::trim(text_of(item.value("subject", json("")))),
                              core::trim(text_of(item.value("predicate", json("")))),
                              core::trim(text_of(item.value("object", json(""))))};
      if (!er.subject.empty() && !er.predicate.empty() && !er.object.empty()) relations.push_back(er);
    }
  }

  if (auto match = _find_duplicate(wiki, title, slug, false, raw)) {
    const PageWrites writes(wiki, version);
    return file_under_duplicate(writes.held(), *match, slug, source, title, summary, key_points, doc_type);
  }

  std::vector<wiki::OutlineChapter> outline;
  try {
    json chapters = summarize_chapters(text, llm_call(), 1024, reasoning_effort(), {}, entry_lang, run);
    chapters = _to_trad(chapters, entry_lang);
    if (chapters.is_array())
      for (const auto& c : chapters) outline.push_back(wiki::OutlineChapter::from_json(c));
  } catch (const BackendDown&) {
    throw;
  } catch (const std::exception& e) {
    say(std::string("  [outline] 略過(") + core::console_text(e) + ")");
  }

  // One document's page writes under the wiki folder's lock, never while the model works,
  // and only while the text read is still the document's current version.
  PageWrites writes(wiki, version);
  const wiki::WikiLock& held = writes.held();
  const std::vector<std::string> entity_slugs =
      write_nodes(held, wiki::ENTITIES, r.value("entities", json::array()), true, slug, source);
  const std::vector<std::string> concept_slugs =
      write_nodes(held, wiki::CONCEPTS, r.value("concepts", json::array()), false, slug, source);

  wiki::SummaryPage page;
  page.source = source;
  page.title = title;
  page.doc_type = doc_type;
  page.summary = summary;
  page.attributes = attributes;
  page.entities = entity_slugs;
  page.concepts = concept_slugs;
  page.related = related;
  page.ingested = core::now_iso();
  page.lang = content_lang;
  page.label_lang = entry_lang;
  page.outline = outline;
  page.key_points = key_points;
  page.relations = relations;
  wiki::write_summary_page(wiki, slug, wiki::render_summary_page(page));
  writes.pages_written();
  wiki::rebuild_index(held);
  // Chunks that gave nothing are named in the page's log entry: the entry is then built
  // from part of the text, and a reader of the log must be able to tell.
  std::vector<std::string> notes = tally.skipped;
  if (tally.no_json)
    notes.insert(notes.begin(), std::to_string(tally.no_json) + "/" + std::to_string(tally.chunks) +
                                    " 段沒有可用的 JSON,已略過");
  const std::string note = core::join(notes, ";");
  wiki::append_log(held, source, slug, entity_slugs, concept_slugs, note);
  say("  [done] " + slug + ".md（實體 " + std::to_string(entity_slugs.size()) + "、概念 " +
      std::to_string(concept_slugs.size()) + "）");
  return own_page;
}

}  // namespace kb::ingest
