// Departments and job titles as accounts show them: the built-in generic lists, the two
// menus offered when an administrator edits an account, and the normaliser that turns a
// typed or older value into the id stored with the account (and back into a name).
//
// Every call reads org.json afresh through the customer-entry store (custom_org.h); a
// missing or broken file gives the built-in lists. Departments and titles are labels only:
// no access decision looks at them. Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::auth {

class CustomOrg;

// One entry of a menu, and of the built-in lists.
struct MenuEntry {
  std::string id, zh, en;
  json to_json() const;
};

// The built-in departments and titles, in menu order.
extern const std::vector<MenuEntry> DEPARTMENTS;
extern const std::vector<MenuEntry> TITLES;
// The built-in list of a kind ("dept" or "title"); empty for any other kind.
const std::vector<MenuEntry>& builtins(std::string_view kind);

// The menu of a kind: the active entries of org.json; with none, the whole built-in list;
// else the built-in entries the file does not hold at all, then the active entries.
std::vector<MenuEntry> menu(const CustomOrg& store, std::string_view kind);
json menu_json(const CustomOrg& store, std::string_view kind);
json departments(const CustomOrg& store);
json titles(const CustomOrg& store);

// The value to store for a typed or older value: the id of the entry it names (by id,
// Chinese name or English name in any case), else the text itself, trimmed.
std::string normalize(const CustomOrg& store, std::string_view text);
// The name to show for a stored value: English when lang begins with "en" (any case),
// else Chinese; a value that names no entry is shown as it is.
std::string label(const CustomOrg& store, std::string_view value, std::string_view lang = "zh");

}  // namespace kb::auth
