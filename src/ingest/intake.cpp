#include "ingest/intake.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "convert/dispatcher.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/links.h"
#include "core/paths.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "ingest/ingested.h"
#include "ingest/version.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/node_page.h"
#include "wiki/page_changes.h"
#include "wiki/page_files.h"
#include "wiki/wiki_lock.h"

namespace kb::ingest {
namespace {

std::mutex pending_mutex;  // serialises read-change-write of pending_doctypes.json

json read_pending() {
  auto text = core::read_file_if_exists(pending_file());
  if (!text) return json::object();
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

void write_pending(const json& value) {
  try {
    core::atomic_write(pending_file(), core::dump_pretty(value, 2));
  } catch (const std::exception&) {
    // A failed write is ignored: the file keeps its previous state.
  }
}

std::optional<std::string> reduce_lang(const std::string& lang) {
  if (lang.empty()) return std::nullopt;
  return core::starts_with_ci(lang, "en") ? "en" : "zh";
}

void print_line(const std::string& tag, const std::string& text) { core::say("  [" + tag + "] " + text); }

json failure(const std::string& file, const std::string& reason) {
  return json{{"ok", false}, {"file", file}, {"reason", reason}};
}

}  // namespace

bool is_allowed_name(const std::string& name) {
  const fs::path p(name);
  return p.has_extension() && convert::converter_for(core::ascii_lower(p.extension().string())).has_value();
}

std::vector<std::string> list_names(const fs::path& folder, const std::string& suffix) {
  std::vector<std::string> out;
  for (auto& name : core::file_names_in(folder)) {
    if (name.ends_with(".retry") || name.ends_with(".error") || core::is_temp_name(name)) continue;
    if (!suffix.empty() && !name.ends_with(suffix)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::mutex& intake_mutex() {
  static std::mutex m;
  return m;
}

fs::path pending_file() { return settings::paths_for().base / "pending_doctypes.json"; }

namespace {

json pending_record(const std::string& doc_type, const std::string& lang) {
  const auto reduced = reduce_lang(lang);
  json type = nullptr;
  if (!doc_type.empty()) type = doctypes::normalize_doctype(doc_type, reduced.value_or(""));
  return json{{"doc_type", type}, {"lang", reduced ? json(*reduced) : json(nullptr)}};
}

}  // namespace

void remember_for_stem(const std::string& stem, const std::string& doc_type, const std::string& lang) {
  remember_many({ResetMemo{stem, doc_type, lang}});
}

void remember_many(const std::vector<ResetMemo>& memos) {
  std::vector<std::pair<std::string, json>> records;
  for (const auto& m : memos)
    if (!m.doc_type.empty() || !m.lang.empty()) records.emplace_back(m.stem, pending_record(m.doc_type, m.lang));
  if (records.empty()) return;
  std::lock_guard<std::mutex> lock(pending_mutex);
  json all = read_pending();
  for (auto& [stem, record] : records) all[stem] = std::move(record);
  write_pending(all);
}

void remember_for_stems(const std::vector<std::string>& stems, const std::string& doc_type, const std::string& lang) {
  if (stems.empty() || (doc_type.empty() && lang.empty())) return;
  const auto reduced = reduce_lang(lang);
  json type = nullptr;
  if (!doc_type.empty()) type = doctypes::normalize_doctype(doc_type, reduced.value_or(""));
  std::lock_guard<std::mutex> lock(pending_mutex);
  json all = read_pending();
  for (const auto& stem : stems)
    all[stem] = json{{"doc_type", type}, {"lang", reduced ? json(*reduced) : json(nullptr)}};
  write_pending(all);
}

void _remember_doctype(const std::string& file_name, const std::string& doc_type, const std::string& lang) {
  remember_for_stem(file_stem(core::last_component_or_empty(file_name)), doc_type, lang);
}

Remembered _take_doctype(const std::string& stem) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  const json all = read_pending();
  Remembered r;
  auto it = all.find(stem);
  if (it == all.end()) return r;
  if (it->is_string()) {
    if (!it->get<std::string>().empty()) r.doc_type = it->get<std::string>();
    return r;
  }
  if (!it->is_object()) return r;
  if (auto t = it->find("doc_type"); t != it->end() && t->is_string() && !t->get<std::string>().empty())
    r.doc_type = t->get<std::string>();
  if (auto l = it->find("lang"); l != it->end() && l->is_string() && !l->get<std::string>().empty())
    r.lang = l->get<std::string>();
  return r;
}

void _forget_doctype(const std::string& stem) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  json all = read_pending();
  if (!all.contains(stem)) return;
  all.erase(stem);
  write_pending(all);
}

void forget_unqueued(const std::string& name) {
  const auto paths = settings::paths_for();
  if (core::is_file(paths.inbox / name) || core::is_file(paths.staging / (file_stem(name) + ".md"))) return;
  _forget_doctype(file_stem(name));
}

fs::path new_backup_dir(const std::string& prefix) {
  const fs::path deleted = settings::paths_for().base / "deleted";
  const std::string stamp = prefix + "_" + core::format_local(std::time(nullptr), "%Y%m%d_%H%M%S");
  fs::create_directories(deleted);
  // Claimed by creating it, so two resets in the same second never share a folder.
  fs::path candidate = deleted / stamp;
  for (int n = 2; !fs::create_directory(candidate); ++n) candidate = deleted / (stamp + "_" + std::to_string(n));
  return candidate;
}

std::vector<std::string> _strip_backlinks(const wiki::WikiLock& held, const std::string& summary_slug,
                                          const std::string& log_tag, const std::vector<fs::path>& pages) {
  const std::string link = wiki::wiki_link(wiki::SUMMARIES, summary_slug);
  std::vector<std::string> orphans;
  for (const auto& page : pages) {
    std::string text;
    try {
      text = wiki::read_page(page);
    } catch (const std::exception&) {
      continue;
    }
    if (!core::contains(text, link)) continue;
    const std::string folder = page.parent_path().filename().string();
    std::vector<std::string> kept;
    for (const auto& line : core::split_lines(text))
      if (!core::contains(line, link)) kept.push_back(line);
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    const std::string rest = core::join(kept, "\n") + "\n";
    if (core::contains(rest, "[[summaries/")) {
      try {
        wiki::write_node_page(held, folder, page.stem().string(), rest);
      } catch (const std::exception& e) {
        print_line(log_tag, "無法改寫 " + page.filename().string() + "：" + core::console_text(e));
      }
      continue;
    }
    std::error_code ec;
    if (wiki::remove_page(page, ec)) {
      orphans.push_back(folder + "/" + page.filename().string());
    } else {
      print_line(log_tag, "無法刪除 " + folder + "/" + page.filename().string() + "：" + ec.message());
    }
  }
  return orphans;
}

namespace {

// Whole copies of the node pages into <backup>/<folder>/, before any of them changes. A
// page already there was copied by an earlier reset of the same run, before that reset
// changed it: that copy is the one to keep.
void back_up_node_pages(const std::vector<fs::path>& pages, const fs::path& backup_dir) {
  for (const auto& page : pages) {
    const fs::path copy = backup_dir / page.parent_path().filename() / page.filename();
    if (!core::is_file(copy)) core::copy_whole(page, copy);
  }
}

}  // namespace

std::vector<std::string> _strip_backlinks(const std::string& summary_slug, const std::string& log_tag,
                                          const std::optional<fs::path>& backup_dir) {
  const fs::path wiki = settings::paths_for().wiki;
  wiki::WikiLock lock(wiki);
  const std::vector<fs::path> pages = wiki::pages_linking(wiki, summary_slug);
  if (backup_dir) {
    try {
      back_up_node_pages(pages, *backup_dir);
    } catch (const std::exception& e) {
      print_line(log_tag, std::string("備份失敗：") + core::console_text(e));
      return {};
    }
  }
  return _strip_backlinks(lock, summary_slug, log_tag, pages);
}

namespace {

struct EntryFacts {
  std::string source;
  ResetMemo memo;
  fs::path staging_copy;
  fs::path kept_upload;
  // Whether a reset without a stale staging copy skips it as no_source.
  bool no_source() const {
    return !core::is_file(staging_copy) && (source.empty() || !core::is_file(kept_upload));
  }
};

EntryFacts entry_facts(const std::string& text, const std::string& slug, bool keep_type) {
  const auto paths = settings::paths_for();
  const wiki::FrontMatter front = wiki::read_front_text(text);
  EntryFacts f;
  f.source = core::last_component_or_empty(front.get("source"));
  f.memo.stem = f.source.empty() ? slug : file_stem(f.source);
  f.memo.doc_type = keep_type ? front.get("doc_type") : "";
  f.memo.lang = settings::detect_label_lang(text).value_or("");
  f.staging_copy = paths.staging / (f.memo.stem + ".md");
  f.kept_upload = f.source.empty() ? fs::path() : paths.sources / f.source;
  return f;
}

}  // namespace

void _remember_resets(const std::vector<std::string>& summary_files, bool keep_type) {
  const fs::path summaries = settings::paths_for().wiki / wiki::SUMMARIES;
  std::vector<ResetMemo> memos;
  for (const auto& name : summary_files) {
    const std::string file = core::last_component_or_empty(name);
    if (file.empty()) continue;
    try {
      const EntryFacts f = entry_facts(wiki::read_page(summaries / file), fs::path(file).stem().string(), keep_type);
      if (!f.no_source()) memos.push_back(f.memo);
    } catch (const std::exception&) {
    }
  }
  remember_many(memos);
}

json _reanalyze_prepare(const std::string& summary_file, bool keep_type, const fs::path& backup_dir,
                        bool stale_staging, const wiki::BacklinkIndex* index, bool remembered) {
  const auto paths = settings::paths_for();
  const std::string file = core::last_component_or_empty(summary_file);
  const fs::path page = paths.wiki / wiki::SUMMARIES / file;
  wiki::WikiLock lock(paths.wiki);
  if (file.empty() || !core::is_file(page)) return failure(file, "entry_missing");

  std::string text;
  try {
    text = wiki::read_page(page);
  } catch (const std::exception& e) {
    return failure(file, std::string("entry_missing"));
  }
  const std::string slug = page.stem().string();
  const EntryFacts facts = entry_facts(text, slug, keep_type);
  const std::string& source = facts.source;
  const std::string& stem = facts.memo.stem;
  const fs::path& staging_copy = facts.staging_copy;
  const fs::path& kept_upload = facts.kept_upload;
  if (!stale_staging && facts.no_source()) {
    json r = failure(file, "no_source");
    r["source"] = source;
    return r;
  }

  // Everything this reset removes or rewrites is copied, whole, before the first change.
  std::vector<fs::path> node_pages = index ? index->pages_linking(slug) : wiki::pages_linking(paths.wiki, slug);
  const std::vector<fs::path> markers = wiki::merge_markers_of(paths.wiki, slug);
  try {
    fs::create_directories(backup_dir);
    core::copy_whole(page, backup_dir / file);
    for (const auto& extra : wiki::entry_enrichment_pages(paths.wiki, slug))
      core::copy_whole(extra, backup_dir / extra.filename());
    std::erase_if(node_pages, [](const fs::path& p) { return !core::is_file(p); });
    back_up_node_pages(node_pages, backup_dir);
    for (const auto& marker : markers) core::copy_whole(marker, backup_dir / marker.filename());
  } catch (const std::exception& e) {
    return failure(file, std::string("backup_failed: ") + e.what());
  }

  // The type and language are remembered before the bytes land in inbox/, and the source
  // is back in inbox/ before anything of the entry goes: a reset cut short still leaves
  // a document the loops build again.
  const std::string& doc_type = facts.memo.doc_type;
  if (!remembered) remember_many({facts.memo});
  std::string stage = "ingest";
  if (!stale_staging && !core::is_file(staging_copy)) {
    try {
      // Copied under a temporary name and renamed in: the convert loop may take an inbox
      // file the moment its name appears, and must never read half of it. The temporary
      // name is short, so a source name near the file-name limit still fits.
      static std::atomic<unsigned long> requeue_counter{0};
      fs::create_directories(paths.inbox);
      const fs::path temp = paths.inbox / (".requeue." + std::to_string(::getpid()) + "-" +
                                           std::to_string(++requeue_counter) + ".tmp");
      try {
        core::copy_keeping_times(kept_upload, temp);
        core::move_into_place(temp, paths.inbox / source);
      } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
      }
      stage = "convert";
    } catch (const std::exception& e) {
      return failure(file, std::string("requeue_failed: ") + e.what());
    }
  }

  const std::vector<std::string> orphans = _strip_backlinks(lock, slug, "reanalyze", node_pages);
  for (const auto& marker : markers) {
    std::error_code ec;
    if (!wiki::remove_page(marker, ec) && ec)
      print_line("reanalyze", "無法刪除 " + marker.filename().string() + "：" + ec.message());
  }
  // A stale staging copy goes before the page: the build loop must never see the entry
  // gone while the old text still waits in staging, or it would build the old version.
  if (stale_staging) {
    std::error_code ec;
    if (core::is_file(staging_copy) && (!fs::remove(staging_copy, ec) || ec))
      print_line("reanalyze", "無法刪除 " + staging_copy.filename().string() + "：" + ec.message());
  }
  {
    std::error_code ec;
    fs::remove(core::side_file(paths.staging / (stem + ".md"), ".retry"), ec);
  }
  {
    std::error_code ec;
    if (!wiki::remove_page(page, ec)) return failure(file, "delete_failed: " + ec.message());
  }

  json orphan_list = json::array();
  for (const auto& o : orphans) orphan_list.push_back(o);
  return json{{"ok", true},       {"file", file},         {"slug", slug},    {"source", source},
              {"doc_type", doc_type}, {"orphans", orphan_list}, {"stage", stage}};
}

json _prepare_update(const std::string& file_name) {
  const auto paths = settings::paths_for();
  const std::string name = core::last_component_or_empty(file_name);
  const std::string slug = wiki::slugify(name);
  for (const std::string& stem : {slug, file_stem(name)}) {
    if (!wiki::is_page_slug(stem)) continue;
    const std::string entry = stem + ".md";
    if (!core::is_file(paths.wiki / wiki::SUMMARIES / entry)) continue;
    fs::path backup;
    try {
      backup = new_backup_dir("reimport");
    } catch (const std::exception& e) {
      // A backup folder that cannot be made is a failed reset, not a failed upload: the
      // caller still writes the new bytes.
      return json{{"entry", entry},
                  {"prepared", false},
                  {"prep_note", std::string("backup_failed: ") + e.what()},
                  {"backup", "reimport_" + core::format_local(std::time(nullptr), "%Y%m%d_%H%M%S")}};
    }
    const json r = _reanalyze_prepare(entry, true, backup, true);
    const bool ok = r.value("ok", false);
    std::error_code ec;
    if (!ok) fs::remove(backup, ec);  // only removed while still empty
    return json{{"entry", entry},
                {"prepared", ok},
                {"prep_note", ok ? "" : r.value("reason", "")},
                {"backup", backup.filename().string()}};
  }
  // A document filed only as a merge marker under another entry: remove the marker and
  // the stale staging copy so the new version is built.
  const auto markers = wiki::is_page_slug(slug) ? wiki::merge_markers_of(paths.wiki, slug) : std::vector<fs::path>{};
  if (!markers.empty()) {
    fs::path backup = "reimport_" + core::format_local(std::time(nullptr), "%Y%m%d_%H%M%S");
    std::string note;
    try {
      backup = new_backup_dir("reimport");
      for (const auto& m : markers) {
        core::copy_keeping_times(m, backup / m.filename());
        std::error_code ec;
        if (!wiki::remove_page(m, ec) && ec) throw fs::filesystem_error("remove", m, ec);
      }
      std::error_code ec;
      wiki::remove_page(paths.staging / (file_stem(name) + ".md"), ec);
      fs::remove(core::side_file(paths.staging / (file_stem(name) + ".md"), ".retry"), ec);
    } catch (const std::exception& e) {
      note = std::string("backup_failed: ") + e.what();
    }
    return json{{"entry", markers.front().filename().string()},
                {"prepared", note.empty()},
                {"prep_note", note},
                {"backup", backup.filename().string()}};
  }
  // No entry yet, but an older version may wait in staging/ (converted and not built, or
  // being built right now): it is no longer the document's current version.
  const fs::path staged = convert::staging_path(name, paths.staging);
  if (core::is_file(staged) && core::last_component_or_empty(source_name_of(staged)) == name) {
    std::error_code ec;
    wiki::remove_page(staged, ec);
    fs::remove(core::side_file(staged, ".retry"), ec);
  }
  return json{{"entry", ""}, {"prepared", false}, {"prep_note", "no_entry_yet"}};
}

namespace {

struct Planned {
  std::string name;
  std::string_view data;
  std::string digest;
  std::string kind, reason;
};

// Classifies one file against the index (and the files planned before it), adding what is
// taken to the index; nothing when it is rejected or skipped.
std::optional<Planned> plan_intake(const std::string& sent_name, std::string_view data, ImportIndex& index,
                                   IntakeLists& lists, const std::string& ui_lang) {
  // Blanks around a name would not survive the pages' front matter, which trims every
  // value: the entry would lose its links to the upload and its staging copy.
  const std::string name = core::trim(sent_name);
  if (name.empty() || !is_allowed_name(name)) {
    lists.rejected.push_back(name);
    return std::nullopt;
  }
  auto [kind, reason] = _import_kind(name, data, index);
  if (kind == "same") {
    lists.skipped.push_back(json{{"name", name}, {"reason", reason}});
    return std::nullopt;
  }
  // One stem, one document: its staging copy and its entry would be another file's.
  if (const auto other = stem_taken_by(name, index)) {
    const core::BiError refusal = convert::same_stem_refusal(*other);
    lists.rejected.push_back(name + "(" + refusal.text(ui_lang) + ")");
    return std::nullopt;
  }
  Planned p{name, data, core::sha256_hex(data), kind, reason};
  add_to_index(index, name, p.digest);
  return p;
}

void land(const Planned& p, IntakeLists& lists, const std::string& doc_type, const std::string& ui_lang) {
  const auto paths = settings::paths_for();
  fs::create_directories(paths.inbox);
  // The bytes become the document's current version: the reset and the write happen
  // while no build writes the pages of an older version (version.h).
  std::lock_guard<std::mutex> current(version_mutex());
  json record = json{{"name", p.name}, {"reason", p.reason}};
  if (p.kind == "updated") {
    const json reset = _prepare_update(p.name);
    for (auto it = reset.begin(); it != reset.end(); ++it) record[it.key()] = it.value();
    if (!doc_type.empty()) _remember_doctype(p.name, doc_type, ui_lang);
  }
  core::atomic_write(paths.inbox / p.name, p.data);
  if (p.kind == "updated") lists.updated.push_back(record);
  else lists.saved.push_back(p.name);
}

}  // namespace

void take_in(const std::string& sent_name, std::string_view data, ImportIndex& index, IntakeLists& lists,
             const std::string& doc_type, const std::string& ui_lang) {
  const auto planned = plan_intake(sent_name, data, index, lists, ui_lang);
  if (!planned) return;
  if (planned->kind != "updated") _remember_doctype(planned->name, doc_type, ui_lang);
  try {
    land(*planned, lists, doc_type, ui_lang);
  } catch (const std::exception&) {
    forget_unqueued(planned->name);
    throw;
  }
}

void take_in_all(const std::vector<IntakeFile>& files, ImportIndex& index, IntakeLists& lists,
                 const std::string& doc_type, const std::string& ui_lang) {
  std::vector<Planned> planned;
  for (const auto& f : files)
    if (auto p = plan_intake(f.name, f.data, index, lists, ui_lang)) planned.push_back(std::move(*p));
  std::vector<std::string> stems;
  for (const auto& p : planned)
    if (p.kind != "updated") stems.push_back(file_stem(core::last_component_or_empty(p.name)));
  remember_for_stems(stems, doc_type, ui_lang);
  for (const auto& p : planned) {
    try {
      land(p, lists, doc_type, ui_lang);
    } catch (const std::exception& e) {
      forget_unqueued(p.name);
      lists.rejected.push_back(p.name + "(寫入失敗:" + core::hide_paths(e.what()) + ")");
    }
  }
}

}  // namespace kb::ingest
