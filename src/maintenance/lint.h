// The wiki health check: countable quality indicators of one wiki folder (pages nothing
// links to, links that point nowhere, pages too short to hold anything, entities and
// concepts known from one source, summaries whose extraction held no valid JSON), answered
// as JSON and written as the markdown report `lint_report.md` of the checked folder.
// Changes no page. Reads every page once; safe to run beside the writers (each page is
// read whole, as one version).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/handler.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

// The folders checked, in order, and their names in the report.
inline constexpr std::array<const char*, 3> CATEGORIES = {"summaries", "entities", "concepts"};
inline constexpr std::array<const char*, 3> CAT_NAMES = {"來源摘要", "實體頁", "概念頁"};
// [[target]] or [[target|label]]; group 1 is the target.
inline constexpr const char* LINK_RE = "\\[\\[([^\\]|]+)(?:\\|[^\\]]*)?\\]\\]";

inline constexpr const char* LINT_REPORT = "lint_report.md";

// The link target as a file path inside the wiki folder: trimmed, ".md" added unless it
// ends so.
std::string _norm_target(std::string_view target);

// "✅ 健康", "⚠️ 輕微問題", "🟠 需要關注" or "🔴 需要整理".
std::string health_grade(int total_issues);

// Checks the wiki folder and writes its report; `when` is the report's time line
// (local "YYYY-MM-DD HH:MM", now when empty). Throws when a page cannot be read or the
// report cannot be written.
json run_lint(const fs::path& wiki_dir, const std::string& when = "");

// GET /api/lint?tag=
void handle_lint(http::Handler& h);

}  // namespace kb::maintenance
