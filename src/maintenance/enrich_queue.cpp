/*
 * Keeps enrichment jobs as pairs of files whose presence is the queue state. add_job claims a free
 * name, writes the bytes and then the record; queued_jobs lists the files that have a record,
 * sorted by name; read_target turns a record back into an EnrichTarget. The paths of the record
 * and the error file are derived from the job's path, so no other index has to be kept in step.
 */
#include "maintenance/enrich_queue.h"

#include <algorithm>
#include <stdexcept>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::maintenance {
namespace {

// Limits the name without its stamp: the 14 digits and underscore make 195 bytes of it, and
// ".target" 202, before any number is added.
constexpr size_t kMaxJobNameBytes = 180;

// The n-th candidate of a name: the name itself, then <stem>_<n><ext>.
std::string numbered(const std::string& name, int n) {
  // Only the last extension counts: the second candidate for "x.tar.gz" is "x.tar_2.gz".
  if (n <= 1) return name;
  const fs::path p(name);
  const std::string ext = p.extension().string();
  const std::string stem = name.substr(0, name.size() - ext.size());
  return stem + "_" + std::to_string(n) + ext;
}

// A file-name-safe form of the name that keeps its extension when the cap cuts it.
std::string safe_name(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  const std::string stem = name.substr(0, name.size() - ext.size());
  // An extension this long leaves no room for a stem, and the unsigned subtraction below would
  // reach zero or wrap. In the usual case ".pdf" leaves 176 bytes for the stem.
  if (ext.size() >= kMaxJobNameBytes) return core::safe_file_name_text(name, kMaxJobNameBytes);
  return core::safe_file_name_text(stem, kMaxJobNameBytes - ext.size()) + core::safe_file_name_text(ext);
}

// A missing key and null give the fallback, but an empty text is returned as it is, so read_target
// tests main_file for emptiness itself.
std::string text_or(const json& record, const char* key, const std::string& fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("target record: ") + key + " is not a text");
  return it->get<std::string>();
}

}  // namespace

json EnrichTarget::to_json() const {
  return json{{"main_file", main_file}, {"source_label", source_label}, {"kind", kind}, {"page_dir", page_dir}};
}

fs::path enrich_queue_dir() { return settings::paths_for().base / "enrich_queue"; }

std::string map_page_dir(std::string_view sent) {
  if (sent == "entities" || sent == "entity") return "entities";
  if (sent == "concepts" || sent == "concept") return "concepts";
  return "summaries";
}

// The fixed width, largest unit first, makes sorting by name the same as sorting by stamp.
std::string job_stamp(std::time_t when) { return core::format_local(when, "%Y%m%d%H%M%S"); }

std::string add_job(const std::string& stamp, const std::string& name, std::string_view bytes,
                    const EnrichTarget& target, const fs::path& queue) {
  fs::create_directories(queue);
  const std::string base = stamp + "_" + safe_name(name);
  for (int n = 1;; ++n) {
    const std::string candidate = numbered(base, n);
    const fs::path job = queue / candidate;
    std::error_code ec;
    // A leftover target record keeps its name taken too: a new job must not inherit it.
    if (fs::exists(target_path(job), ec)) continue;
    // Two requests with the same name in the same second both try this name; the one that finds it
    // taken moves on to the next number.
    if (!core::create_new_file(job, bytes)) continue;
    try {
      core::atomic_write(target_path(job), core::dump_compact(target.to_json()));
    } catch (...) {
      // Without its record the job would never be listed, so its file is removed before the error
      // is passed on.
      fs::remove(job, ec);
      throw;
    }
    return candidate;
  }
}

std::vector<fs::path> queued_jobs(const fs::path& queue) {
  std::vector<fs::path> jobs;
  std::error_code ec;
  // No folder yet means an empty queue, since add_job creates it with the first job.
  if (!fs::exists(queue, ec)) return jobs;
  for (fs::directory_iterator it(queue); it != fs::directory_iterator(); ++it) {
    std::error_code fec;
    // A file that vanishes during the listing is skipped instead of ending it.
    if (!it->is_regular_file(fec)) continue;
    const std::string name = it->path().filename().string();
    if (core::is_temp_name(name) || name.ends_with(".target") || name.ends_with(".error")) continue;
    if (core::is_file(target_path(it->path()))) jobs.push_back(it->path());
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return jobs;
}

// The ending is added to the full name, so "a.pdf" and "a.docx" have separate records.
fs::path target_path(const fs::path& job) { return job.string() + ".target"; }
fs::path error_path(const fs::path& job) { return job.string() + ".error"; }

std::optional<EnrichTarget> read_target(const fs::path& job) {
  auto text = core::read_file_if_exists(target_path(job));
  if (!text) return std::nullopt;
  auto record = core::try_parse_json(*text);
  if (!record || !record->is_object()) throw std::runtime_error("target record is not a JSON object");
  EnrichTarget t;
  t.main_file = text_or(*record, "main_file", "");
  if (t.main_file.empty()) throw std::runtime_error("target record has no main_file");
  t.source_label = text_or(*record, "source_label", job.filename().string());
  t.kind = text_or(*record, "kind", KIND_FILE);
  t.page_dir = text_or(*record, "page_dir", "summaries");
  return t;
}

}  // namespace kb::maintenance
