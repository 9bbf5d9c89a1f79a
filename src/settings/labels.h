// Knowledge-base skeleton words in two languages and the choice between them.
//
// The knowledge-base language (KB_LANG) decides the fixed headings written into wiki pages
// and reports; it is read at every call, so a changed setting applies to pages written
// afterwards. The tables are constant and safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::settings {

struct Label {
  const char* key;
  const char* zh;
  const char* en;
};

// The skeleton words, in their order: eleven for wiki pages, then the rp_ keys of reports.
extern const std::vector<Label> LABELS;

// The prompt sentence that demands Traditional characters.
extern const char* const PROMPT_RULE;

// "en" when KB_LANG, lower-cased, begins with "en"; else "zh".
std::string lang();
bool is_en();
// The key's text in the chosen language (an override beginning with "en" in any case
// chooses English, any other non-empty one Chinese, none the knowledge-base language).
// A key not in the table returns the key itself.
std::string L(std::string_view key, std::string_view lang_override = "");
// ": " in English, ":" in Chinese.
std::string colon(std::string_view lang_override = "");
// The skeleton language of a page by its "##" headings: "zh", "en" or nothing.
std::optional<std::string> detect_label_lang(std::string_view markdown);

}  // namespace kb::settings
