/*
 * Supplies the fixed words of pages and reports in Chinese or English and recognises which of the
 * two a page was written in. L and colon choose by an override or, without one, by the current
 * settings snapshot, while detect_label_lang works backwards by matching a page's headings against
 * the same table.
 */
#include "settings/labels.h"

#include <set>

#include "core/text.h"
#include "settings/config.h"

namespace kb::settings {

// These texts are also what detect_label_lang compares headings with, exactly, so pages that carry
// a former wording stop counting once a text is changed.
const std::vector<Label> LABELS = {
    {"type", "類型", "Type"},
    {"outline", "大綱", "Outline"},
    {"key_points", "關鍵知識點", "Key points"},
    {"attributes", "關鍵欄位", "Key fields"},
    {"attr_key", "欄位", "Field"},
    {"attr_value", "值", "Value"},
    {"entities", "關鍵實體", "Key entities"},
    {"concepts", "相關概念", "Related concepts"},
    {"relations", "實體關係", "Entity relations"},
    {"related", "可能關聯", "Possibly related"},
    {"enrich_source", "補充來源", "Additional source"},
    {"rp_default_title", "知識庫彙整報告", "Knowledge Base Report"},
    {"rp_file_prefix", "彙整報告", "Report"},
    {"rp_generated", "產生時間", "Generated"},
    {"rp_author", "產生者", "Author"},
    {"rp_topic", "主題", "Topic"},
    {"rp_summary", "摘要", "Summary"},
    {"rp_sources", "資料來源", "Sources"},
    {"rp_ai_tag", "由 AI 生成", "AI-generated"},
    {"rp_ai_notice", "本報告由 AI 依知識庫內容自動彙整,可能有錯誤或遺漏,引用前請對照原始文件核實。",
     "This report was compiled automatically by AI from the knowledge base. It may contain errors or omissions — "
     "verify against the original documents before relying on it."},
};

const char* const PROMPT_RULE =
    "中文一律使用繁體中文(台灣用字),不要出現任何簡體字;就算來源是簡體,輸出也要寫成繁體。";

namespace {
bool chooses_en(std::string_view lang_override) {
  if (lang_override.empty()) return lang() == "en";
  return core::starts_with_ci(lang_override, "en");
}
}  // namespace

std::string lang() { return core::starts_with_ci(core::lower(current()->kb_lang), "en") ? "en" : "zh"; }

bool is_en() { return lang() == "en"; }

std::string L(std::string_view key, std::string_view lang_override) {
  for (const auto& row : LABELS) {
    if (key != row.key) continue;
    const bool en = chooses_en(lang_override);
    const char* text = en ? row.en : row.zh;
    // A row without English text falls back to the Chinese one.
    return (text && *text) ? text : row.zh;
  }
  return std::string(key);
}

std::string colon(std::string_view lang_override) { return chooses_en(lang_override) ? ": " : ":"; }

std::optional<std::string> detect_label_lang(std::string_view markdown) {
  if (markdown.empty()) return std::nullopt;
  std::set<std::string> headings;
  for (const auto& line : core::split_lines(markdown)) {
    // Headings of level two and deeper count; a single "#" title or an indented line does not.
    if (!line.starts_with("##")) continue;
    size_t i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    // The set counts a repeated heading once.
    headings.insert(core::trim(std::string_view(line).substr(i)));
  }
  if (headings.empty()) return std::nullopt;
  int zh = 0, en = 0;
  for (const auto& row : LABELS) {
    if (headings.count(row.zh)) ++zh;
    if (headings.count(row.en)) ++en;
  }
  // A tie, including no known heading at all, gives no answer. With "Outline", "Key points" and
  // "類型" the count is 2 to 1 and the result is "en".
  if (zh == en) return std::nullopt;
  return zh > en ? "zh" : "en";
}

}  // namespace kb::settings
