#include "report/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/links.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "report/docx.h"
#include "report/pdf_module.h"
#include "settings/config.h"
#include "settings/labels.h"

namespace kb::report {
namespace {

constexpr size_t kSlugChars = 60;
// Every file of a report; the .json is written last and marks the report whole.
const std::vector<std::string> kStemFiles = {".docx", ".pdf", ".json", ".acl"};

// Stems claimed by saves in progress; a stem is free when none of its files exists and
// no save holds it.
std::mutex g_stem_mutex;
std::set<std::string> g_held_stems;  // guarded by g_stem_mutex

// Claims a free stem for one save: under the process-wide lock, a stem is free when no
// save of this process holds it and none of its report files exists; it is then claimed
// by creating its .acl exclusively, which also keeps saves of other processes apart. When
// the .acl cannot be created for another reason the stem is held in this process only.
class StemHold {
 public:
  StemHold(const fs::path& dir, const std::string& wanted, const std::string& acl) {
    std::lock_guard<std::mutex> lock(g_stem_mutex);
    for (int n = 1;; ++n) {
      const std::string candidate = n == 1 ? wanted : wanted + "_" + std::to_string(n);
      if (g_held_stems.count(candidate)) continue;
      bool present = false;
      for (const auto& ext : kStemFiles) {
        std::error_code ec;
        if (fs::symlink_status(dir / (candidate + ext), ec).type() != fs::file_type::not_found) present = true;
      }
      if (present) continue;
      const fs::path acl_path = dir / (candidate + ".acl");
      const int fd = ::open(acl_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) {
        const bool whole = ::write(fd, acl.data(), acl.size()) == static_cast<ssize_t>(acl.size());
        ::close(fd);
        if (!whole) {
          std::error_code ec;
          fs::remove(acl_path, ec);
        }
      }
      g_held_stems.insert(candidate);
      stem_ = candidate;
      return;
    }
  }
  ~StemHold() {
    std::lock_guard<std::mutex> lock(g_stem_mutex);
    g_held_stems.erase(stem_);
  }
  const std::string& stem() const { return stem_; }

 private:
  std::string stem_;
};

// The stems saves in progress hold right now.
std::set<std::string> held_stems() {
  std::lock_guard<std::mutex> lock(g_stem_mutex);
  return g_held_stems;
}

// The newest modification time of a listed report's files, in nanoseconds: reports saved
// in the same second still tell which came last.
int64_t newest_change_ns(const fs::path& dir, const json& entry) {
  int64_t newest = 0;
  for (const auto& f : entry["files"]) {
    struct stat st {};
    if (::stat((dir / f["name"].get<std::string>()).c_str(), &st) != 0) continue;
    newest = std::max<int64_t>(newest, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return newest;
}

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const core::BiValueError*>(&e))
    return "ValueError";
  return "RuntimeError";
}

// The stem of a request or caller: its last path component; empty when there is none.
std::string clean_stem(const std::string& stem) { return core::last_component_or_empty(stem); }

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A regular file of the folder, or a link that resolves to one inside it.
bool is_listed_file(const fs::path& dir, const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::regular) return true;
  if (st.type() != fs::file_type::symlink) return false;
  return fs::is_regular_file(p, ec) && core::is_inside(dir, p);
}

// Removes every file of a stem (a link as the link, never followed); the names removed.
std::vector<std::string> remove_stem_files(const fs::path& dir, const std::string& stem) {
  std::vector<std::string> removed;
  for (const auto& ext : kStemFiles) {
    const std::string name = stem + ext;
    std::error_code ec;
    const auto type = fs::symlink_status(dir / name, ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    if (fs::remove(dir / name, ec) && !ec) removed.push_back(name);
  }
  return removed;
}

std::string temp_name(const std::string& stem, const std::string& ext) {
  static std::atomic<unsigned> counter{0};
  return "." + stem + ext + "." + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".tmp";
}

}  // namespace

fs::path reports_dir(const fs::path& base) { return base / REPORTS_DIRNAME; }

std::string slugify_filename(const std::string& title) {
  static const core::Regex reserved(R"([\\/:*?"<>|]+)");
  static const core::Regex blanks(R"(\s+)");
  std::string s = core::safe_file_name_text(title, std::string::npos);
  s = reserved.replace(s, [](const core::Match&) { return std::string(); });
  s = core::trim(s);
  s = blanks.replace(s, [](const core::Match&) { return std::string("_"); });
  if (s.empty()) s = "report";
  s = core::cp_prefix(s, kSlugChars);
  return core::safe_file_name_text(s, 180);
}

std::string report_stem(std::time_t when, const std::string& title) {
  return core::format_local(when, "%Y%m%d_%H%M%S") + "_" + slugify_filename(title);
}

std::string stem_of(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

json save_report(const fs::path& base, const ReportDoc& report, const std::string& access, const SaveOptions& options) {
  const fs::path dir = reports_dir(base);
  fs::create_directories(dir);
  const std::time_t now = options.now ? options.now() : std::time(nullptr);
  // The access file goes first (it claims the stem), so a report's files never exist
  // without it.
  const std::string acl = core::trim(access).empty() ? std::string("*") : access;
  StemHold hold(dir, report_stem(now, report.title()), acl);
  const std::string& stem = hold.stem();

  json files = json::array();
  json errors = json::array();

  const Renderer docx = options.docx ? options.docx : [](const ReportDoc& r, const fs::path& p) { render_docx(r, p); };
  const Renderer pdf = options.pdf ? options.pdf : [&options](const ReportDoc& r, const fs::path& p) {
    pdf_renderer().render_pdf(r, p, options.font_search);
  };
  for (const auto& [format, render] : {std::pair<std::string, const Renderer*>{"docx", &docx}, {"pdf", &pdf}}) {
    const std::string name = stem + "." + format;
    const fs::path tmp = dir / temp_name(stem, "." + format);
    try {
      (*render)(report, tmp);
      core::move_into_place(tmp, dir / name);
      files.push_back(json{{"format", format}, {"name", name}, {"size", static_cast<int64_t>(fs::file_size(dir / name))}});
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(tmp, ec);
      // The record reaches the person who asked: no folder in it (the console has it all).
      errors.push_back(format + ":" + error_kind(e) + " " + core::hide_paths(e.what()));
      bool has_table = false;
      for (const auto& s : report.sections())
        if (s.is_object() && s.contains("table")) has_table = true;
      const auto font = _find_cjk_font(options.font_search);
      core::say("  [report] " + format + " 產出失敗 —— 完整堆疊:");
      core::say(error_kind(e) + ": " + e.what());
      core::say("  [report] 環境:字型=" + (font ? font->string() : std::string("none")) + " 語言=" + report.lang() +
                " 章節=" + std::to_string(report.sections().size()) + " 有對照表=" + (has_table ? "True" : "False"));
    }
  }

  // The .json goes last: it marks the report whole. Without it the report would never be
  // listed, so its renderings and access file go too rather than stay behind as a half.
  bool preview = false;
  try {
    core::atomic_write(dir / (stem + ".json"), core::dump_pretty(report.to_dict(), 1));
    preview = true;
  } catch (const std::exception& e) {
    errors.push_back(std::string("preview:") + error_kind(e) + " " + core::hide_paths(e.what()));
    remove_stem_files(dir, stem);
    files = json::array();
  }

  json record = json::object();
  record["title"] = report.title();
  record["stem"] = stem;
  record["files"] = std::move(files);
  record["errors"] = std::move(errors);
  record["preview"] = preview;
  return record;
}

json list_reports(const fs::path& base) {
  const fs::path dir = reports_dir(base);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return json::array();
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());

  struct Group {
    std::string stem;
    json files = json::array();
    int64_t size = 0;
    int64_t created = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& name : names) {
    if (core::is_temp_name(name)) continue;
    const std::string ext = core::ascii_lower(fs::path(name).extension().string());
    if (ext != ".docx" && ext != ".pdf") continue;
    const fs::path p = dir / name;
    if (!is_listed_file(dir, p)) continue;
    // Only a whole report is listed: its .json, written last, marks it so.
    if (!is_plain_file(dir / (stem_of(name) + ".json"))) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t secs = static_cast<int64_t>(st.st_mtime);
    const std::string stem = stem_of(name);
    auto [pos, fresh] = index.emplace(stem, groups.size());
    if (fresh) groups.push_back(Group{stem});
    Group& g = groups[pos->second];
    g.files.push_back(json{{"format", ext.substr(1)}, {"name", name}, {"size", static_cast<int64_t>(size)}});
    g.size += static_cast<int64_t>(size);
    g.created = std::max(g.created, secs);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.created > b.created; });

  json out = json::array();
  for (auto& g : groups) {
    std::vector<json> files(g.files.begin(), g.files.end());
    std::stable_sort(files.begin(), files.end(),
                     [](const json& a, const json& b) { return a["format"].get<std::string>() < b["format"].get<std::string>(); });
    std::string title = g.stem;
    const size_t first = g.stem.find('_');
    if (first != std::string::npos) {
      const size_t second = g.stem.find('_', first + 1);
      title = g.stem.substr((second != std::string::npos ? second : first) + 1);
    }
    json entry = json::object();
    entry["stem"] = g.stem;
    entry["files"] = json(files);
    entry["size"] = g.size;
    entry["created"] = g.created;
    entry["title"] = core::replace_all(title, "_", " ");
    entry["preview"] = is_plain_file(dir / (g.stem + ".json"));
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<json> read_report(const fs::path& base, const std::string& stem) {
  const std::string s = clean_stem(stem);
  if (s.empty()) return std::nullopt;
  const auto text = core::read_file_if_exists(reports_dir(base) / (s + ".json"));
  if (!text) return std::nullopt;
  auto value = core::try_parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string report_acl(const fs::path& base, const std::string& stem) {
  const std::string s = clean_stem(stem);
  if (s.empty()) return "*";
  const auto text = core::read_file_if_exists(reports_dir(base) / (s + ".acl"));
  if (!text || core::trim(*text).empty()) return "*";
  return *text;
}

std::string report_lang(const fs::path& base, const std::string& stem) {
  const auto stored = read_report(base, stem);
  if (!stored) return "";
  const std::string lang = core::lower(core::get_string(*stored, "lang"));
  if (lang.empty()) return "";
  return lang.rfind("en", 0) == 0 ? "en" : "zh";
}

std::vector<std::string> delete_report(const fs::path& base, const std::string& stem) {
  const std::string s = clean_stem(stem);
  const fs::path dir = reports_dir(base);
  std::error_code ec;
  if (s.empty() || !fs::is_directory(dir, ec)) return {};
  return remove_stem_files(dir, s);
}

size_t remove_partial_reports(const fs::path& base) {
  const fs::path dir = reports_dir(base);
  // A stem with an access file is one a save of ours claimed; without its .json that save
  // never finished. Files placed there by hand (no access file) are left alone.
  std::set<std::string> claimed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!core::is_temp_name(name) && name.ends_with(".acl")) claimed.insert(name.substr(0, name.size() - 4));
  }
  const std::set<std::string> saving = held_stems();
  size_t removed = 0;
  for (const auto& stem : claimed) {
    if (saving.count(stem) || is_plain_file(dir / (stem + ".json"))) continue;
    removed += remove_stem_files(dir, stem).size();
  }
  return removed;
}

std::vector<std::string> prune_reports(const fs::path& base, int64_t keep, const std::string& spare) {
  std::vector<std::string> removed;
  if (keep <= 0) return removed;
  const fs::path dir = reports_dir(base);
  const json listing = list_reports(base);
  // Taken after the listing: a stem claimed later has no files in it, and one released
  // meanwhile is whole by then.
  const std::set<std::string> saving = held_stems();
  struct Listed {
    std::string stem;
    int64_t newest_ns;
  };
  std::vector<Listed> others;
  bool spare_listed = false;
  for (const auto& entry : listing) {
    std::string stem = entry["stem"].get<std::string>();
    if (!spare.empty() && stem == spare) {
      spare_listed = true;
      continue;
    }
    // Another save is still writing this report: it is not whole yet, and that save
    // prunes in its turn once it is.
    if (saving.count(stem)) continue;
    others.push_back(Listed{std::move(stem), newest_change_ns(dir, entry)});
  }
  // Newest first; the listing's order (its time in seconds, then name) settles a tie.
  std::stable_sort(others.begin(), others.end(), [](const Listed& a, const Listed& b) { return a.newest_ns > b.newest_ns; });
  // The report just saved is kept and takes one of the places.
  const size_t room = static_cast<size_t>(keep) - (spare_listed ? 1 : 0);
  for (size_t i = room; i < others.size(); ++i)
    for (auto& name : delete_report(base, others[i].stem)) removed.push_back(std::move(name));
  return removed;
}

std::vector<std::string> prune_reports(const fs::path& base, const std::string& spare) {
  return prune_reports(base, settings::current()->report_keep, spare);
}

std::string download_name(const std::string& file_name, const std::string& language) {
  static const core::Regex dated(R"(^(\d{8})_(\d{6})_(.*)$)", core::Regex::kDotAll);
  const std::string prefix = settings::L("rp_file_prefix", language);
  const std::string stem = stem_of(file_name);
  const std::string ext = file_name.substr(stem.size());
  if (auto m = dated.match(stem)) {
    std::vector<std::string> parts{prefix};
    if (!core::trim(m->str(3)).empty()) parts.push_back(m->str(3));
    parts.push_back(m->str(1));
    return core::join(parts, "_") + ext;
  }
  return prefix + "_" + stem + ext;
}

std::string download_name_ascii(const std::string& file_name, const std::string& today) {
  static const core::Regex dated(R"(^(\d{8})_(\d{6})_(.*)$)", core::Regex::kDotAll);
  static const core::Regex other(R"([^A-Za-z0-9._-]+)");
  const std::string stem = stem_of(file_name);
  const std::string ext = file_name.substr(stem.size());
  std::string date, title;
  if (auto m = dated.match(stem)) {
    date = m->str(1);
    title = m->str(3);
  } else {
    date = today.empty() ? core::format_local(std::time(nullptr), "%Y%m%d") : today;
    title = stem;
  }
  title = core::trim_chars(other.replace(title, [](const core::Match&) { return std::string("_"); }), "_");
  size_t alnum = 0;
  for (char c : title)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ++alnum;
  std::vector<std::string> parts{"report"};
  if (alnum >= 3) parts.push_back(title);
  parts.push_back(date);
  return core::join(parts, "_") + ext;
}

}  // namespace kb::report
