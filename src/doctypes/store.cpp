/*
 * Reads the document-type file into validated records and derives from them the settings and
 * guidance of each type. read_store_at parses the file and passes each item through clean_record;
 * store_memo keeps the result, and the loading functions hand out that snapshot or copies of it.
 * profile_for and guidance_pool work on cleaned records and resolve the language when asked, so
 * nothing derived is stored. A broken file yields no records plus an error text instead of an
 * exception.
 */
#include "doctypes/store.h"

#include <set>

#include "core/file_memo.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::doctypes {

const std::vector<std::string> PROFILE_KEYS = {"description", "detect",  "fields",     "sections", "summary",
                                               "depth",       "keep",    "min_points", "math"};

namespace {

const std::vector<const char*> FLAT_TEXT_KEYS = {"description", "summary", "depth", "keep"};
const std::vector<const char*> FLAT_LIST_KEYS = {"detect", "fields", "sections"};

// Accepts "dt:3" and "dt:c12", but not "dt:" or "dt:x1". Compiled once, at first use.
const core::Regex& id_pattern() {
  static const core::Regex re(R"(^dt:(c\d+|\d+)$)");
  return re;
}

// Numbers and booleans are never empty, so false and 0 survive as real settings. The flag decides
// whether {} is empty: profile_for says yes for flat settings and no inside a language block.
bool empty_setting(const json& v, bool empty_map_counts) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array()) return v.empty();
  if (v.is_object()) return empty_map_counts && v.empty();
  return false;
}

}  // namespace

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return core::dump_compact(value);
}

// The cap counts kept items, so blank ones do not use it up: with a cap of 2, ["", "a", " b ",
// "c"] gives "a" and "b".
std::vector<std::string> text_items(const json& v, size_t cap) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (out.size() >= cap) break;
    std::string t = core::trim(value_text(item));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Booleans are not numbers here and give nothing, and text that does not parse gives nothing
// instead of throwing.
std::optional<int64_t> read_int(const json& v) {
  if (v.is_number()) return core::whole_number(v);
  if (v.is_string()) {
    try {
      return core::parse_int(v.get_ref<const std::string&>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

fs::path store_path() { return settings::current()->config_dir / FILENAME; }

std::string record_lang(std::string_view lang) { return core::starts_with_ci(lang, "en") ? "en" : "zh"; }

std::string record_name(const json& record, std::string_view lang) {
  return core::get_string(record, record_lang(lang) == "en" ? "en" : "zh");
}

// Only a real boolean true counts. clean_record turns other truthy forms into one, so raw items
// should pass through it first.
bool is_retired(const json& record) {
  auto it = record.find("retired");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Builds a new record instead of editing the item, which fixes the field order and drops unknown
// keys. A bad id or an empty Chinese name rejects the whole item; other unusable values only lose
// their own field.
std::optional<json> clean_record(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const std::string id = core::trim(value_text(item.value("id", json())));
  if (!id_pattern().test(id)) return std::nullopt;
  const std::string zh = core::cp_prefix(core::trim(value_text(item.value("zh", json()))), MAX_NAME);
  if (zh.empty()) return std::nullopt;
  std::string en = core::cp_prefix(core::trim(value_text(item.value("en", json()))), MAX_NAME);
  // Later code can rely on both names being non-empty.
  if (en.empty()) en = zh;

  json rec = json::object();
  rec["id"] = id;
  rec["zh"] = zh;
  rec["en"] = en;
  rec["aliases"] = text_items(item.value("aliases", json()));
  // Written for every record, whereas builtin appears only when true.
  rec["retired"] = item.contains("retired") && core::truthy(item["retired"]);
  if (item.contains("builtin") && core::truthy(item["builtin"])) rec["builtin"] = true;
  // Both maps are copied without a look inside, so profile_for and guidance_pool check the types
  // of their entries themselves.
  if (auto it = item.find("profile"); it != item.end() && it->is_object()) rec["profile"] = *it;
  if (auto it = item.find("guidance"); it != item.end() && it->is_object()) rec["guidance"] = *it;
  for (const char* key : FLAT_TEXT_KEYS) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    std::string t = core::trim(value_text(*it));
    if (!t.empty()) rec[key] = t;
  }
  for (const char* key : FLAT_LIST_KEYS) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    auto items = text_items(*it, MAX_ITEMS);
    if (!items.empty()) rec[key] = items;
  }
  if (auto it = item.find("min_points"); it != item.end()) {
    // Too large a value is lowered to the limit, so 100 becomes 40; 0 and negative numbers leave
    // the key out.
    if (auto n = read_int(*it); n && *n > 0) rec["min_points"] = std::min(*n, MAX_MIN_POINTS);
  }
  return rec;
}

namespace {

// Tells a missing file (no error, exists false) from one that is there but unusable (error set, no
// records), so a writer can refuse to replace the latter.
StoreRead read_store_at(const fs::path& path) {
  StoreRead out;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A failed check does not prove that the file is absent, so it is reported as an error even
    // though exists stays false.
    if (ec) out.error = "cannot read " + path.string() + ": " + ec.message();
    return out;
  }
  out.exists = true;
  std::string text;
  try {
    text = core::read_file(path);
  } catch (const std::exception& e) {
    out.error = std::string("cannot read ") + path.string() + ": " + e.what();
    return out;
  }
  std::optional<json> doc;
  try {
    doc = core::parse_json(core::to_valid_utf8(text));
  } catch (const std::exception& e) {
    out.error = path.string() + " is not valid JSON: " + e.what();
    return out;
  }
  // Two layouts are accepted: a bare list of records, or a map with the list under "types" and an
  // optional "next_id". A bare list leaves stored_next_id at 0.
  const json* list = nullptr;
  if (doc->is_array()) {
    list = &*doc;
  } else if (doc->is_object()) {
    if (auto it = doc->find("next_id"); it != doc->end()) {
      if (auto n = read_int(*it); n && *n > 0) out.stored_next_id = *n;
    }
    if (auto it = doc->find("types"); it != doc->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    out.error = path.string() + " holds no list of types";
    return out;
  }
  // Compares cleaned ids, so " dt:5 " and "dt:5" are the same. The first valid record wins; a
  // rejected item does not reserve its id.
  std::set<std::string> seen;
  for (const auto& item : *list) {
    auto rec = clean_record(item);
    if (!rec) continue;
    const std::string id = (*rec)["id"].get<std::string>();
    if (!seen.insert(id).second) continue;
    out.records.push_back(std::move(*rec));
  }
  return out;
}

// Every request that shows or decides a type consults the store, often several times: it
// is read once per change of the file.
core::FileMemo<StoreRead>& store_memo() {
  // Allocated once and never freed, so it stays usable by threads still running while the process
  // shuts down.
  static auto& memo = *new core::FileMemo<StoreRead>(read_store_at);
  return memo;
}

}  // namespace

std::shared_ptr<const StoreRead> store_snapshot() { return store_memo().get(store_path()); }

StoreRead read_store() { return *store_snapshot(); }

// Returns a copy, so callers may change the records without touching the shared snapshot.
std::vector<json> load() { return store_snapshot()->records; }

std::vector<json> active(const std::vector<json>& records) {
  std::vector<json> out;
  for (const auto& r : records)
    if (!is_retired(r)) out.push_back(r);
  return out;
}

std::vector<json> active() { return active(load()); }

// With a flat summary "A" and an English block {summary: "", depth: "B"}, the result has summary
// "A" and depth "B": an empty entry in the block does not hide the flat one.
json profile_for(const json& record, std::string_view lang) {
  json out = json::object();
  if (!record.is_object()) return out;
  for (const auto& key : PROFILE_KEYS) {
    auto it = record.find(key);
    if (it != record.end() && !empty_setting(*it, true)) out[key] = *it;
  }
  auto prof = record.find("profile");
  if (prof == record.end() || !prof->is_object()) return out;
  auto block = prof->find(record_lang(lang));
  if (block == prof->end() || !block->is_object()) return out;
  // Flat settings are limited to PROFILE_KEYS, but keys of the language block are taken as they
  // are.
  for (auto it = block->begin(); it != block->end(); ++it) {
    if (empty_setting(it.value(), false)) continue;
    out[it.key()] = it.value();
  }
  return out;
}

// A body missing in the wanted language falls back to the Chinese one, while the entry's name
// stays in the wanted language.
std::vector<TypeGuidance> guidance_pool(const std::vector<json>& records, std::string_view lang) {
  const std::string lg = record_lang(lang);
  std::vector<TypeGuidance> pool;
  for (const auto& rec : records) {
    if (is_retired(rec)) continue;
    auto g = rec.find("guidance");
    if (g == rec.end() || !g->is_object()) continue;
    std::string body = core::trim(value_text(g->value(lg, json())));
    if (body.empty()) body = core::trim(value_text(g->value("zh", json())));
    if (body.empty()) continue;
    TypeGuidance entry;
    entry.name = record_name(rec, lg);
    entry.body = std::move(body);
    entry.triggers = text_items(g->value("triggers", json()));
    // Explicit triggers replace the derived ones entirely. Otherwise the detect words, both names
    // and the aliases serve, without removing repeats: detect "invoice" with the English name
    // "Invoice" scores 2 on a text containing "invoice", enough for build_extract_system.
    if (entry.triggers.empty()) {
      const json prof = profile_for(rec, lg);
      entry.triggers = text_items(prof.value("detect", json()));
      for (const char* key : {"zh", "en"}) {
        std::string name = core::trim(core::get_string(rec, key));
        if (!name.empty()) entry.triggers.push_back(std::move(name));
      }
      for (auto& alias : text_items(rec.value("aliases", json()))) entry.triggers.push_back(std::move(alias));
    }
    pool.push_back(std::move(entry));
  }
  return pool;
}

std::vector<TypeGuidance> guidance_pool(std::string_view lang) { return guidance_pool(load(), lang); }

}  // namespace kb::doctypes
