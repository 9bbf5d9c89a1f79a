#include "ingest/status.h"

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

json to_array(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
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

}  // namespace

void set_backend_status_source(BackendStatusFn fn) {
  std::lock_guard<std::mutex> lock(source_mutex);
  backend_source = std::move(fn);
}

namespace {

// The status record but for `done`, whose names the caller adds from `done`.
json status_fields(const DoneNames& done) {
  const auto paths = settings::paths_for();
  const ProgressRecord p = progress_snapshot();
  std::error_code ec;

  const auto inbox = list_names(paths.inbox);
  const auto staging = list_names(paths.staging, ".md");
  std::vector<std::string> pending;
  json merged = json::array();  // documents filed under another entry: {name, entry, title}
  const WikiHoldings holdings(paths.wiki);
  for (const auto& name : staging) {
    bool ingested = false;
    std::string into;
    try {
      ingested = holdings.holds_staging(paths.staging / name, &into);
    } catch (const std::exception&) {
    }
    if (!ingested) pending.push_back(name);
    if (!into.empty()) merged.push_back(merged_record(paths.wiki, name, into));
  }
  const auto failed = list_names(paths.failed);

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
                   {"held", c.held}};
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
  status["inbox"] = to_array(inbox);
  status["staging"] = to_array(staging);
  status["llm_pending"] = to_array(pending);
  status["failed"] = to_array(failed);
  status["failed_info"] = failed_info(paths.failed, failed);
  status["merged"] = std::move(merged);
  status["progress"] = json{{"convert", convert}, {"ingest", ingest}, {"enrich", enrich}};
  const json records = backend_records();
  status["llm"] = active_backend(records);
  status["build"] = build_backend(records);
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

}  // namespace kb::ingest
