/*
 * Keeps the departments and titles in one JSON file and changes them by reading the whole file,
 * editing a list in memory and writing everything back. add, rename, retire, purge and
 * migrate_builtins hold mutex_ over that whole cycle and refuse a file they cannot read, so a
 * damaged one is not overwritten. load, watermark and save take no lock themselves and are called
 * with it held. Customer ids carry a number, and a stored high-water mark keeps a number from
 * coming back after its entry is purged.
 */
#include "auth/custom_org.h"

#include <algorithm>
#include <set>

#include "auth/handlers.h"
#include "auth/org.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::auth {

// Written under "_readme" on each save, so changes made to that text in the file do not last.
const std::vector<std::string> ORG_README = {
    "這個檔管『部門』與『職稱』。系統內建一組通用值,這裡放客戶自己加的。",
    "正常情況請用後台的 UI 改,不要手改。",
    "",
    "每一筆:",
    "  id        建立時配的,永不重用。**不要手動改** —— 帳號存的就是它",
    "  zh / en   顯示名稱(兩種介面語言各一)",
    "  retired   true = 停用。選單不再出現,但既有帳號仍顯示得出正確名稱",
    "",
    "注意:部門與職稱**不決定權限**。誰看得到什麼資料是由帳號的",
    "『可查閱項目』決定的(見 Config 資料夾的 doc_types.json 與後台的帳號設定)。",
};

namespace {

// A customer number is read back from at most 15 digits, so it is at most this.
constexpr size_t MAX_CUSTOMER_DIGITS = 15;
// Fifteen nines, tied to MAX_CUSTOMER_DIGITS: if only one of them changes, add can give out
// numbers that customer_number refuses.
constexpr long long MAX_CUSTOMER_NUMBER = 999'999'999'999'999;

json readme_json() {
  json lines = json::array();
  for (const auto& line : ORG_README) lines.push_back(line);
  return lines;
}

std::string trimmed_text(const json& obj, const char* key) { return core::trim(text_field(obj, key)); }

OrgItem builtin_item(const MenuEntry& e) { return OrgItem{e.id, e.zh, e.en, false, true}; }

// The largest customer number of the kind among items.
long long max_customer(std::string_view kind, const std::vector<OrgItem>& items) {
  // Starts at 0, so a list without customer entries leads to number 1.
  long long top = 0;
  for (const auto& it : items)
    if (auto n = customer_number(kind, it.id)) top = std::max(top, *n);
  return top;
}

// In spite of the key's name, the value is the highest number already given out, not the next one:
// save stores the top and add uses top + 1.
long long stored_next(const json& doc, std::string_view kind) {
  auto it = doc.find("next_" + list_key(kind));
  if (it == doc.end()) return 0;
  return core::whole_number(*it).value_or(0);
}

// A missing file carries no error and passes, so the first write can create it. For a damaged file
// load gives empty lists, and saving from those would wipe the entries; hence the check before
// each change.
void refuse_unreadable(const OrgRead& r, const fs::path& file) {
  if (r.error) throw StoreUnreadable(*r.error + ",為免覆蓋原檔不予寫入,請先修復 " + file.string());
}

std::vector<OrgItem> items_of(const json& doc, std::string_view kind) {
  std::vector<OrgItem> out;
  const std::string key = list_key(kind);
  if (key.empty()) return out;
  auto list = doc.find(key);
  if (list == doc.end() || !list->is_array()) return out;
  std::set<std::string> seen;
  for (const json& el : *list) {
    if (!el.is_object()) continue;
    const std::string id = trimmed_text(el, "id");
    const std::string zh = trimmed_text(el, "zh");
    // The insert comes last, so a rejected entry does not reserve its id, and of several valid
    // entries with one id the first wins. Changes save the list built here, so an entry skipped
    // now is gone from the file after the next save of this kind.
    if (!valid_org_id(kind, id) || zh.empty() || !seen.insert(id).second) continue;
    OrgItem item;
    item.id = id;
    item.zh = core::cp_prefix(zh, MAX_NAME);
    const std::string en = trimmed_text(el, "en");
    item.en = core::cp_prefix(en.empty() ? zh : en, MAX_NAME);
    item.retired = el.contains("retired") && core::truthy(el["retired"]);
    // Only a JSON true counts here, whereas retired accepts any truthy value.
    item.builtin = el.contains("builtin") && el["builtin"].is_boolean() && el["builtin"].get<bool>();
    out.push_back(std::move(item));
  }
  return out;
}

std::string cut_name(std::string_view name) { return core::cp_prefix(core::trim(name), MAX_NAME); }

}  // namespace

json OrgItem::to_json() const {
  json j = json::object();
  j["id"] = id;
  j["zh"] = zh;
  j["en"] = en;
  j["retired"] = retired;
  // Written only when true; items_of reads a missing key as false.
  if (builtin) j["builtin"] = true;
  return j;
}

json to_json(const std::vector<OrgItem>& items) {
  json out = json::array();
  for (const auto& it : items) out.push_back(it.to_json());
  return out;
}

// The empty text stands for an unknown kind; known_kind and items_of rely on it.
std::string list_key(std::string_view kind) {
  if (kind == "dept") return "departments";
  if (kind == "title") return "titles";
  return "";
}

bool known_kind(std::string_view kind) { return !list_key(kind).empty(); }

// The id must carry its own kind: "dept:sales" is valid for dept but not for title, and "dept:"
// alone is refused.
bool valid_org_id(std::string_view kind, std::string_view id) {
  static const core::Regex pattern(R"([\w\-]+)");
  if (!known_kind(kind)) return false;
  const std::string prefix = std::string(kind) + ":";
  if (id.substr(0, prefix.size()) != prefix || id.size() == prefix.size()) return false;
  return pattern.full_match(id.substr(prefix.size())).has_value();
}

// "dept:c12" gives 12, while "dept:clerk" gives nothing, since only digits may follow the c.
std::optional<long long> customer_number(std::string_view kind, std::string_view id) {
  if (!known_kind(kind)) return std::nullopt;
  const std::string prefix = std::string(kind) + ":c";
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = id.substr(prefix.size());
  if (!core::is_ascii_digits(digits) || digits.size() > MAX_CUSTOMER_DIGITS) return std::nullopt;
  // Fifteen digits always fit long long, so the conversion cannot overflow.
  return std::stoll(std::string(digits));
}

CustomOrg::CustomOrg(std::function<fs::path()> config_dir) : config_dir_(std::move(config_dir)) {}

// The folder is asked for on each call, so a changed setting applies from the next operation on.
fs::path CustomOrg::file() const { return config_dir_() / ORG_FILENAME; }

// There are three outcomes: no file (exists false, no error), a file that cannot be used (error
// set), and a usable one. doc is filled only in the last case, after all checks.
OrgRead CustomOrg::read() const {
  OrgRead r;
  const fs::path path = file();
  std::error_code ec;
  // The first test looks at the link itself, so a link without a target counts as present and is
  // not taken for a missing file.
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return r;
  r.exists = true;
  std::string text;
  try {
    text = core::read_file(path);
  } catch (const std::exception& e) {
    r.error = std::string("org.json 無法讀取(") + e.what() + ")";
    return r;
  }
  std::optional<json> parsed = core::try_parse_json(text);
  if (!parsed) {
    r.error = "org.json 不是有效的 JSON";
  } else if (!parsed->is_object()) {
    r.error = "org.json 的內容不是 JSON 物件";
  } else {
    for (const char* key : {"departments", "titles"}) {
      // A missing list is fine, but one of another type is an error: items_of would read it as
      // empty and the next save would replace it.
      if (parsed->contains(key) && !(*parsed)[key].is_array()) {
        r.error = std::string("org.json 的 ") + key + " 不是陣列";
        return r;
      }
    }
    r.doc = std::move(*parsed);
  }
  return r;
}

std::vector<OrgItem> CustomOrg::load(std::string_view kind) const { return items_of(read().doc, kind); }

std::vector<OrgItem> CustomOrg::active(std::string_view kind) const {
  std::vector<OrgItem> out;
  for (auto& it : load(kind))
    if (!it.retired) out.push_back(std::move(it));
  return out;
}

// The list is consulted too, for a file whose stored mark is missing or too low: a mark of 7
// beside an entry c9 gives 9.
long long CustomOrg::watermark(std::string_view kind) const {
  const OrgRead r = read();
  return std::max(stored_next(r.doc, kind), max_customer(kind, items_of(r.doc, kind)));
}

void CustomOrg::write(const json& doc) const {
  const fs::path path = file();
  fs::create_directories(path.parent_path());
  core::atomic_write(path, core::dump_pretty(doc, 2));
}

// Rereads the file and replaces only this kind's list, so the other list and unrelated keys
// survive. The kind must be a known one: add checks it, and the other callers reach this point
// only with a known kind.
void CustomOrg::save(std::string_view kind, const std::vector<OrgItem>& items, long long next) {
  OrgRead r = read();
  refuse_unreadable(r, file());
  json& doc = r.doc;
  doc["_readme"] = readme_json();
  const std::string key = list_key(kind);
  doc[key] = auth::to_json(items);
  for (const char* k : {"departments", "titles"})
    if (!doc.contains(k)) doc[k] = json::array();
  // The largest of the three, so the mark never falls, even when items no longer holds the entry
  // with the highest number.
  const long long top = std::max({stored_next(doc, kind), next, max_customer(kind, items)});
  if (top > 0) doc["next_" + key] = top;
  write(doc);
}

bool CustomOrg::ensure_seed() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const fs::path path = file();
  // Checked under the lock, so two callers cannot both seed. A damaged file counts as present and
  // is left alone.
  if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec)) return false;
  json doc = json::object();
  doc["_readme"] = readme_json();
  for (const char* kind : {"dept", "title"}) {
    std::vector<OrgItem> items;
    for (const auto& e : builtins(kind)) items.push_back(builtin_item(e));
    doc[list_key(kind)] = auth::to_json(items);
  }
  try {
    write(doc);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int CustomOrg::migrate_builtins() {
  std::lock_guard lock(mutex_);
  refuse_unreadable(read(), file());
  int added = 0;
  for (const char* kind : {"dept", "title"}) {
    const std::vector<OrgItem> present = load(kind);
    std::vector<OrgItem> items;
    for (const auto& e : builtins(kind)) {
      // Matched by id, so a built-in entry that was renamed or retired counts as present and is
      // not brought back.
      const bool found = std::any_of(present.begin(), present.end(), [&](const OrgItem& it) { return it.id == e.id; });
      if (!found) items.push_back(builtin_item(e));
    }
    if (items.empty()) continue;
    added += static_cast<int>(items.size());
    // Missing entries go in front: with built-ins A, B, C and a list of B, X the result is A, C,
    // B, X, and added grows by 2. A second run finds nothing to add and writes nothing.
    items.insert(items.end(), present.begin(), present.end());
    save(kind, items);
  }
  return added;
}

OrgItem CustomOrg::add(std::string_view kind, std::string_view zh_name, std::string_view en_name) {
  if (!known_kind(kind)) throw core::ValueError("kind 必須是 dept 或 title");
  const std::string zh = cut_name(zh_name);
  const std::string en_trim = core::trim(en_name);
  const std::string en = core::cp_prefix(en_trim.empty() ? zh : en_trim, MAX_NAME);
  if (zh.empty()) throw core::ValueError("名稱不能是空的");
  std::lock_guard lock(mutex_);
  refuse_unreadable(read(), file());
  std::vector<OrgItem> items = load(kind);
  const std::string zh_key = core::lower(zh);
  for (auto& it : items) {
    // A retired entry with the same Chinese name, ignoring case, is revived under its old id, so
    // accounts that store this id show the name again.
    if (it.retired && core::lower(it.zh) == zh_key) {
      it.zh = zh;
      it.en = en;
      it.retired = false;
      save(kind, items);
      return it;
    }
  }
  const auto active_count = std::count_if(items.begin(), items.end(), [](const OrgItem& it) { return !it.retired; });
  if (static_cast<size_t>(active_count) >= MAX_ITEMS) throw core::ValueError("最多 60 個");
  // Both new names are held against both names of each active entry, so a new Chinese name equal
  // to an existing English one is refused as well.
  for (const std::string& name : {zh, en}) {
    const std::string key = core::lower(name);
    for (const auto& it : items) {
      if (!it.retired && (core::lower(it.zh) == key || core::lower(it.en) == key))
        throw core::ValueError("「" + name + "」已經有了");
    }
  }
  // The mark counts purged numbers too: with a stored 7 and c5 as the highest entry left, the new
  // id ends in c8.
  const long long top = std::max(watermark(kind), max_customer(kind, items));
  // A larger number would not be read back as a customer number, so it could be given twice.
  if (top >= MAX_CUSTOMER_NUMBER) throw core::ValueError("已無可用的編號");
  const long long n = top + 1;
  OrgItem item{std::string(kind) + ":c" + std::to_string(n), zh, en, false, false};
  items.push_back(item);
  save(kind, items);
  return item;
}

// The id stays as it was, so whatever refers to it picks up the new names. An empty English name
// takes the new Chinese one rather than keeping the old.
std::optional<OrgItem> CustomOrg::rename(std::string_view kind, std::string_view id, std::string_view zh_name,
                                         std::string_view en_name) {
  const std::string zh = cut_name(zh_name);
  if (zh.empty()) throw core::ValueError("名稱不能是空的");
  const std::string en_trim = core::trim(en_name);
  const std::string en = core::cp_prefix(en_trim.empty() ? zh : en_trim, MAX_NAME);
  const std::string key = core::trim(id);
  std::lock_guard lock(mutex_);
  refuse_unreadable(read(), file());
  std::vector<OrgItem> items = load(kind);
  for (auto& it : items) {
    if (it.id != key) continue;
    it.zh = zh;
    it.en = en;
    save(kind, items);
    return it;
  }
  return std::nullopt;
}

// The entry stays in the list and load still returns it; only active leaves it out. Passing false
// for on brings it back.
bool CustomOrg::retire(std::string_view kind, std::string_view id, bool on) {
  const std::string key = core::trim(id);
  std::lock_guard lock(mutex_);
  refuse_unreadable(read(), file());
  std::vector<OrgItem> items = load(kind);
  for (auto& it : items) {
    if (it.id != key) continue;
    it.retired = on;
    save(kind, items);
    return true;
  }
  return false;
}

bool CustomOrg::purge(std::string_view kind, std::string_view id) {
  const std::string key = core::trim(id);
  // Only numbered customer ids can be removed; another id, such as "dept:sales", can be retired
  // but not purged.
  if (!customer_number(kind, key)) return false;
  std::lock_guard lock(mutex_);
  refuse_unreadable(read(), file());
  std::vector<OrgItem> items = load(kind);
  const auto it = std::find_if(items.begin(), items.end(), [&](const OrgItem& i) { return i.id == key; });
  if (it == items.end()) return false;
  // Taken while the entry is still in the file. With entries c1 to c3 and no stored mark, save
  // alone would record 2 after c3 is gone and c3 would be given out again; passing 3 makes the
  // next one c4.
  const long long mark = watermark(kind);
  items.erase(it);
  save(kind, items, mark);
  return true;
}

// One shared instance means one mutex_ for its users; a second instance on the same file would not
// be held off by it.
std::shared_ptr<CustomOrg> default_custom_org() {
  static const std::shared_ptr<CustomOrg> store =
      std::make_shared<CustomOrg>([] { return settings::current()->config_dir; });
  return store;
}

// Retired entries are included, so an id stored in an older account can still be matched to its
// name.
json load_records(std::string_view kind) { return auth::to_json(default_custom_org()->load(kind)); }

}  // namespace kb::auth
