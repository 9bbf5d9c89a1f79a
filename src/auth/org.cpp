/*
 * Merges the built-in department and title tables with the customer's entries, and translates
 * between what a person typed, the stored id and the displayed name. menu feeds the two JSON
 * lists, while normalize and label look a value up in one map that lookup_index builds anew for
 * each call. Nothing is cached, so an edit to the stored entries shows at the next call without
 * any invalidation.
 */
#include "auth/org.h"

#include <algorithm>
#include <map>
#include <set>

#include "auth/custom_org.h"
#include "core/text.h"

namespace kb::auth {

const std::vector<MenuEntry> DEPARTMENTS = {
    {"dept:legal", "法務部", "Legal"},
    {"dept:finance", "財務部", "Finance"},
    {"dept:sales", "業務部", "Sales"},
    {"dept:marketing", "行銷部", "Marketing"},
    {"dept:rd", "研發部", "R&D"},
    {"dept:product", "產品部", "Product"},
    {"dept:manufact", "製造部", "Manufacturing"},
    {"dept:qa", "品保部", "Quality assurance"},
    {"dept:purchase", "採購部", "Procurement"},
    {"dept:it", "資訊部", "IT"},
    {"dept:hr", "人資部", "Human resources"},
    {"dept:service", "客服部", "Customer service"},
    {"dept:exec", "管理階層", "Executive"},
};

const std::vector<MenuEntry> TITLES = {
    {"title:specialist", "專員", "Specialist"},
    {"title:engineer", "工程師", "Engineer"},
    {"title:senior_eng", "資深工程師", "Senior engineer"},
    {"title:lead", "組長", "Team lead"},
    {"title:supervisor", "主任", "Supervisor"},
    {"title:manager", "經理", "Manager"},
    {"title:senior_mgr", "資深經理", "Senior manager"},
    {"title:avp", "協理", "Assistant vice president"},
    {"title:director", "總監", "Director"},
    {"title:vp", "副總經理", "Vice president"},
    {"title:gm", "總經理", "General manager"},
};

namespace {

// Has static lifetime because builtins returns a reference, which must stay valid for an unknown
// kind too.
const std::vector<MenuEntry> kNone;

// Every known entry under its id, its Chinese name and its lower-cased English name: the
// built-in ones first, then the file's entries of both kinds (retired ones included),
// whose keys replace earlier ones.
std::map<std::string, MenuEntry> lookup_index(const CustomOrg& store) {
  std::map<std::string, MenuEntry> index;
  const auto put = [&](const MenuEntry& e) {
    index[e.id] = e;
    index[e.zh] = e;
    // English names are keyed in lower case only; find relies on this for its second try. Both
    // kinds share the map, so for a name used twice the later put wins: titles over departments,
    // file entries over built-in ones.
    index[core::lower(e.en)] = e;
  };
  for (const auto* list : {&DEPARTMENTS, &TITLES})
    for (const auto& e : *list) put(e);
  for (const char* kind : {"dept", "title"})
    for (const auto& it : store.load(kind)) put(MenuEntry{it.id, it.zh, it.en});
  return index;
}

// Tries the text as given, which matches ids and Chinese names, then lower-cased: "ENGINEER"
// misses, "engineer" hits title:engineer. The result points into the index, so the index must
// outlive it.
const MenuEntry* find(const std::map<std::string, MenuEntry>& index, const std::string& text) {
  auto it = index.find(text);
  if (it == index.end()) it = index.find(core::lower(text));
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

json MenuEntry::to_json() const { return json{{"id", id}, {"zh", zh}, {"en", en}}; }

const std::vector<MenuEntry>& builtins(std::string_view kind) {
  if (kind == "dept") return DEPARTMENTS;
  if (kind == "title") return TITLES;
  return kNone;
}

std::vector<MenuEntry> menu(const CustomOrg& store, std::string_view kind) {
  const std::vector<OrgItem> all = store.load(kind);
  std::vector<MenuEntry> active;
  for (const auto& it : all)
    if (!it.retired) active.push_back(MenuEntry{it.id, it.zh, it.en});
  if (active.empty()) return builtins(kind);
  std::set<std::string> in_file;
  // Retired entries are collected too; otherwise a built-in that was turned off would return from
  // the built-in table. With dept:legal retired and dept:it active, 11 of the 13 built-ins remain
  // and dept:it follows them.
  for (const auto& it : all) in_file.insert(it.id);
  std::vector<MenuEntry> out;
  for (const auto& e : builtins(kind))
    if (!in_file.count(e.id)) out.push_back(e);
  out.insert(out.end(), active.begin(), active.end());
  return out;
}

json menu_json(const CustomOrg& store, std::string_view kind) {
  json out = json::array();
  for (const auto& e : menu(store, kind)) out.push_back(e.to_json());
  return out;
}

json departments(const CustomOrg& store) { return menu_json(store, "dept"); }
json titles(const CustomOrg& store) { return menu_json(store, "title"); }

std::string normalize(const CustomOrg& store, std::string_view text) {
  const std::string value = core::trim(text);
  if (value.empty()) return "";
  const auto index = lookup_index(store);
  const MenuEntry* e = find(index, value);
  return e ? e->id : value;
}

std::string label(const CustomOrg& store, std::string_view value, std::string_view lang) {
  const std::string v = core::trim(value);
  if (v.empty()) return "";
  const auto index = lookup_index(store);
  const MenuEntry* e = find(index, v);
  // An unknown value comes back with its surrounding blanks, since value is returned here and not
  // the trimmed v.
  if (!e) return std::string(value);
  return core::starts_with_ci(lang, "en") ? e->en : e->zh;
}

}  // namespace kb::auth
