/*
 * Resolves document-type text to a current type name or to a language-neutral id, and brings
 * extraction results to a fixed shape. Store records are laid over a built-in table by position: a
 * record can rename a built-in type, widen its aliases or retire it, while customer records add
 * types of their own. Functions that take records do the work; their shorter overloads fetch the
 * store's records first. Names for display go through the override lookup, ids go through a label
 * map cached per store snapshot, and normalisation goes through an ordered alias table whose row
 * order settles ties.
 */
#include "doctypes/ids.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/regex.h"
#include "core/text.h"
#include "doctypes/store.h"
#include "settings/config.h"
#include "settings/labels.h"

namespace kb::doctypes {

// Position is identity here: moving a row would give ids already in use to another type. The row
// count has to equal BUILTIN_COUNT, which bounds the loops over this table. Alias order matters as
// well, since it becomes the order of the partial-match scan.
const std::vector<BuiltinType> BUILTIN_TYPES = {
    {"產品規格", "Product spec", {"產品規格書", "規格書", "產品說明", "spec", "datasheet", "product spec"}},
    {"研究論文", "Research paper", {"論文", "學術論文", "paper", "thesis", "dissertation", "research"}},
    {"計劃書",
     "Project plan",
     {"計畫書", "專案計劃", "專案計畫", "提案", "企劃", "計劃", "計畫", "proposal", "project plan"}},
    {"財務報表",
     "Financial report",
     {"財報", "財務報告", "季報", "年報", "財務數據", "financial report", "研究報告", "投資報告", "投資週報",
      "市場分析報告", "市場分析", "早報", "券商報告", "research report", "analyst report", "market report",
      "legal disclaimer"}},
    {"法規", "Regulation", {"法令", "規範", "條例", "辦法", "準則", "標準", "regulation", "compliance"}},
};

const std::vector<std::string> EXTRACTION_KEYS = {"title",    "doc_type", "summary", "attributes",
                                                  "entities", "concepts", "related"};

namespace {

// The built-in index a record adjusts (dt:<n>, n below 5), or -1. The store's id pattern
// also admits non-ASCII digits (written by hand); they name no built-in index.
int builtin_index(const json& record) {
  // The leading zeros are matched outside the group, so "dt:003" yields "3", while "dt:0" still
  // yields "0" because the group needs one digit.
  static const core::Regex re(R"(^dt:0*([0-9]+)$)");
  auto m = re.full_match(core::get_string(record, "id"));
  if (!m) return -1;
  const std::string digits = m->str(1);
  // Keeps std::stoi from throwing on a long run of digits; with leading zeros gone, four digits
  // could not name a built-in type anyway.
  if (digits.size() > 3) return -1;
  const int n = std::stoi(digits);
  return n < BUILTIN_COUNT ? n : -1;
}

bool is_custom(const json& record) {
  static const core::Regex re(R"(^dt:c\d+$)");
  return re.test(core::get_string(record, "id"));
}

// The built-in records by index, retired ones included, in file order (the first record
// of an index wins; the loader already drops a repeated id).
std::vector<std::pair<int, const json*>> overrides(const std::vector<json>& records) {
  // The pointers lead into the caller's records, which must outlive the result and stay unchanged
  // while it is used.
  std::vector<std::pair<int, const json*>> out;
  std::vector<bool> seen(BUILTIN_COUNT, false);
  for (const auto& r : records) {
    const int i = builtin_index(r);
    // The sign test has to come first, as -1 must not index seen.
    if (i < 0 || seen[i]) continue;
    seen[i] = true;
    out.emplace_back(i, &r);
  }
  return out;
}

const json* override_of(const std::vector<json>& records, int index) {
  for (const auto& [i, rec] : overrides(records))
    if (i == index) return rec;
  return nullptr;
}

// Expects lg already resolved by type_lang, since anything but the exact "en" selects the Chinese
// factory name. No record means the factory name applies; a retired record means there is no name.
std::optional<std::string> builtin_name_in(const std::vector<json>& records, int index, const std::string& lg) {
  if (index < 0 || index >= BUILTIN_COUNT) return std::nullopt;
  const json* rec = override_of(records, index);
  if (!rec) return std::string(lg == "en" ? BUILTIN_TYPES[index].en : BUILTIN_TYPES[index].zh);
  if (is_retired(*rec)) return std::nullopt;
  return record_name(*rec, lg);
}

std::vector<std::string> doc_types_in(const std::vector<json>& records, const std::string& lg) {
  std::vector<std::string> out;
  for (int i = 0; i < BUILTIN_COUNT; ++i)
    if (auto name = builtin_name_in(records, i, lg)) out.push_back(*name);
  for (const auto& r : records)
    if (is_custom(r) && !is_retired(r)) out.push_back(record_name(r, lg));
  return out;
}

// An insertion-ordered map of lower-cased keys to built-in indexes.
class OrderedAliases {
 public:
  // A known key keeps its row and changes owner, so reassigning an alias does not alter its
  // priority. Empty keys are refused because an empty key would be found inside any text by the
  // partial match.
  void set(const std::string& key, int index) {
    if (key.empty()) return;
    auto it = pos_.find(key);
    if (it != pos_.end()) {
      rows_[it->second].second = index;
      return;
    }
    pos_.emplace(key, rows_.size());
    rows_.emplace_back(key, index);
  }
  void add_if_new(const std::string& key, int index) {
    if (!key.empty() && !pos_.count(key)) set(key, index);
  }
  void remove_index(int index) {
    std::vector<std::pair<std::string, int>> kept;
    for (auto& row : rows_)
      if (row.second != index) kept.push_back(std::move(row));
    rows_ = std::move(kept);
    // Rows behind a removed one move up, so the stored positions must be rebuilt: with rows a, b,
    // c, removing a takes b from position 1 to 0.
    pos_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) pos_.emplace(rows_[i].first, i);
  }
  std::vector<std::pair<std::string, int>> rows_;

 private:
  std::unordered_map<std::string, size_t> pos_;
};

const OrderedAliases& factory_aliases() {
  static const OrderedAliases table = [] {
    OrderedAliases t;
    for (int i = 0; i < BUILTIN_COUNT; ++i) {
      const auto& b = BUILTIN_TYPES[i];
      t.add_if_new(core::lower(b.zh), i);
      t.add_if_new(core::lower(b.en), i);
      for (const char* a : b.aliases) t.add_if_new(core::lower(a), i);
    }
    return t;
  }();
  return table;
}

}  // namespace

bool normalize_enabled() {
  // The static keeps the first reading, so a later change of the variable has no effect in a
  // running process.
  static const bool on = settings::env_text("DOCTYPE_NORMALIZE", "") != "0";
  return on;
}

std::string type_lang(std::string_view lang_override) {
  // "EN-us" gives "en" and "fr" gives "zh". The results map to themselves, so a resolved language
  // can be passed in again.
  if (!lang_override.empty()) return core::starts_with_ci(lang_override, "en") ? "en" : "zh";
  return settings::lang();
}

std::optional<std::string> builtin_name(int index, std::string_view lang) {
  return builtin_name_in(load(), index, type_lang(lang));
}

std::vector<std::string> doc_types(std::string_view lang) { return doc_types_in(load(), type_lang(lang)); }

std::vector<std::string> doc_type_options(std::string_view lang) {
  const std::string lg = type_lang(lang);
  auto out = doc_types_in(load(), lg);
  out.push_back(doc_type_other(lg));
  return out;
}

std::string doc_type_other(std::string_view lang) { return type_lang(lang) == "en" ? OTHER_EN : OTHER_ZH; }

std::map<std::string, DocTypeLabel> doc_type_label_map(const std::vector<json>& records) {
  std::map<std::string, DocTypeLabel> map;
  for (int i = 0; i < BUILTIN_COUNT; ++i) {
    const auto& b = BUILTIN_TYPES[i];
    const json* rec = override_of(records, i);
    DocTypeLabel label{rec ? core::get_string(*rec, "zh") : b.zh, rec ? core::get_string(*rec, "en") : b.en,
                       "dt:" + std::to_string(i)};
    // Factory and current names share one label, so pages written before a rename keep their id:
    // if dt:2 is renamed "Plan", both "Project plan" and "Plan" give dt:2. Retired types stay in
    // the map for the same reason.
    for (const std::string& key : {std::string(b.zh), std::string(b.en), label.zh, label.en}) map[key] = label;
  }
  for (const auto& r : records) {
    if (!is_custom(r)) continue;
    DocTypeLabel label{core::get_string(r, "zh"), core::get_string(r, "en"), core::get_string(r, "id")};
    map[label.zh] = label;
    map[label.en] = label;
  }
  // Written last, so no record can take over the Other names.
  const DocTypeLabel other{OTHER_ZH, OTHER_EN, OTHER_ID};
  map[OTHER_ZH] = other;
  map[OTHER_EN] = other;
  return map;
}

std::map<std::string, DocTypeLabel> doc_type_label_map() {
  // Derived once per snapshot of the store: the chat asks for it several times a question.
  static std::mutex& mutex = *new std::mutex;
  // Holding the snapshot keeps its address from being reused, which makes the pointer comparison
  // below a sound test for the same snapshot.
  static auto& kept = *new std::pair<std::shared_ptr<const StoreRead>, std::map<std::string, DocTypeLabel>>;
  const auto snapshot = store_snapshot();
  {
    std::lock_guard lock(mutex);
    if (kept.first == snapshot) return kept.second;
  }
  // Built outside the lock, so two threads may both derive a map; the last to finish is kept, and
  // a stale one is replaced on the next call.
  auto map = doc_type_label_map(snapshot->records);
  std::lock_guard lock(mutex);
  kept = {snapshot, map};
  return map;
}

std::string doctype_id(std::string_view doc_type, const std::map<std::string, DocTypeLabel>& label_map) {
  std::string key = core::trim(doc_type);
  if (key.empty()) return "";
  // Exact and case-sensitive, with no aliases: with factory names, "Product spec" gives dt:0 but
  // "product spec" comes back as itself.
  auto it = label_map.find(key);
  return it != label_map.end() ? it->second.id : key;
}

std::string doctype_id(std::string_view doc_type) {
  if (core::trim(doc_type).empty()) return "";
  return doctype_id(doc_type, doc_type_label_map());
}

std::vector<std::pair<std::string, int>> alias_index(const std::vector<json>& records) {
  // A copy, because the shared factory table must stay unaltered.
  OrderedAliases table = factory_aliases();
  for (const auto& [index, rec] : overrides(records)) {
    if (is_retired(*rec)) {
      table.remove_index(index);
      continue;
    }
    // Factory keys remain beside the new names, so a renamed type is still recognised by its old
    // ones. A key owned by another type passes to this one: alias "paper" on dt:3 no longer leads
    // to dt:1.
    table.set(core::lower(core::get_string(*rec, "zh")), index);
    table.set(core::lower(core::get_string(*rec, "en")), index);
    if (auto it = rec->find("aliases"); it != rec->end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) table.set(core::lower(core::trim(a.get<std::string>())), index);
  }
  return table.rows_;
}

std::string normalize_doctype(std::string_view doc_type, std::string_view lang, const std::vector<json>& records) {
  const std::string text = core::trim(doc_type);
  if (!normalize_enabled()) return text;
  const std::string lg = type_lang(lang);
  const std::string other = doc_type_other(lg);
  if (text.empty()) return other;
  const std::string low = core::lower(text);

  // Customer types are tried first and by whole text, so one named like a built-in alias wins over
  // it.
  for (const auto& r : records) {
    if (!is_custom(r) || is_retired(r)) continue;
    bool hit = core::lower(core::get_string(r, "zh")) == low || core::lower(core::get_string(r, "en")) == low;
    if (!hit)
      if (auto it = r.find("aliases"); it != r.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string() && core::lower(a.get<std::string>()) == low) {
            hit = true;
            break;
          }
    if (hit) return record_name(r, lg);
  }

  const auto table = alias_index(records);
  // Whole keys are tried before partial ones. With the factory table, "research report" belongs to
  // index 3, but a partial scan would stop earlier at "research", index 1.
  int index = -1;
  for (const auto& [key, i] : table)
    if (key == low) {
      index = i;
      break;
    }
  // The text must contain the key, not the reverse: "2024 datasheet v2" reaches index 0 through
  // "datasheet". The first matching row wins, not the longest key.
  if (index < 0)
    for (const auto& [key, i] : table)
      if (low.find(key) != std::string::npos) {
        index = i;
        break;
      }
  if (index < 0) return other;
  // Rows of retired types are already gone from the table, so the fallback is just a guard.
  return builtin_name_in(records, index, lg).value_or(other);
}

std::string normalize_doctype(std::string_view doc_type, std::string_view lang) {
  // Tested before load() so that the store is not read when normalisation is off.
  if (!normalize_enabled()) return core::trim(doc_type);
  return normalize_doctype(doc_type, lang, load());
}

json blank_extraction() {
  json out = json::object();
  out["title"] = "";
  out["doc_type"] = "";
  out["summary"] = "";
  out["attributes"] = json::object();
  out["entities"] = json::array();
  out["concepts"] = json::array();
  out["related"] = json::array();
  return out;
}

namespace {

// The text of a field: absent and falsy values (null, false, 0, "", [], {}) give "".
std::string field_text(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return "";
  const json& v = *it;
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "";
  // Compared by value, so 0.0 counts as empty like 0, while 2024 becomes "2024".
  if (v.is_number()) return v == 0 ? "" : core::dump_compact(v);
  if ((v.is_array() || v.is_object()) && v.empty()) return "";
  return core::trim(value_text(v));
}

}  // namespace

// Parts of the wrong type are dropped or left blank rather than reported, and unknown keys are not
// carried over. For example, entities ["x", {"name": "y"}] keeps just the object. Attributes are
// copied whole, without a check of their values.
json validate_extraction(const json& data) {
  json out = blank_extraction();
  if (!data.is_object()) return out;
  for (const char* key : {"title", "doc_type", "summary"}) out[key] = field_text(data, key);
  if (auto it = data.find("attributes"); it != data.end() && it->is_object()) out["attributes"] = *it;
  for (const char* key : {"entities", "concepts"}) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) continue;
    for (const auto& item : *it)
      if (item.is_object()) out[key].push_back(item);
  }
  if (auto it = data.find("related"); it != data.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) out["related"].push_back(item);
  return out;
}

}  // namespace kb::doctypes
