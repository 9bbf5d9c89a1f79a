// Ready-made document-type templates: six filled-in definitions (names, aliases,
// detection keywords, fields, sections, writing requirements and guidance, in both
// languages) that the add-type menu offers. Choosing one creates an ordinary customer
// record through the store, which the administrator then adapts; the templates
// themselves are fixed content of the program.
//
// Thread-safety: constant tables; every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::doctypes {

// One language's half of a template.
struct TemplateBlock {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> detect;
  std::vector<std::string> fields;
  std::vector<std::string> sections;
  std::string summary;
  std::string depth;
  std::string keep;
  int min_points = 0;
  std::string guidance;  // the guidance body in this language
};

struct TypeTemplate {
  std::string id;
  std::string icon;
  TemplateBlock zh;
  TemplateBlock en;
};

// The six templates in menu order: contract, meeting, sop, quality, training,
// research_note.
extern const std::vector<TypeTemplate> TEMPLATES;

// One {id, icon, name, zh, en, fields, sections, detect} per template, in table order: the
// name in the language ("en" when lang begins with "en" in any case, else "zh"), `zh` and
// `en` its two names, the three others the numbers of items of those lists in that language.
json listing(std::string_view lang = "");

// The bilingual definition sent into the store, or nothing for an id outside the table
// (exact match): {zh, en, aliases, profile: {zh: {...}, en: {...}}, guidance: {zh, en,
// triggers}}; the aliases are the Chinese ones then the English ones and the triggers the
// Chinese detect list then the English one, a repeat kept only at its first place.
std::optional<json> payload(std::string_view template_id);

}  // namespace kb::doctypes
