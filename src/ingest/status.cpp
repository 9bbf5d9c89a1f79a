#include "ingest/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "ingest/ingested.h"
#include "ingest/intake.h"
#include "ingest/metrics.h"
#include "ingest/progress.h"
#include "llm/health.h"
#include "settings/config.h"
#include "settings/version.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"
#include "wiki/page_memo.h"

namespace kb::ingest {
namespace {

std::mutex source_mutex;
BackendStatusFn backend_source;  // guarded by source_mutex

json probe_status(const char* kind, const std::string& url) {
  return json{{"backend", kind},
              {"url", url},
              {"healthy", llm::healthcheck(url + "/health")},
              {"current_model", nullptr},
              {"managed", false}};
}

json backend_records() {
  BackendStatusFn fn;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    fn = backend_source;
  }
  if (fn) return fn();
  const auto s = settings::current();
  return json::array({probe_status("pytorch", s->pytorch_llm_url), probe_status("llamacpp", s->llm_server_url)});
}

json active_backend(const json& records) {
  if (!records.is_array() || records.empty()) return nullptr;
  auto healthy = [](const json& r) { return r.value("healthy", false); };
  for (const auto& r : records)
    if (healthy(r) && r.contains("current_model") && !r["current_model"].is_null() &&
        !(r["current_model"].is_string() && r["current_model"].get<std::string>().empty()))
      return r;
  for (const auto& r : records)
    if (healthy(r)) return r;
  return records[0];
}

// The record of the backend that builds the wiki: the one the build calls, whatever
// `active_backend` shows (a healthy chat backend says nothing about a stalled build).
json build_backend(const json& records) {
  std::string kind = settings::current()->llm_build_backend;
  if (kind != "pytorch" && kind != "cloud") kind = "llamacpp";  // the build's own fallback
  if (records.is_array())
    for (const auto& r : records)
      if (r.value("backend", "") == kind) return r;
  if (kind == "cloud") return json{{"backend", "cloud"}, {"healthy", !settings::current()->cloud_api_key.empty()}};
  return nullptr;
}

json merged_record(const fs::path& wiki, const std::string& name, const std::string& entry) {
  return json{{"name", name},
              {"entry", entry + ".md"},
              {"title", wiki::first_heading(wiki / wiki::SUMMARIES / (entry + ".md"), entry)}};
}

int64_t whole(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

int64_t elapsed_since(const std::optional<std::string>& current, double started) {
  if (!current || started <= 0) return 0;
  return whole(std::max(0.0, core::now_seconds() - started));
}

json failed_info(const fs::path& failed, const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& name : names) {
    const auto stored = core::read_file_if_exists(core::side_file(failed / name, ".error"));
    std::string error = core::hide_paths(core::trim(core::to_valid_utf8(stored.value_or(""))));
    const bool truncated = core::cp_length(error) > 2000;
    if (truncated) error = core::cp_prefix(error, 2000);
    int64_t when = 0;
    std::error_code ec;
    const auto t = fs::last_write_time(failed / name, ec);
    if (!ec) {
      const auto sys = std::chrono::file_clock::to_sys(t);
      when = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    }
    out.push_back(json{{"name", name}, {"error", error}, {"truncated", truncated}, {"when", when}});
  }
  return out;
}

json to_array(const std::vector<std::string>& v, size_t most = SIZE_MAX) {
  json a = json::array();
  for (size_t k = 0; k < v.size() && k < most; ++k) a.push_back(v[k]);
  return a;
}

// The light form's failures: each text cut to LIGHT_ERROR_CHARS, saying so.
void cut_failure_texts(json& info) {
  if (!info.is_array()) return;
  for (auto& record : info) {
    if (!record.is_object() || !record.contains("error") || !record["error"].is_string()) continue;
    const std::string error = record["error"].get<std::string>();
    if (core::cp_length(error) <= LIGHT_ERROR_CHARS) continue;
    record["error"] = core::cp_prefix(error, LIGHT_ERROR_CHARS);
    record["truncated"] = true;
  }
}

// The names of a summaries folder as the status's JSON array, with their count: most of
// the status's bytes in a large wiki, so made again only when the folder's generation
// moved (one ingest), not for every status.
struct DoneNames {
  std::string folder;
  uint64_t generation = 0;
  size_t count = 0;
  std::string array_text;
};

std::mutex done_mutex;
std::shared_ptr<const DoneNames> done_cache;  // guarded by done_mutex

std::shared_ptr<const DoneNames> done_names(const fs::path& summaries) {
  const uint64_t generation = wiki::folder_generation(summaries);
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    if (done_cache && done_cache->folder == summaries.string() && done_cache->generation == generation)
      return done_cache;
  }
  // Names taken after the generation: a change meanwhile makes the next status build again.
  const std::vector<std::string> names = wiki::folder_page_names(summaries);
  auto made = std::make_shared<DoneNames>(
      DoneNames{summaries.string(), generation, names.size(), core::dump_compact(to_array(names))});
  std::lock_guard<std::mutex> lock(done_mutex);
  done_cache = made;
  return made;
}

// What the staging folder holds against the current wiki folder: its names, those not yet
// built (pending) and those filed under another entry. Made again only when the staging,
// summaries or enrichments feed moved, and then each staging file's source is read only
// when that file changed (the memo below), so a poll opens no staging file that did not.
struct Queues {
  std::string wiki;
  uint64_t staging_generation = 0, summaries_generation = 0, enrichments_generation = 0;
  std::vector<std::string> staging;
  std::vector<std::string> pending;
  json merged = json::array();  // {name, entry, title}
};

std::mutex queues_mutex;
// Guarded by queues_mutex: the last Queues made, and the slug of each staging file's source.
std::shared_ptr<const Queues> queues_cache;
wiki::PageMemo<std::string>& staging_sources() {
  // A file that cannot be read gives no slug: it counts as pending, as a failed test does.
  static auto& memo = *new wiki::PageMemo<std::string>([](const fs::path& file) {
    try {
      return wiki::slugify(source_name_of(file));
    } catch (const std::exception&) {
      return std::string();
    }
  });
  return memo;
}

std::shared_ptr<const Queues> staging_queues(const settings::WorkspacePaths& paths) {
  std::lock_guard<std::mutex> lock(queues_mutex);
  const uint64_t staging_gen = wiki::folder_generation(paths.staging);
  const uint64_t summaries_gen = wiki::folder_generation(paths.wiki / wiki::SUMMARIES);
  const uint64_t enrichments_gen = wiki::folder_generation(paths.wiki / wiki::ENRICHMENTS);
  if (queues_cache && queues_cache->wiki == paths.wiki.string() && queues_cache->staging_generation == staging_gen &&
      queues_cache->summaries_generation == summaries_gen && queues_cache->enrichments_generation == enrichments_gen)
    return queues_cache;
  // Generations taken before the reading: a change meanwhile makes the next status look again.
  auto made = std::make_shared<Queues>();
  made->wiki = paths.wiki.string();
  made->staging_generation = staging_gen;
  made->summaries_generation = summaries_gen;
  made->enrichments_generation = enrichments_gen;
  const WikiHoldings holdings(paths.wiki);
  staging_sources().with_values(paths.staging, [&](const std::map<std::string, std::string>& slugs) {
    made->staging.reserve(slugs.size());
    for (const auto& [name, slug] : slugs) {
      made->staging.push_back(name);
      bool ingested = false;
      std::string into;
      try {
        ingested = holdings.holds_slug(slug, &into);
      } catch (const std::exception&) {
      }
      if (!ingested) made->pending.push_back(name);
      if (!into.empty()) made->merged.push_back(merged_record(paths.wiki, name, into));
    }
  });
  queues_cache = made;
  return made;
}

}  // namespace

void set_backend_status_source(BackendStatusFn fn) {
  std::lock_guard<std::mutex> lock(source_mutex);
  backend_source = std::move(fn);
}

namespace {

// The status record but for `done`, whose names the caller adds from `done`. With `most`
// (the light form), every list is cut to its first `most` items and `counts` holds their
// whole lengths, `done`'s included.
json status_fields(const DoneNames& done, size_t most = SIZE_MAX) {
  const auto paths = settings::paths_for();
  const ProgressRecord p = progress_snapshot();
  std::error_code ec;

  const auto inbox = list_names(paths.inbox);
  const auto queues = staging_queues(paths);
  const std::vector<std::string>& staging = queues->staging;
  const std::vector<std::string>& pending = queues->pending;
  const auto failed = list_names(paths.failed);
  const std::vector<std::string> failed_shown(failed.begin(), failed.begin() + std::min(failed.size(), most));

  json convert = json::object();
  {
    const auto& c = p.convert;
    const int64_t n_pending = static_cast<int64_t>(inbox.size());
    json avg = nullptr;
    if (!c.recent.empty()) {
      double sum = 0;
      for (double d : c.recent) sum += d;
      avg = round_to(sum / static_cast<double>(c.recent.size()), 1);
    }
    json eta = nullptr;
    if (!avg.is_null() && avg.get<double>() != 0 && n_pending) eta = whole(n_pending * avg.get<double>());
    convert = json{{"current", c.current ? json(*c.current) : json(nullptr)},
                   {"elapsed", elapsed_since(c.current, c.started)},
                   {"pending", n_pending},
                   {"done", c.done_session},
                   {"total", c.done_session + n_pending},
                   {"avg", avg},
                   {"eta", eta},
                   {"held", c.held},
                   {"page", c.current && c.page ? json(c.page->page) : json(nullptr)},
                   {"pages", c.current && c.page ? json(c.page->pages) : json(nullptr)}};
  }
  json ingest = json::object();
  {
    const auto& g = p.ingest;
    const int64_t elapsed = elapsed_since(g.current, g.started);
    const int64_t n_done = static_cast<int64_t>(done.count);
    const int64_t n_pending = static_cast<int64_t>(pending.size());
    const auto avg = avg_ingest_sec(paths.base / "metrics.csv");
    json eta = nullptr;
    if (avg && *avg != 0 && n_pending) eta = std::max<int64_t>(0, whole(n_pending * *avg - elapsed));
    ingest = json{{"current", g.current ? json(*g.current) : json(nullptr)},
                  {"elapsed", elapsed},
                  {"done", n_done},
                  {"pending", n_pending},
                  {"total", n_done + n_pending},
                  {"avg", avg ? json(*avg) : json(nullptr)},
                  {"eta", eta},
                  {"chunk", chunk_json(g.chunk)},
                  {"held", g.held}};
  }
  json enrich = json::object();
  {
    const auto& e = p.enrich;
    int64_t queued = 0;
    const fs::path queue = paths.base / "enrich_queue";
    for (fs::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::string name = it->path().filename().string();
      if (name.ends_with(".target") || core::is_temp_name(name)) continue;
      if (fs::exists(queue / (name + ".target"), fec)) ++queued;
    }
    enrich = json{{"current", e.current ? json(*e.current) : json(nullptr)},
                  {"elapsed", elapsed_since(e.current, e.started)},
                  {"queued", queued},
                  {"target", e.target ? json(*e.target) : json(nullptr)},
                  {"chunk", chunk_json(e.chunk)},
                  {"last_error", e.last_error}};
  }

  json status = json::object();
  status["version"] = settings::VERSION;
  status["app"] = settings::APP_NAME;
  status["paused"] = fs::exists(paths.base / ".pause", ec);
  status["inbox"] = to_array(inbox, most);
  status["staging"] = to_array(staging, most);
  status["llm_pending"] = to_array(pending, most);
  status["failed"] = to_array(failed, most);
  status["failed_info"] = failed_info(paths.failed, failed_shown);
  json merged = json::array();
  for (size_t k = 0; k < queues->merged.size() && k < most; ++k) merged.push_back(queues->merged[k]);
  status["merged"] = std::move(merged);
  status["progress"] = json{{"convert", convert}, {"ingest", ingest}, {"enrich", enrich}};
  const json records = backend_records();
  status["llm"] = active_backend(records);
  status["build"] = build_backend(records);
  if (most != SIZE_MAX) {
    cut_failure_texts(status["failed_info"]);
    status["counts"] = json{{"inbox", inbox.size()},   {"staging", staging.size()}, {"llm_pending", pending.size()},
                            {"failed", failed.size()}, {"done", done.count},        {"merged", queues->merged.size()}};
  }
  return status;
}

}  // namespace

json build_status() {
  const auto done = done_names(settings::paths_for().wiki / wiki::SUMMARIES);
  json status = status_fields(*done);
  status["done"] = core::parse_json(done->array_text);
  return status;
}

std::string status_text() {
  const auto done = done_names(settings::paths_for().wiki / wiki::SUMMARIES);
  std::string out = core::dump_compact(status_fields(*done));
  // The record is an object: `done` goes in before its closing brace.
  out.pop_back();
  out.reserve(out.size() + done->array_text.size() + 10);
  out += ",\"done\":";
  out += done->array_text;
  out += '}';
  return out;
}

json light_status(json status) {
  json counts = json::object();
  for (const char* key : {"inbox", "staging", "llm_pending", "failed", "done", "merged"}) {
    json& list = status[key];
    if (!list.is_array()) continue;
    counts[key] = list.size();
    if (list.size() > LIGHT_NAMES) list.erase(list.begin() + LIGHT_NAMES, list.end());
  }
  json& info = status["failed_info"];
  if (info.is_array() && info.size() > LIGHT_NAMES) info.erase(info.begin() + LIGHT_NAMES, info.end());
  cut_failure_texts(info);
  status["counts"] = std::move(counts);
  return status;
}

std::string light_status_text() {
  const fs::path summaries = settings::paths_for().wiki / wiki::SUMMARIES;
  const auto done = done_names(summaries);
  json status = status_fields(*done, LIGHT_NAMES);
  status["done"] = to_array(wiki::folder_page_names(summaries, "", LIGHT_NAMES));
  return core::dump_compact(status);
}

}  // namespace kb::ingest
