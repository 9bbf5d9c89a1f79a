/*
 * Checks one wiki folder in two passes and reports what it finds. The first pass reads the pages
 * of each category, totals their sizes and collects their links; the second judges each page
 * against the complete link map, filling JSON arrays and report lines side by side. run_lint
 * writes the report and returns the same figures as JSON, and handle_lint maps the request's tag
 * to a folder and sends that JSON. Page keys and normalised link targets share one form, which is
 * what lets them be compared.
 */
#include "maintenance/lint.h"

#include <ctime>
#include <map>
#include <set>

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "wiki/folders.h"

namespace kb::maintenance {
namespace {

// One page as read in the first pass, kept in memory so that the second pass need not read it
// again.
struct LintPage {
  std::string key;  // "<category>/<file name>"
  // Index into CATEGORIES; 0 is the summaries, anything else a node page.
  size_t category;
  std::string text;
  std::vector<std::string> targets;  // distinct, in order of first appearance
};

// Counts occurrences that do not overlap. The part must not be empty, or the search would never
// advance.
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Whether the target names a file inside the wiki folder. A target that would leave it
// (absolute, a ".." part, a link pointing outside) is never looked up outside.
bool target_exists(const fs::path& wiki, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
  // Whole path parts are compared, so a name such as "a..b.md" is still allowed.
  for (const auto& part : core::split(target, "/"))
    if (part == "..") return false;
  try {
    return core::is_file(core::join_inside(wiki, target));
  } catch (const std::exception&) {
    return false;
  }
}

std::string report_item(const std::string& text) { return "- " + text; }
std::string ticked(const std::string& text) { return "`" + text + "`"; }

void add_section(std::vector<std::string>& lines, const std::string& title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  lines.push_back("## " + title + "（" + std::to_string(items.size()) + " 個）");
  lines.push_back("");
  // Long lists are cut at 20: with 23 items the heading says 23, 20 are listed and the last line
  // says 3 more.
  for (size_t i = 0; i < items.size() && i < 20; ++i) lines.push_back(report_item(items[i]));
  if (items.size() > 20) lines.push_back("- …還有 " + std::to_string(items.size() - 20) + " 個");
  lines.push_back("");
}

}  // namespace

// Gives a link the form of LintPage::key: "entities/foo " and "entities/foo.md" both become
// "entities/foo.md". Without this, linked pages would be listed as orphans.
std::string _norm_target(std::string_view target) {
  std::string t = core::trim(target);
  if (!t.ends_with(".md")) t += ".md";
  return t;
}

// The bands are 0, 1 to 9, 10 to 49, and 50 or more.
std::string health_grade(int total) {
  if (total == 0) return "✅ 健康";
  if (total < 10) return "⚠️ 輕微問題";
  if (total < 50) return "🟠 需要關注";
  return "🔴 需要整理";
}

json run_lint(const fs::path& wiki_dir, const std::string& when) {
  static const core::Regex link_re(LINK_RE);
  std::vector<LintPage> pages;
  std::array<uintmax_t, CATEGORIES.size()> sizes{}, counts{};
  std::map<std::string, int> inbound;
  for (size_t c = 0; c < CATEGORIES.size(); ++c) {
    for (const fs::path& path : wiki::list_pages(wiki_dir / CATEGORIES[c])) {
      const std::string raw = core::read_file(path);
      LintPage page{std::string(CATEGORIES[c]) + "/" + path.filename().string(), c, core::to_valid_utf8(raw), {}};
      // The size is that of the bytes on disk, before invalid UTF-8 is repaired.
      sizes[c] += raw.size();
      ++counts[c];
      std::set<std::string> seen;
      for (const auto& m : link_re.find_all(page.text)) {
        const std::string target = _norm_target(m.str(1));
        // Links from pages of every category count here, a page's link to itself included.
        ++inbound[target];
        if (seen.insert(target).second) page.targets.push_back(target);
      }
      pages.push_back(std::move(page));
    }
  }

  std::map<std::string, bool> exists;  // each distinct target is looked up once
  json orphans = json::array(), dead = json::array(), thin = json::array(), single = json::array();
  std::vector<std::string> orphan_items, dead_items, thin_items, single_items, parse_items;
  // Orphans can only be judged now: a page read last may hold the one link to a page read first.
  for (const LintPage& page : pages) {
    const bool node = page.category != 0;
    if (node && inbound.find(page.key) == inbound.end()) {
      orphans.push_back(page.key);
      orphan_items.push_back(ticked(page.key));
    }
    for (const auto& target : page.targets) {
      auto known = exists.find(target);
      if (known == exists.end()) known = exists.emplace(target, target_exists(wiki_dir, target)).first;
      if (known->second) continue;
      // One entry per page and target, so a missing page linked from three pages adds three to the
      // total.
      dead.push_back(json::array({page.key, target}));
      dead_items.push_back(ticked(page.key) + " → " + ticked(target));
    }
    // The whole text is measured, front matter included.
    if (const size_t length = core::cp_length(page.text); length < 100) {
      thin.push_back(json::array({page.key, length}));
      thin_items.push_back(ticked(page.key) + "（" + std::to_string(length) + " 字元）");
    }
    // Occurrences are counted, not distinct summaries; a node page with no such link is listed
    // too.
    if (node && count_of(page.text, "[[summaries/") <= 1) {
      single.push_back(page.key);
      single_items.push_back(ticked(page.key));
    }
    if (!node && core::contains(page.text, "parse_error: true")) parse_items.push_back(ticked(page.key));
  }

  const int parse_errors = static_cast<int>(parse_items.size());
  // Issues are summed, not pages: a short entity page that nothing links to and that links to no
  // summary adds three.
  const int total = static_cast<int>(orphans.size() + dead.size() + thin.size() + single.size()) + parse_errors;
  const std::string health = health_grade(total);
  const std::string wiki_name = wiki_dir.filename().string();

  json stats = json::object();
  std::vector<std::string> lines = {"# Wiki 健康檢查報告（" + wiki_name + "）", "",
                                    "- **檢查時間**：" + (when.empty() ? core::format_local(std::time(nullptr), "%Y-%m-%d %H:%M") : when),
                                    "- **整體狀態**：" + health,
                                    "- **問題總數**：" + std::to_string(total),
                                    "- **頁面總數**：" + std::to_string(pages.size()),
                                    "",
                                    "## 知識庫統計",
                                    "",
                                    "| 分類 | 頁數 | 平均大小 |",
                                    "|------|------|----------|"};
  for (size_t c = 0; c < CATEGORIES.size(); ++c) {
    // An empty category averages 0 and shows a dash. Three pages of 5000 bytes together average
    // 1666, shown as "1.6 KB".
    const uintmax_t avg = counts[c] ? sizes[c] / counts[c] : 0;
    stats[CATEGORIES[c]] = {{"count", counts[c]}, {"avg_size", avg}};
    const std::string shown = avg ? core::format_fixed(static_cast<double>(avg) / 1024.0, 1) + " KB" : "—";
    lines.push_back(std::string("| ") + CAT_NAMES[c] + " | " + std::to_string(counts[c]) + " | " + shown + " |");
  }
  lines.push_back("");
  add_section(lines, "孤立頁（沒被任何來源引用）", orphan_items);
  add_section(lines, "死連結（指向不存在的頁）", dead_items);
  add_section(lines, "空洞頁（< 100 字元）", thin_items);
  add_section(lines, "單一來源實體 / 概念", single_items);
  add_section(lines, "JSON 解析失敗（模型未遵循格式）", parse_items);
  if (total == 0) {
    lines.push_back("## 歡呼");
    lines.push_back("");
    lines.push_back("知識庫目前沒有發現任何問題！");
  }
  const std::string report = core::join(lines, "\n");
  // Written beside the category folders, not inside one, so the next check does not take the
  // report for a page. A failed write throws before any result is returned.
  core::atomic_write(wiki_dir / LINT_REPORT, report);

  return {{"wiki", wiki_name},
          {"stats", stats},
          {"issues", {{"orphans", orphans}, {"dead_links", dead}, {"thin_pages", thin}, {"single_source", single}}},
          {"counts",
           {{"orphans", orphans.size()},
            {"dead_links", dead.size()},
            {"thin_pages", thin.size()},
            {"single_source", single.size()},
            {"parse_errors", parse_errors}}},
          {"total_issues", total},
          {"parse_errors", parse_errors},
          {"pages", pages.size()},
          {"health", health},
          {"report", report}};
}

void handle_lint(http::Handler& h) {
  const std::string tag = h._query_or("tag", "");
  // The tag becomes part of a folder name, so separators and ".." are refused; such a tag is
  // answered like an unknown one, with 404.
  const bool plain = tag.find('/') == std::string::npos && tag.find('\\') == std::string::npos &&
                     tag.find("..") == std::string::npos;
  const std::optional<fs::path> folder = plain ? wiki::wiki_folder_for_tag(tag) : std::nullopt;
  if (!folder || !fs::is_directory(*folder)) {
    const std::string name = folder ? folder->filename().string() : "wiki_" + tag;
    h._send_error(404, "wiki 目錄不存在:" + name, "Wiki directory not found: " + name);
    return;
  }
  json result;
  try {
    result = run_lint(*folder);
  } catch (const std::exception& e) {
    const std::string why = h._err(e);
    h._send(500, json{{"error", h._m("健康檢查報告無法寫入:" + why, "The health report could not be written: " + why)}});
    return;
  }
  h._send(200, result);
}

}  // namespace kb::maintenance
