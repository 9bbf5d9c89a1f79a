/*
 * Answers the HTTP requests that list document types and skills and that change document types. A
 * change arrives as one POST whose action run_action passes to the store functions; it hands back
 * a record, a null record or nothing, and handle_doc_types_change turns that into the final
 * answer. Visibility, account grants, organisation records and the change hook are supplied from
 * outside through the set_ functions, kept in one mutex-guarded struct and read on each use, so
 * they can be replaced while requests run.
 */
#include "doctypes/routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/skills.h"
#include "doctypes/store.h"
#include "doctypes/templates.h"
#include "http/gate.h"
#include "http/server.h"
#include "settings/config.h"

namespace kb::doctypes {
namespace {

// A member that was never set is empty and tests false, which the readers below take as the sign
// to use their fallback.
struct Seams {
  std::mutex mutex;  // guards every member below
  VisibleIdsProvider visible_ids;
  GrantedAccountsProvider granted_accounts;
  OrgRecordsProvider org_records;
  TypesChangedHook types_changed;
};

// Constructed on first use, so a setter may run at any point of start-up without depending on
// initialisation order.
Seams& seams() {
  static Seams s;
  return s;
}

// Returns a copy, so the lock is released before the caller runs the function. Calling it under
// the lock would block other requests and deadlock if it called a set_ function itself.
template <typename F>
F seam(F Seams::*member) {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

template <typename F>
void set_seam(F Seams::*member, F value) {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  s.*member = std::move(value);
}

// Nothing means no restriction, while an empty list means that no type is visible; callers must
// keep the two apart.
std::optional<std::vector<std::string>> visible_ids(const std::optional<json>& viewer) {
  auto provider = seam(&Seams::visible_ids);
  return provider ? provider(viewer) : default_visible_doctype_ids(viewer);
}

std::vector<std::string> granted_accounts(const std::string& type_id) {
  auto provider = seam(&Seams::granted_accounts);
  return provider ? provider(type_id) : std::vector<std::string>{};
}

OrgRecords org_records() {
  auto provider = seam(&Seams::org_records);
  return provider ? provider() : OrgRecords{};
}

// Starting from an array makes an empty list go out as [] and not null.
json records_json(const std::vector<json>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}


json usage_json(const std::map<std::string, int64_t>& usage) {
  json out = json::object();
  for (const auto& [id, n] : usage) out[id] = n;
  return out;
}

std::string body_text(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? "" : core::trim(value_text(*it));
}

void send_not_found(http::Handler& h) { h._send_error(404, "找不到這個類型", "Type not found"); }

// The delete action; true when the type was purged (an answer has been sent otherwise).
bool delete_type(http::Handler& h, const std::string& type_id) {
  // The id prefix alone decides, before any lookup, so an empty id or an unknown one without the
  // prefix also gets this 400 and not a 404.
  if (!type_id.starts_with("dt:c")) {
    h._send_error(400, "內建的類型不能刪除,請改用停用。", "Built-in types cannot be deleted - turn them off instead.");
    return false;
  }
  // Held from the usage count to the purge, so no other holder of this mutex can change the store
  // between the check and the deletion.
  std::lock_guard lock(store_mutex());
  const auto usage = _doctype_usage(settings::paths_for().wiki);
  const auto found = usage.find(type_id);
  const int64_t documents = found == usage.end() ? 0 : found->second;
  const std::vector<std::string> accounts = granted_accounts(type_id);
  // Either kind of use blocks the deletion: 0 documents and 1 granted account still gives 409. The
  // answer carries the document count and the account list as data beside the text.
  if (documents > 0 || !accounts.empty()) {
    const std::string d = std::to_string(documents), a = std::to_string(accounts.size());
    h._send_error(409,
                  "這個類型還有 " + d + " 份文件、" + a +
                      " 個帳號授權中,不能刪除。請改用停用 —— 停用之後選單不再出現它,既有文件與授權都不受影響。",
                  "This type still has " + d + " documents and " + a +
                      " accounts granted to it, so it cannot be deleted. Turn it off instead - it disappears from "
                      "the menus while existing documents and grants stay intact.",
                  json{{"documents", documents}, {"accounts", accounts}});
    return false;
  }
  if (!purge(type_id)) {
    send_not_found(h);
    return false;
  }
  return true;
}

// Runs the body's action; the changed record (null for none) when it succeeded, nothing
// when an error answer has been sent.
std::optional<json> run_action(http::Handler& h, const json& body, const std::string& action) {
  // Stays empty for add, which does not use it.
  const std::string type_id = body_text(body, "id");
  if (action == "add") {
    const std::string template_id = body_text(body, "template");
    if (template_id.empty())
      return add(body_text(body, "zh"), body_text(body, "en"), body.value("aliases", json()));
    // With a template, the names in the body take precedence one language at a time: a body with
    // only zh keeps the template's en. The aliases come from the template, and those in the body
    // are ignored.
    const auto tpl = payload(template_id);
    if (!tpl) {
      h._send_error(404, "找不到這個範本", "Template not found");
      return std::nullopt;
    }
    std::string zh = body_text(body, "zh"), en = body_text(body, "en");
    if (zh.empty()) zh = (*tpl)["zh"].get<std::string>();
    if (en.empty()) en = (*tpl)["en"].get<std::string>();
    // One lock across both steps, so the type never stands half-made in the file.
    std::lock_guard lock(store_mutex());
    const json added = add(zh, en, (*tpl)["aliases"]);
    // The profile can only be attached once add has assigned the id. It is passed whole, unlike in
    // the update action, which takes single fields.
    const auto updated = update(added["id"].get<std::string>(), "",
                                json{{"profile", (*tpl)["profile"]}, {"guidance", (*tpl)["guidance"]}});
    return updated ? *updated : added;
  }
  if (action == "rename" || action == "update") {
    std::optional<json> changed;
    if (action == "rename") {
      changed = rename(type_id, body_text(body, "zh"), body_text(body, "en"));
    } else {
      // Only the listed keys that are present are copied, so a field left out of the request stays
      // distinct from one sent empty, and other keys, such as profile, never reach update.
      json fields = json::object();
      for (const char* key : {"zh", "en", "aliases", "description", "detect", "fields", "sections", "summary", "depth",
                              "keep", "min_points", "guidance"})
        if (auto it = body.find(key); it != body.end()) fields[key] = *it;
      changed = update(type_id, h._ui_lang(), fields);
    }
    if (!changed) send_not_found(h);
    return changed;
  }
  if (action == "delete") {
    if (!delete_type(h, type_id)) return std::nullopt;
    // A null record means success without a record to show; an empty optional would tell the
    // caller that an error was already answered.
    return json();
  }
  if (action == "remove" || action == "restore") {
    if (!(action == "remove" ? remove(type_id) : restore(type_id))) {
      send_not_found(h);
      return std::nullopt;
    }
    return json();
  }
  h._send_error(400, "action 必須是 add / update / rename / remove / restore / delete",
                "action must be add / update / rename / remove / restore / delete");
  return std::nullopt;
}

}  // namespace

// Setting an empty function brings the fallback back.
void set_visible_doctype_ids(VisibleIdsProvider provider) { set_seam(&Seams::visible_ids, std::move(provider)); }
void set_granted_accounts(GrantedAccountsProvider provider) {
  set_seam(&Seams::granted_accounts, std::move(provider));
}
void set_org_records(OrgRecordsProvider provider) { set_seam(&Seams::org_records, std::move(provider)); }
void set_types_changed_hook(TypesChangedHook hook) { set_seam(&Seams::types_changed, std::move(hook)); }

// The grant key "*" lifts the restriction, "-" grants nothing, and anything else is a
// comma-separated id list. Empty parts are dropped and the rest sorted as text: "dt:c2,,dt:c1"
// gives dt:c1, dt:c2.
std::optional<std::vector<std::string>> default_visible_doctype_ids(const std::optional<json>& viewer) {
  const std::string key = http::AdminOnlyAccess().grant_key(viewer);
  if (key == "*") return std::nullopt;
  std::vector<std::string> ids;
  if (key != "-")
    for (auto& part : core::split(key, ","))
      if (!part.empty()) ids.push_back(std::move(part));
  std::sort(ids.begin(), ids.end());
  return ids;
}

void handle_doc_types(http::Handler& h) {
  const std::string lang = h._ui_lang();
  const auto label_map = doc_type_label_map();
  const auto visible = visible_ids(h._viewer());
  json types = json::array();
  std::set<std::string> allowed;
  if (visible) allowed.insert(visible->begin(), visible->end());
  // Visibility is checked by id, since the options are names in the interface language. Testing
  // visible first matters: the allowed set is empty both for an unrestricted viewer and for one
  // who may see nothing.
  for (const auto& name : doc_type_options(lang))
    if (!visible || allowed.count(doctype_id(name, label_map))) types.push_back(name);
  json labels = json::object();
  for (const auto& [name, label] : label_map) labels[name] = json{{"zh", label.zh}, {"en", label.en}, {"id", label.id}};
  h._send(200, json{{"types", types}, {"labels", labels}});
}

void handle_doc_types_custom(http::Handler& h) {
  const OrgRecords org = org_records();
  json out = json::object();
  // The records as the store loads them: none while the file cannot be read, with the
  // reason beside them, so the list never shows records that are not in the file.
  const StoreRead store = read_store();
  // A file that does not exist is no error here: whatever records the read produced are still
  // listed.
  out["types"] = records_json(store.exists && store.error ? std::vector<json>{} : store.records);
  if (store.exists && store.error) {
    const std::string why = core::hide_paths(*store.error);
    out["store_error"] = h._m("doc_types.json 無法讀取,清單是空的,也不能做任何變更:" + why,
                              "doc_types.json cannot be read: no types are listed and no change can be made: " + why);
  }
  out["in_use"] = usage_json(_doctype_usage(settings::paths_for().wiki));
  out["max"] = MAX_TYPES;
  out["templates"] = listing(h._ui_lang());
  out["departments"] = org.departments;
  out["titles"] = org.titles;
  h._send(200, out);
}

void handle_skills(http::Handler& h) {
  const std::string kind = h._query_or("kind", "chat");
  if (kind != "chat" && kind != "ingest_types")
    return h._send_error(400, "kind 必須是 chat 或 ingest_types", "kind must be chat or ingest_types");
  json skills = json::array();
  for (const auto& s : list_skills(kind))
    skills.push_back(json{{"name", s.name}, {"description", s.description}, {"triggers", s.triggers}});
  h._send(200, json{{"skills", skills}});
}

void handle_doc_types_change(http::Handler& h) {
  const json body = h._json_body();
  std::string action = body_text(body, "action");
  // A missing or blank action counts as add.
  if (action.empty()) action = "add";
  std::optional<json> record;
  try {
    record = run_action(h, body, action);
  } catch (const core::ValueError& e) {
    return h._send_error(400, core::hide_paths(e.what()), core::hide_paths(e.what()));
  } catch (const StoreUnreadable& e) {
    const std::string why = core::hide_paths(e.what());
    return h._send_error(500, "doc_types.json 無法讀取,沒有做任何變更:" + why,
                         "doc_types.json cannot be read, nothing was changed: " + why);
  } catch (const http::HttpError&) {
    // Passed on unchanged; this handler must stay ahead of the general one, which would answer
    // with 400 and a message about writing.
    throw;
  } catch (const std::exception& e) {
    // The store could not be written (a full disk): the file keeps its old content.
    const std::string why = core::hide_paths(e.what());
    return h._send_error(400, "doc_types.json 無法寫入,沒有做任何變更:" + why,
                         "doc_types.json cannot be written, nothing was changed: " + why);
  }
  // The error answer has already been sent, so a second one must not follow.
  if (!record) return;
  // Runs only after a successful change, when run_action has released its store lock, and before
  // the list is reloaded for the answer.
  if (auto hook = seam(&Seams::types_changed)) hook();
  // Without a record the id from the request is logged, as in "delete:dt:c3".
  core::say("  [doc-types] " + action + ":" + (record->is_null() ? body_text(body, "id") : core::dump_compact(*record)));
  h._send(200, json{{"ok", true}, {"type", *record}, {"types", records_json(load())}});
}

void register_routes(http::RouteTable& table) {
  table.set_handler("GET", "/api/doc-types", handle_doc_types);
  table.set_handler("GET", "/api/doc-types/custom", handle_doc_types_custom);
  table.set_handler("GET", "/api/skills", handle_skills);
  table.set_handler("POST", "/api/doc-types/custom", handle_doc_types_change);
}

// Only stores the two functions; no seeding happens until the start-up hooks are called, so this
// must run before them.
void install_seed_hooks() {
  auto& seed = http::startup_hooks().seed;
  seed.doc_types_ensure_seed = ensure_seed;
  seed.doc_types_migrate_guidance = migrate_guidance;
}

}  // namespace kb::doctypes
