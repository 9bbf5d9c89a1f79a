/*
 * Serves the one endpoint that edits departments and titles, and connects the organisation lists
 * to the gate, the account store and start-up. A request is read into kind, action and id, one
 * branch applies the change through the store, and each success ends in the same answer carrying
 * fresh menus and full lists. Failures leave early with their own answer, so a request gets
 * exactly one response.
 */
#include "auth/org_routes.h"

#include "auth/custom_org.h"
#include "auth/gate.h"
#include "auth/handlers.h"
#include "auth/org.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/server.h"

namespace kb::auth {

namespace {

void not_found(http::Handler& h) { h._send_error(404, "找不到", "Not found"); }

// The names of the accounts whose department (kind "dept") or title (any other kind) is
// exactly the id.
json accounts_using(Gate& gate, const std::string& kind, const std::string& id) {
  json names = json::array();
  // Any kind but "dept" selects the title field, so a misspelt kind is not rejected here.
  const char* field = kind == "dept" ? "department" : "title";
  for (const json& profile : gate.store().list_users())
    if (core::get_string(profile, field) == id) names.push_back(profile["username"]);
  return names;
}

}  // namespace

void _handle_org_custom(Gate& gate, CustomOrg& store, http::Handler& h) {
  const json body = h._json_body();
  const std::string kind = text_field(body, "kind");
  std::string action = text_field(body, "action");
  if (action.empty()) action = "add";
  const std::string id = text_field(body, "id");
  // Stays null for retire, restore and delete, which answer with "item": null; only add and rename
  // fill it.
  json item = nullptr;
  try {
    if (action == "add") {
      item = store.add(kind, text_field(body, "zh"), text_field(body, "en")).to_json();
    } else if (action == "rename") {
      const std::optional<OrgItem> renamed = store.rename(kind, id, text_field(body, "zh"), text_field(body, "en"));
      if (!renamed) return not_found(h);
      item = renamed->to_json();
    } else if (action == "delete") {
      // Ids containing ":c" are taken as customer entries and all others as built-in, an empty id
      // included. No id in the built-in tables contains ":c"; a new one such as "dept:care" would
      // slip past this test and count as deletable.
      if (id.find(":c") == std::string::npos)
        return h._send_error(400, "內建的項目不能刪除,請改用停用。",
                             "Built-in entries cannot be deleted - turn them off instead.");
      // Must come before purge: accounts store the bare id, and once its entry is gone label can
      // only show that id instead of a name.
      const json names = accounts_using(gate, kind, id);
      if (!names.empty()) {
        const std::string n = std::to_string(names.size());
        return h._send_error(409,
                             "還有 " + n +
                                 " 個帳號設成這一項,不能刪除。請改用停用 —— 停用之後選單不再出現它,既有帳號仍然顯示得出正確名稱。",
                             n + " account(s) are still set to this one, so it cannot be deleted. Turn it off instead - "
                                 "it disappears from the menu while existing accounts still show the right name.",
                             json{{"accounts", names}});
      }
      if (!store.purge(kind, id)) return not_found(h);
    } else if (action == "retire" || action == "restore") {
      // One store call serves both directions: the flag is true for retire and false for restore.
      if (!store.retire(kind, id, action == "retire")) return not_found(h);
    } else {
      return h._send_error(400, "action 必須是 add / rename / retire / restore / delete",
                           "action must be add / rename / retire / restore / delete");
    }
  } catch (const core::ValueError& e) {
    return h._send(400, json{{"error", core::hide_paths(e.what())}});
  }
  // For add the id exists only in the new item, and whatever id the request sent is ignored; the
  // other actions without an item log the id they were given.
  const std::string what = item.is_null() ? id : item["id"].get<std::string>();
  core::say("  [org] " + core::one_line(kind) + " " + core::one_line(action) + " " + core::one_line(what));
  h._send(200, json{{"ok", true},
                    {"item", item},
                    {"departments", departments(store)},
                    {"titles", titles(store)},
                    {"all_departments", to_json(store.load("dept"))},
                    {"all_titles", to_json(store.load("title"))}});
}

void register_org(Gate& gate, http::RouteTable& routes) {
  // Every lambda below holds its own copy of this pointer, so the store lives as long as any hook
  // or route. The gate is captured by reference and must outlive the route table.
  const std::shared_ptr<CustomOrg> store = default_custom_org();
  routes.set_handler("POST", "/api/org/custom",
                     [&gate, store](http::Handler& h) { _handle_org_custom(gate, *store, h); });
  gate.hooks().departments = [store] { return departments(*store); };
  gate.hooks().titles = [store] { return titles(*store); };
  gate.store().set_org_normalizer([store](const std::string& text) { return normalize(*store, text); });
  http::startup_hooks().seed.org_ensure_seed = [store] { return store->ensure_seed(); };
  http::startup_hooks().seed.org_migrate_builtins = [store] { return store->migrate_builtins(); };
}

}  // namespace kb::auth
