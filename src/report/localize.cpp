/*
 * Brings entries into the report language in two passes and can set their attributes side by side
 * in a table. _localize_entries first translates and renames foreign attribute names, then sends
 * summaries and key points through _tr_prose and swaps in what came back. An empty callback, a
 * standard exception or an unusable answer leaves the source text in place. _attr_table asks no
 * model and works from a profile's aliases and field order. Between calls only label_cache is
 * kept; its mutex is not held during a model call.
 */
#include "report/localize.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "report/profiles.h"

namespace kb::report {

namespace {

// Key points past the eighth of an entry are not offered for translation, yet one equal to an
// offered text is still replaced.
constexpr size_t kProsePoints = 8;
constexpr size_t kProseMaxChars = 6000;

std::mutex cache_mutex;
// The outer key is the target language, "en" or "zh"; the inner key is the original field name.
std::map<std::string, std::map<std::string, std::string>> label_cache;  // guarded by cache_mutex

std::optional<std::string> cached(const std::string& target, const std::string& name) {
  std::lock_guard lock(cache_mutex);
  auto t = label_cache.find(target);
  if (t == label_cache.end()) return std::nullopt;
  auto it = t->second.find(name);
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

void store(const std::string& target, const std::string& name, const std::string& value) {
  std::lock_guard lock(cache_mutex);
  label_cache[target][name] = value;
}

// Strings come back without JSON quotes and null as empty; other values become compact JSON, so
// [1,2] gives "[1,2]".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_compact(v);
}

// The answer between the first `open` and the last `close` character, or nothing.
std::optional<std::string> cut(const std::string& answer, char open, char close) {
  // A model may wrap its JSON in prose or a code fence: from 'Sure: {"a":"b"} done' this keeps
  // '{"a":"b"}'.
  const size_t a = answer.find(open);
  const size_t b = answer.rfind(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  return answer.substr(a, b - a + 1);
}

// The label prompts ask for an object keyed by the input strings because _tr_labels looks each
// answer up by name, so order does not matter and a missing name costs only itself.
const char* kLabelSystemEn =
    "You translate data-table field labels into English. The input is a JSON array of Chinese field labels from a "
    "knowledge base. Output one JSON object that maps each input string to a short English field label (1 to 4 "
    "words, Title Case), and nothing else. They are labels, not sentences: write them as the column headings of an "
    "English document. Keep an established English term as it is.";
const char* kLabelSystemZh =
    "你負責把資料表的欄位名稱翻成繁體中文。輸入是一個 JSON 陣列,內容是知識庫裡的英文欄位名稱。"
    "只輸出一個 JSON 物件,把每個輸入字串對應到 2~6 個字的中文欄位名稱,不要有其他文字。"
    "這些是欄位名稱,不是句子。已通用的代號與術語保留原文,例如 EPS、TPM、PoE、Wi-Fi、5G、CE、ISO、API、CPU、GPU。";
const char* kProseSystemEn =
    "Translate each item into English. The input is a JSON array of strings taken from a knowledge base written in "
    "Chinese. Output one JSON array of the same length and in the same order, and nothing else. Keep every number, "
    "date, code, model name and proper noun exactly as it is; add nothing and drop nothing; keep a one-sentence item "
    "one sentence.";
const char* kProseSystemZh =
    "把每一項翻成繁體中文。輸入是一個 JSON 陣列,內容取自以英文寫成的知識庫。"
    "只輸出一個長度相同、順序相同的 JSON 陣列,不要有其他文字。每個數字、日期、代碼、型號與專有名詞都原樣保留;"
    "不增不減;一句話的項目仍然是一句話;不要出現簡體字。";

}  // namespace

// Decodes first because the range is one of code points, not UTF-8 bytes. Kana and full-width
// punctuation lie outside it.
bool has_cjk(const std::string& text) {
  for (char32_t c : core::to_u32(text))
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}

std::string trim_marks(const std::string& text, std::u32string_view marks) {
  std::u32string s = core::to_u32(text);
  size_t a = 0, b = s.size();
  while (a < b && marks.find(s[a]) != std::u32string_view::npos) ++a;
  while (b > a && marks.find(s[b - 1]) != std::u32string_view::npos) --b;
  return core::to_utf8(std::u32string_view(s).substr(a, b - a));
}

std::string entry_title(const json& entry) {
  const std::string title = core::get_string(entry, "title");
  if (!title.empty()) return title;
  return std::filesystem::path(core::get_string(entry, "file")).stem().string();
}

// The two directions are not mirror images: "USB 介面" is foreign to an English report but not to a
// Chinese one, while a bare "12" is foreign to a Chinese one. Blank text is foreign to neither.
bool is_foreign(const std::string& text, bool english) {
  if (core::trim(text).empty()) return false;
  return english ? has_cjk(text) : !has_cjk(text);
}

json static_labels(bool english) {
  json out = json::object();
  for (const auto& [id, p] : profiles::PROFILES().items()) {
    auto labels = p.find("field_labels_en");
    if (labels == p.end() || !labels->is_object()) continue;
    for (const auto& [field, label] : labels->items()) {
      const std::string en = text_of(label);
      if (english) {
        out[field] = en;  // a later profile wins
      } else if (!out.contains(en)) {
        out[en] = field;  // the first profile wins
      }
    }
  }
  return out;
}

// A name absent from the result keeps its spelling in _relabel_entries. Any lang starting with
// "en", in either case, means English; everything else means Chinese.
json _tr_labels(const CallLlm& call_llm, const json& entries, const std::string& lang) {
  const bool english = core::starts_with_ci(lang, "en");
  const std::string target = english ? "en" : "zh";
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    auto attrs = e.find("attributes");
    if (attrs == e.end() || !attrs->is_object()) continue;
    for (const auto& [name, v] : attrs->items())
      if (is_foreign(name, english) && seen.insert(name).second) names.push_back(name);
  }
  json result = json::object();
  if (names.empty()) return result;
  const json statics = static_labels(english);
  std::vector<std::string> rest;
  for (const auto& name : names) {
    // Static labels are tried first, so a cached model answer cannot override a profile's own
    // wording.
    if (auto it = statics.find(name); it != statics.end()) {
      result[name] = *it;
    } else if (auto c = cached(target, name)) {
      result[name] = *c;
    } else {
      rest.push_back(name);
    }
  }
  if (rest.empty() || !call_llm) return result;
  try {
    llm::CallOptions options;
    options.max_tokens = 900;
    const std::string answer =
        call_llm(english ? kLabelSystemEn : kLabelSystemZh, core::dump_compact(json(rest)), options).content;
    const auto body = cut(answer, '{', '}');
    // An answer without a brace pair ends here silently. Exceptions below are reported by the
    // catch, and the names gathered so far are still returned.
    if (!body) return result;
    const json parsed = core::parse_json(*body);
    if (!parsed.is_object()) throw std::runtime_error("the answer is not a JSON object");
    for (const auto& name : rest) {
      auto it = parsed.find(name);
      if (it == parsed.end()) continue;
      const std::string value = core::trim(text_of(*it));
      // A rejected value is not cached either, so a later report asks the model for that name
      // again.
      if (value.empty() || (english && has_cjk(value))) continue;
      store(target, name, value);
      result[name] = value;
    }
  } catch (const std::exception& e) {
    core::say(std::string("  [report] 欄位名翻譯失敗,保留原文:") + core::console_text(e));
  }
  return result;
}

// Clashes are settled per entry, so a field may be renamed in one entry and keep its name in
// another.
json _relabel_entries(const json& entries, const json& translations) {
  json out = json::array();
  for (const auto& e : entries) {
    auto attrs = e.find("attributes");
    if (attrs == e.end() || !attrs->is_object()) {
      out.push_back(e);
      continue;
    }
    // Untranslated names are reserved before any renaming starts, so the order of the attributes
    // cannot let a translation take one of them.
    std::set<std::string> staying;
    for (const auto& [name, v] : attrs->items())
      if (!translations.contains(name)) staying.insert(name);
    std::set<std::string> given;
    json rebuilt = json::object();
    for (const auto& [name, v] : attrs->items()) {
      std::string new_name = name;
      if (auto t = translations.find(name); t != translations.end() && t->is_string()) {
        const std::string tr = t->get<std::string>();
        // Writing two fields to one key would lose a value. If "重量" and "淨重" both translate to
        // "Weight", the first one met becomes "Weight" and the other keeps its Chinese name.
        if (tr != name && !staying.count(tr) && !given.count(tr)) new_name = tr;
      }
      given.insert(new_name);
      rebuilt[new_name] = v;
    }
    json copy = e;
    copy["attributes"] = std::move(rebuilt);
    out.push_back(std::move(copy));
  }
  return out;
}

// The result is keyed by the trimmed source text, so whoever looks a text up must trim it first.
// Repeated texts are sent once.
json _tr_prose(const CallLlm& call_llm, const json& entries, const std::string& lang) {
  const bool english = core::starts_with_ci(lang, "en");
  std::vector<std::string> texts;
  std::set<std::string> seen;
  auto offer = [&](const std::string& raw) {
    const std::string t = core::trim(raw);
    if (is_foreign(t, english) && seen.insert(t).second) texts.push_back(t);
  };
  for (const auto& e : entries) {
    offer(core::get_string(e, "summary"));
    auto kp = e.find("key_points");
    if (kp == e.end() || !kp->is_array()) continue;
    for (size_t i = 0; i < kp->size() && i < kProsePoints; ++i) offer(text_of((*kp)[i]));
  }
  json result = json::object();
  if (texts.empty() || !call_llm) return result;
  std::vector<std::string> kept;
  size_t total = 0;
  for (const auto& t : texts) {
    const size_t n = core::cp_length(t);
    // Stops at the first text that would exceed the limit instead of skipping it: lengths 4000,
    // 2500 and 100 send only the first. If the very first is too long, no call is made.
    if (total + n > kProseMaxChars) break;
    total += n;
    kept.push_back(t);
  }
  if (kept.empty()) return result;
  try {
    llm::CallOptions options;
    options.max_tokens = 4000;
    const std::string answer =
        call_llm(english ? kProseSystemEn : kProseSystemZh, core::dump_compact(json(kept)), options).content;
    const auto body = cut(answer, '[', ']');
    const json parsed = body ? core::parse_json(*body) : json::array();
    // Translations are paired with texts by position, so one dropped or merged item would shift
    // the later ones onto the wrong text. An answer without brackets counts as zero items and is
    // rejected here too.
    if (!parsed.is_array() || parsed.size() != kept.size()) {
      const size_t got = parsed.is_array() ? parsed.size() : 0;
      core::say("  [report] 敘述翻譯筆數對不上(" + std::to_string(got) + "/" + std::to_string(kept.size()) +
                "),保留原文");
      return json::object();
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      const std::string item = core::trim(text_of(parsed[i]));
      if (!item.empty() && !is_foreign(item, english)) result[kept[i]] = item;
    }
  } catch (const std::exception& e) {
    core::say(std::string("  [report] 敘述翻譯失敗,保留原文:") + core::console_text(e));
    // Returns an empty object instead of result, so a failure halfway applies none of the answer.
    return json::object();
  }
  return result;
}

json _localize_entries(const CallLlm& call_llm, const json& entries, const std::string& lang) {
  if (!entries.is_array()) return json::array();
  const json relabelled = _relabel_entries(entries, _tr_labels(call_llm, entries, lang));
  const json prose = _tr_prose(call_llm, relabelled, lang);
  if (prose.empty()) return relabelled;
  json out = json::array();
  for (const auto& e : relabelled) {
    json copy = e;
    // Uses the same trimming that built the keys in _tr_prose; without it, padded text would miss
    // its translation.
    if (auto s = prose.find(core::trim(core::get_string(e, "summary"))); s != prose.end()) copy["summary"] = *s;
    if (auto kp = copy.find("key_points"); kp != copy.end() && kp->is_array()) {
      for (auto& point : *kp) {
        if (auto t = prose.find(core::trim(text_of(point))); t != prose.end()) point = *t;
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Gives nothing unless the profile asks for a table and at least one attribute has a non-empty
// value.
std::optional<json> _attr_table(const json& entries, const json& profile) {
  if (!profile.is_object() || !core::truthy(profile.value("table", json(false)))) return std::nullopt;
  if (!entries.is_array() || entries.empty()) return std::nullopt;
  const bool english = core::get_string(profile, "_lang") == "en";
  // The order of the three steps below settles conflicts: fields and their aliases first, then
  // table_fields, which overwrite, then English labels, which only fill free spellings. With "TDP"
  // as an alias of "功耗" and no other claim on it, the attribute " tdp " lands in the row "功耗".
  std::map<std::string, std::string> canon;  // lowered spelling -> canonical field
  const json aliases = profile.value("aliases", json::object());
  const json labels = profile.value("field_labels_en", json::object());
  auto key = [](const std::string& s) { return core::lower(core::trim(s)); };
  for (const auto& [field, list] : aliases.items()) {
    canon[key(field)] = field;
    if (list.is_array())
      for (const auto& a : list) canon[key(text_of(a))] = field;
  }
  for (const auto& f : profile.value("table_fields", json::array())) canon[key(text_of(f))] = text_of(f);
  for (const auto& [field, label] : labels.items()) {
    const std::string k = key(text_of(label));
    if (!canon.count(k)) canon[k] = field;
  }
  auto canonical = [&](const std::string& name) {
    auto it = canon.find(key(name));
    return it != canon.end() ? it->second : core::trim(name);
  };
  std::vector<json> keyed;
  std::vector<std::string> order;
  std::set<std::string> seen;
  bool any = false;
  for (const auto& e : entries) {
    json m = json::object();
    if (auto attrs = e.find("attributes"); attrs != e.end() && attrs->is_object()) {
      for (const auto& [name, v] : attrs->items()) {
        const std::string c = canonical(name);
        // When two attributes of one entry share a canonical field, the later value replaces the
        // earlier one.
        m[c] = v;
        any = true;
        if (seen.insert(c).second) order.push_back(c);
      }
    }
    // Added even when empty, so that keyed stays aligned with entries and hence with the header
    // columns.
    keyed.push_back(std::move(m));
  }
  if (!any) return std::nullopt;
  std::vector<std::string> fields;
  std::set<std::string> placed;
  for (const auto& f : profile.value("table_fields", json::array())) {
    const std::string name = text_of(f);
    // Profile fields lead in the profile's order, but only those some entry has; the remaining
    // ones follow in order of first appearance.
    if (seen.count(name) && placed.insert(name).second) fields.push_back(name);
  }
  for (const auto& f : order)
    if (placed.insert(f).second) fields.push_back(f);
  json headers = json::array({english ? "Field" : "欄位"});
  for (const auto& e : entries) {
    headers.push_back(entry_title(e));
  }
  json rows = json::array();
  for (const auto& f : fields) {
    std::string label = f;
    if (english)
      if (auto l = labels.find(f); l != labels.end()) label = text_of(*l);
    json row = json::array({label});
    bool filled = false;
    for (const auto& m : keyed) {
      std::string cell;
      if (auto it = m.find(f); it != m.end()) cell = text_of(*it);
      if (!cell.empty()) filled = true;
      row.push_back(cell);
    }
    // A field blank in every entry gets no row.
    if (filled) rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  return json{{"headers", headers}, {"rows", rows}};
}

void clear_label_cache_for_tests() {
  std::lock_guard lock(cache_mutex);
  label_cache.clear();
}

}  // namespace kb::report
