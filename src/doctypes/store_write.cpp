// The writing side of the document-type store: seeding, the guidance migration, the
// cleaning of request values and every change to doc_types.json, plus the usage count of
// summary pages by type.
#include <algorithm>
#include <fstream>
#include <limits>
#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/profiles.h"
#include "doctypes/store.h"

namespace kb::doctypes {

namespace {

// Bounds handed to cp_prefix after trimming, so surrounding blanks do not use up the allowance.
// Text past the bound is cut without an error; guidance gets twice the room of an ordinary
// setting.
constexpr size_t MAX_SETTING_TEXT = 2000;
constexpr size_t MAX_GUIDANCE_TEXT = 4000;
// The largest n a dt:c<n> id is read back as (customer_number); the counter cannot pass it.
constexpr int64_t MAX_CUSTOMER_NUMBER = std::numeric_limits<int64_t>::max();

// These two lists choose the branch a key takes in _clean_profile. A key must be in PROFILE_KEYS
// too, because that is the list the function walks.
const std::vector<std::string> TEXT_SETTINGS = {"description", "summary", "depth", "keep"};
const std::vector<std::string> LIST_SETTINGS = {"detect", "fields", "sections"};
// The settings a factory profile contributes to a built-in record.
const std::vector<const char*> FACTORY_PROFILE_KEYS = {"detect", "fields", "sections", "summary",
                                                       "depth",  "keep",   "min_points", "math"};

// Both ensure_seed and _save write this under _readme, so new wording reaches an existing store at
// its next change, and notes typed by hand under that key are replaced then.
const std::vector<std::string> README = {
    "這個檔案決定匯入的文件會被分成哪些類型,以及每種類型要抽取哪些內容。",
    "五種內建類型(產品規格、研究論文、計劃書、財務報表、法規)也和自己新增的類型一樣寫在這裡,可以改名、改設定,也可以停用。",
    "請盡量在後台的管理畫面修改:手動編輯時只要少一個逗號,整個檔案就會默默失效,系統會退回內建的定義。",
    "id:類型的代號,只發一次,請勿手動修改(帳號的授權記的是它);dt:0 到 dt:4 是內建類型,新增的類型是 dt:c1、dt:c2……",
    "zh、en:類型的中文與英文名稱。",
    "aliases:別名,模型或使用者寫出這些名稱時也歸到這個類型。",
    "retired:true 表示已停用;停用的類型不再出現在選單、正規化與自動判斷中,但既有文件與授權不受影響。",
    "builtin:只是標記,表示這是內建類型,沒有任何功能依賴它。",
    "description:類型的說明。",
    "detect:辨識關鍵字,在文件前 3000 個字裡命中的數量用來判斷類型。",
    "fields:要抽取的欄位。",
    "sections:摘要頁固定的章節。",
    "summary:摘要的寫法要求。",
    "depth:各章節的深度要求。",
    "keep:必須原文保留的內容。",
    "min_points:關鍵知識點至少幾條。",
    "math:是否保留數學式。",
    "guidance:{triggers, zh, en} 額外的抽取指示;文件開頭命中兩個以上的 triggers 時,會附加到抽取提示的後面。",
    "以上設定可以直接寫在記錄裡,也可以依語言寫在 profile 之下({\"zh\": {...}, \"en\": {...}}),依語言的設定優先。",
    "next_id:已經發出的最大自訂類型編號,只會增加,請勿手動調低,否則可能把同一個代號發給兩個類型。",
    "停用類型是安全的;刪除記錄則不安全:被授權刪除類型的帳號會默默失去那些文件。",
    "要把內建類型恢復成出廠定義,請用同一個 id 的出廠記錄取代它的記錄,既有文件與授權都不受影響。",
};

const core::Regex& customer_id_pattern() {
  static const core::Regex re(R"(^dt:c(\d+)$)");
  return re;
}

// The number n of a dt:c<n> id, or nothing.
std::optional<int64_t> customer_number(const std::string& id) {
  // A match guarantees the prefix dt:c, so substr(4) leaves the digits: dt:c12 gives 12, dt:3
  // gives nothing. Digits that parse_int refuses with an exception also give nothing, so such an
  // id takes no part in the numbering.
  if (!customer_id_pattern().test(id)) return std::nullopt;
  try {
    return core::parse_int(id.substr(4));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// start is a floor for the result. With start 5, the ids dt:2 and dt:c3 give 5, and adding dt:c8
// gives 8; built-in ids carry no customer number and are passed over.
int64_t largest_number(const std::vector<json>& records, int64_t start) {
  int64_t m = start;
  for (const auto& r : records)
    if (auto n = customer_number(core::get_string(r, "id"))) m = std::max(m, *n);
  return m;
}

// 0 and false count as real values, not as blanks. update uses this test to tell a request to
// clear the guidance from a request to change it.
bool is_blank_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return core::trim(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// A request list: a list as it is, a text as one item; any other value is not given.
std::optional<json> request_list(const json& v) {
  if (v.is_array()) return v;
  if (v.is_string()) return json::array({v});
  return std::nullopt;
}

// A name of blanks comes back empty, and the callers decide what that means: add and rename refuse
// an empty zh, while update keeps the stored name.
std::string clean_name(const std::string& name) { return core::cp_prefix(core::trim(name), MAX_NAME); }

// The store as a change must see it: refuses when the file exists but is unreadable.
StoreRead read_for_change() {
  StoreRead r = read_store();
  // Without this stop, the save that follows a change would replace the unreadable file, and the
  // hand-edited records still in it would be lost.
  if (r.error) throw StoreUnreadable(*r.error);
  return r;
}

// Merges every entry of from into the object at into[key] (created when absent).
void merge_into(json& into, const char* key, const json& from) {
  // The merge is one level deep and keeps keys that from does not name: {"zh": "a", "en": "b"}
  // merged with {"zh": "c"} becomes {"zh": "c", "en": "b"}. A value at key that is not an object
  // is discarded first.
  if (!into.contains(key) || !into[key].is_object()) into[key] = json::object();
  for (auto it = from.begin(); it != from.end(); ++it) into[key][it.key()] = it.value();
}

// The record brought back into the loader's form and field order.
json normalised(const json& record) {
  auto rec = clean_record(record);
  // The callers run this before _save, so a record that fails here aborts the change while the
  // file still holds its previous content.
  if (!rec) throw std::logic_error("a changed document-type record lost its id or name");
  return *rec;
}

// Throws the add check's text when zh or en is a name that a type other than own_id
// answers to: a name-to-id key of another id, or another active record's name.
void check_unique(const std::vector<json>& records, const std::string& own_id, const std::string& zh,
                  const std::string& en) {
  // Names are compared in lower case. An own_id of "" exempts no existing type, which is what add
  // needs for a new record; the other callers pass the record's id so that it may keep its own
  // names.
  std::set<std::string> taken;
  for (const auto& [key, label] : doc_type_label_map(records))
    if (label.id != own_id) taken.insert(core::lower(core::trim(key)));
  // A key of the label map leads to a single id, so a name resolving to own_id may still be the zh
  // or en of another active record. This second pass catches that case.
  for (const auto& r : records) {
    if (is_retired(r) || core::get_string(r, "id") == own_id) continue;
    taken.insert(core::lower(core::get_string(r, "zh")));
    taken.insert(core::lower(core::get_string(r, "en")));
  }
  for (const std::string* name : {&zh, &en})
    if (!name->empty() && taken.count(core::lower(*name))) throw core::ValueError("「" + *name + "」已經有了");
}

// The pointer leads into the vector itself, so edits through it are what _save writes. It stays
// valid only while no record is added or erased.
json* find_record(std::vector<json>& records, const std::string& type_id) {
  for (auto& r : records)
    if (core::get_string(r, "id") == type_id) return &r;
  return nullptr;
}

// The first doc_type value of a page's leading block, read line by line so that only
// the head of the page is read; empty when there is none.
std::string leading_doc_type(const fs::path& page) {
  std::ifstream in(page, std::ios::binary);
  if (!in) return "";
  std::string line;
  if (!std::getline(in, line)) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The block must open on the very first line; a page starting with anything else, even an empty
  // line, has no type.
  if (line != "---") return "";
  while (std::getline(in, line)) {
    if (line.starts_with("---")) return "";
    // The key must start the line, and 9 is the length of "doc_type:", so "doc_type: abc" gives
    // "abc". The first such line decides, even when its value is empty.
    if (line.starts_with("doc_type:")) return core::trim(core::to_valid_utf8(line.substr(9)));
  }
  return "";  // a block that never closes is no front matter
}

}  // namespace

// Each public change holds this lock from its read to its save; otherwise two changes could start
// from the same records and the later save would drop the earlier one. Being recursive, it can be
// taken again by the thread that already holds it.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::vector<json> _builtin_records() {
  std::vector<json> out;
  for (int i = 0; i < BUILTIN_COUNT; ++i) {
    const BuiltinType& bt = BUILTIN_TYPES[static_cast<size_t>(i)];
    json rec = json::object();
    // The id is the position in BUILTIN_TYPES, so reordering that table would give existing ids to
    // different types.
    rec["id"] = "dt:" + std::to_string(i);
    rec["zh"] = bt.zh;
    rec["en"] = bt.en;
    json aliases = json::array();
    for (const char* a : bt.aliases) aliases.push_back(a);
    rec["aliases"] = aliases;
    rec["retired"] = false;
    rec["builtin"] = true;
    // The profile is found by its Chinese name, then the same index p is used in both tables.
    // _PROFILES_ZH and _PROFILES_EN must therefore list the types in the same order and at the
    // same length.
    for (size_t p = 0; p < _PROFILES_ZH.size(); ++p) {
      if (_PROFILES_ZH[p].name != bt.zh) continue;
      json block = json::object();
      for (const auto* lang_profiles : {&_PROFILES_ZH, &_PROFILES_EN}) {
        const json& factory = (*lang_profiles)[p].profile;
        json settings = json::object();
        for (const char* key : FACTORY_PROFILE_KEYS) {
          auto it = factory.find(key);
          if (it == factory.end() || it->is_null()) continue;
          // Empty texts and lists are left out, so a factory record names just the settings that
          // have content. Numbers and booleans pass through, including 0 and false.
          if ((it->is_string() || it->is_array()) && it->empty()) continue;
          settings[key] = *it;
        }
        block[lang_profiles == &_PROFILES_ZH ? "zh" : "en"] = settings;
      }
      rec["profile"] = block;
    }
    if (auto g = _GUIDANCE.find(bt.zh); g != _GUIDANCE.end()) {
      json guidance = json::object();
      guidance["triggers"] = g->value("triggers", json::array());
      guidance["zh"] = g->value("zh", "");
      guidance["en"] = g->value("en", "");
      rec["guidance"] = guidance;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Takes no lock itself; the callers here already hold store_mutex. The document is rebuilt from
// nothing, so top-level keys other than the three set below do not survive a save.
void _save(const std::vector<json>& records, int64_t next_id) {
  const fs::path path = store_path();
  fs::create_directories(path.parent_path());
  // The counter is read back from the file so that a caller with no number to pass cannot lower
  // it. With 7 stored, next_id 0 and dt:c4 as the highest record, 7 is written again.
  const int64_t stored = read_store().stored_next_id;
  const int64_t top = largest_number(records, std::max(stored, next_id));
  json doc = json::object();
  doc["_readme"] = README;
  doc["types"] = records;
  if (top > 0) doc["next_id"] = top;
  core::atomic_write(path, core::dump_pretty(doc, 2));
}

bool ensure_seed() {
  std::lock_guard lock(store_mutex());
  const fs::path path = store_path();
  std::error_code ec;
  // An error while looking counts as "exists": a store that cannot be examined must not be
  // overwritten with the factory records. An existing but broken file is left alone for the same
  // reason.
  if (fs::exists(path, ec) || ec) return false;
  try {
    fs::create_directories(path.parent_path());
    json doc = json::object();
    doc["_readme"] = README;
    doc["types"] = _builtin_records();
    core::atomic_write(path, core::dump_pretty(doc, 2));
  } catch (const std::exception&) {
    // A failed seed is reported as false, the same answer as for a store already present, so the
    // caller cannot tell the two apart.
    return false;
  }
  return true;
}

int migrate_guidance() {
  std::lock_guard lock(store_mutex());
  StoreRead r = read_store();
  if (r.records.empty()) return 0;
  std::map<std::string, json> factory;
  for (auto& rec : _builtin_records())
    if (rec.contains("guidance")) factory[rec["id"].get<std::string>()] = rec["guidance"];
  int changed = 0;
  for (auto& rec : r.records) {
    auto f = factory.find(core::get_string(rec, "id"));
    if (f == factory.end()) continue;
    auto g = rec.find("guidance");
    // Guidance with even one key counts as set and is kept, so the factory text goes only to
    // built-in records that have none. The file is written only when at least one record was
    // filled.
    if (g != rec.end() && g->is_object() && !g->empty()) continue;
    rec["guidance"] = f->second;
    rec = normalised(rec);
    ++changed;
  }
  if (changed > 0) _save(r.records);
  return changed;
}

json _clean_profile(const json& settings) {
  json out = json::object();
  if (!settings.is_object()) return out;
  // Walking PROFILE_KEYS instead of the request drops unknown keys. Values that clean down to
  // nothing are left out too, so in update an empty text or list keeps the stored setting instead
  // of clearing it.
  for (const auto& key : PROFILE_KEYS) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (std::find(TEXT_SETTINGS.begin(), TEXT_SETTINGS.end(), key) != TEXT_SETTINGS.end()) {
      std::string t = core::cp_prefix(core::trim(value_text(*it)), MAX_SETTING_TEXT);
      if (!t.empty()) out[key] = t;
    } else if (std::find(LIST_SETTINGS.begin(), LIST_SETTINGS.end(), key) != LIST_SETTINGS.end()) {
      auto list = request_list(*it);
      if (!list) continue;
      auto items = text_items(*list, MAX_ITEMS);
      if (!items.empty()) out[key] = items;
    } else if (key == "min_points") {
      // Zero, negative and unreadable numbers are ignored, while a number above MAX_MIN_POINTS is
      // lowered to it.
      if (auto n = read_int(*it); n && *n > 0) out[key] = std::min(*n, MAX_MIN_POINTS);
    }
  }
  return out;
}

json _clean_guidance(const json& value, std::string_view lang) {
  json out = json::object();
  if (value.is_null()) return out;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return out;
  if (value.is_object()) {
    for (const char* half : {"zh", "en"}) {
      auto it = value.find(half);
      if (it == value.end() || it->is_null()) continue;
      // An empty half is kept as "" so that merging it clears that language, whereas null leaves
      // the language untouched. For example, {"zh": " x ", "en": null} gives {"zh": "x"}.
      out[half] = core::cp_prefix(core::trim(value_text(*it)), MAX_GUIDANCE_TEXT);
    }
    if (auto it = value.find("triggers"); it != value.end()) {
      if (auto list = request_list(*it)) {
        auto items = text_items(*list, MAX_ITEMS);
        if (!items.empty()) out["triggers"] = items;
      }
    }
    return out;
  }
  // A plain text belongs to one language, the one record_lang derives from lang; the other half is
  // not mentioned and so survives a merge.
  out[record_lang(lang)] = core::cp_prefix(core::trim(value_text(value)), MAX_GUIDANCE_TEXT);
  return out;
}

json add(const std::string& zh_in, const std::string& en_in, const json& aliases, const json& settings,
         const json& guidance, std::string_view lang) {
  const std::string zh = clean_name(zh_in);
  std::string en = clean_name(en_in);
  if (en.empty()) en = zh;
  if (zh.empty()) throw core::ValueError("類型名稱不能是空的");
  const auto alias_list = request_list(aliases);
  const std::vector<std::string> cleaned_aliases = alias_list ? text_items(*alias_list) : std::vector<std::string>{};
  const json cleaned_settings = _clean_profile(settings);
  const json cleaned_guidance = _clean_guidance(guidance, lang);

  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  std::vector<json>& records = r.records;
  const std::string zh_key = core::lower(zh), en_key = core::lower(en);
  for (auto& rec : records) {
    if (!is_retired(rec)) continue;
    // Either name is enough to match, ignoring case, and the first retired match is revived in
    // place. Keeping its id means documents and grants that refer to it apply again, which a new
    // id would not achieve.
    if (core::lower(core::get_string(rec, "zh")) != zh_key && core::lower(core::get_string(rec, "en")) != en_key)
      continue;
    check_unique(records, core::get_string(rec, "id"), zh, en);
    rec["zh"] = zh;
    rec["en"] = en;
    rec["retired"] = false;
    if (!cleaned_aliases.empty()) rec["aliases"] = cleaned_aliases;
    for (auto it = cleaned_settings.begin(); it != cleaned_settings.end(); ++it) rec[it.key()] = it.value();
    if (!cleaned_guidance.empty()) merge_into(rec, "guidance", cleaned_guidance);
    rec = normalised(rec);
    const json revived = rec;
    _save(records);
    return revived;
  }
  // Reached only when nothing was revived, so the limit applies to new records and not to a type
  // brought back above.
  if (active(records).size() >= MAX_TYPES) throw core::ValueError("自訂類型最多 40 個");
  check_unique(records, "", zh, en);

  const int64_t top = largest_number(records, r.stored_next_id);
  // The next number would not be read back as a customer number, so it could be given twice.
  if (top >= MAX_CUSTOMER_NUMBER) throw core::ValueError("已無可用的編號");
  // The stored counter can be ahead of the records: with 5 stored and dt:c3 as the highest record,
  // the new id is dt:c6, so the number of a purged type is not given out again.
  const int64_t number = top + 1;
  json rec = json::object();
  rec["id"] = "dt:c" + std::to_string(number);
  rec["zh"] = zh;
  rec["en"] = en;
  rec["retired"] = false;
  rec["aliases"] = cleaned_aliases;
  for (auto it = cleaned_settings.begin(); it != cleaned_settings.end(); ++it) rec[it.key()] = it.value();
  if (!cleaned_guidance.empty()) rec["guidance"] = cleaned_guidance;
  rec = normalised(rec);
  records.push_back(rec);
  _save(records, number);
  return rec;
}

std::optional<json> update(const std::string& type_id, std::string_view lang, const json& fields) {
  const std::string lg = record_lang(lang);
  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  json* rec = find_record(r.records, type_id);
  if (!rec) return std::nullopt;
  const json f = fields.is_object() ? fields : json::object();

  std::string zh, en;
  if (auto it = f.find("zh"); it != f.end()) zh = clean_name(value_text(*it));
  if (auto it = f.find("en"); it != f.end()) en = clean_name(value_text(*it));
  // Checked before either name is assigned, while the records still hold the old names. A name
  // that is absent or blank is empty here, passes the check and leaves the stored name alone.
  check_unique(r.records, type_id, zh, en);
  if (!zh.empty()) (*rec)["zh"] = zh;
  if (!en.empty()) (*rec)["en"] = en;

  if (auto it = f.find("aliases"); it != f.end()) {
    // Unlike the profile lists, an empty list is written here and so clears the aliases. A value
    // that is neither list nor text changes nothing.
    if (auto list = request_list(*it)) (*rec)["aliases"] = text_items(*list);
  }
  if (auto it = f.find("guidance"); it != f.end()) {
    if (is_blank_value(*it)) {
      merge_into(*rec, "guidance", json{{lg, ""}});
    } else {
      const json cleaned = _clean_guidance(*it, lg);
      if (!cleaned.empty()) merge_into(*rec, "guidance", cleaned);
    }
  }
  if (auto it = f.find("profile"); it != f.end() && it->is_object()) {
    for (const char* half : {"zh", "en"}) {
      auto block = it->find(half);
      if (block == it->end() || !block->is_object()) continue;
      const json cleaned = _clean_profile(*block);
      // Skipping before profile is created matters: an empty profile object would divert the flat
      // settings below into it, although the record keeps its settings at the top level.
      if (cleaned.empty()) continue;
      if (!rec->contains("profile") || !(*rec)["profile"].is_object()) (*rec)["profile"] = json::object();
      merge_into((*rec)["profile"], half, cleaned);
    }
  }
  json flat = json::object();
  for (const auto& key : PROFILE_KEYS)
    if (auto it = f.find(key); it != f.end()) flat[key] = *it;
  const json cleaned_flat = _clean_profile(flat);
  if (!cleaned_flat.empty()) {
    // Language settings take precedence over flat ones, so on a record with a profile a flat value
    // must go into the block for lg to have effect. Running after the profile blocks, it also wins
    // over a value sent there for the same key and language.
    if (rec->contains("profile") && (*rec)["profile"].is_object()) {
      merge_into((*rec)["profile"], lg.c_str(), cleaned_flat);
    } else {
      for (auto it = cleaned_flat.begin(); it != cleaned_flat.end(); ++it) (*rec)[it.key()] = it.value();
    }
  }
  *rec = normalised(*rec);
  const json changed = *rec;
  _save(r.records);
  return changed;
}

std::optional<json> rename(const std::string& type_id, const std::string& zh_in, const std::string& en_in) {
  const std::string zh = clean_name(zh_in);
  if (zh.empty()) throw core::ValueError("類型名稱不能是空的");
  std::string en = clean_name(en_in);
  // A blank en is replaced by zh, overwriting the stored English name; update, by contrast, would
  // leave it.
  if (en.empty()) en = zh;
  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  json* rec = find_record(r.records, type_id);
  if (!rec) return std::nullopt;
  check_unique(r.records, type_id, zh, en);
  (*rec)["zh"] = zh;
  (*rec)["en"] = en;
  *rec = normalised(*rec);
  const json changed = *rec;
  _save(r.records);
  return changed;
}

// Only the flag changes: the record, its id and its settings stay in the file, so restore can
// bring the type back. An unknown or already retired id gives false and nothing is written.
bool remove(const std::string& type_id) {
  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  json* rec = find_record(r.records, type_id);
  if (!rec || is_retired(*rec)) return false;
  (*rec)["retired"] = true;
  _save(r.records);
  return true;
}

bool restore(const std::string& type_id) {
  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  json* rec = find_record(r.records, type_id);
  if (!rec || !is_retired(*rec)) return false;
  (*rec)["retired"] = false;
  _save(r.records);
  return true;
}

bool purge(const std::string& type_id) {
  // Built-in ids are refused before the store is even read; they can be retired but not erased.
  if (!customer_number(type_id)) return false;
  std::lock_guard lock(store_mutex());
  StoreRead r = read_for_change();
  // Must be taken before the erase, since the erased record may hold the highest number. If dt:c3
  // is the highest and is purged, 3 is still saved and the next type becomes dt:c4.
  const int64_t watermark = largest_number(r.records, r.stored_next_id);
  const size_t before = r.records.size();
  std::erase_if(r.records, [&](const json& rec) { return core::get_string(rec, "id") == type_id; });
  if (r.records.size() == before) return false;
  _save(r.records, watermark);
  return true;
}

std::map<std::string, int64_t> _doctype_usage(const fs::path& wiki_dir) {
  std::map<std::string, int64_t> counts;
  // Built once and reused for each page, so one scan counts against a single state of the store.
  const auto label_map = doc_type_label_map();
  std::error_code ec;
  fs::directory_iterator it(wiki_dir / "summaries", ec), end;
  // A missing summaries folder sets ec and gives an empty result; an error during the walk ends it
  // with the counts so far. Subfolders are not entered.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& page = it->path();
    if (page.extension() != ".md") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const std::string type = leading_doc_type(page);
    if (type.empty()) continue;
    const std::string id = doctype_id(type, label_map);
    // A page with no doc_type was skipped above and appears nowhere, while a page naming a type
    // that resolves to no id is counted under dt:none.
    ++counts[id.empty() ? "dt:none" : id];
  }
  return counts;
}

}  // namespace kb::doctypes
