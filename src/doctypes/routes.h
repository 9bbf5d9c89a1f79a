// The document-type routes: GET /api/doc-types (the type menu of every signed-in user,
// filtered by the viewer's grants), GET /api/doc-types/custom (the administrator's list of
// every record with its usage, the templates and the organisation's records), GET
// /api/skills (the prompt skill files) and POST /api/doc-types/custom (every change to a
// type).
//
// Units above this one take part through seams the program's main sets before serving:
//   - visible ids: the document-type ids a viewer may see, nothing for an unrestricted
//     viewer; by default the stand-in rule of the viewer's own grants list;
//   - granted accounts: the user names of the accounts whose grants list an id, asked by
//     the delete check; by default none;
//   - organisation records: the department and job-title records of the admin list; by
//     default empty lists;
//   - types changed: called after every successful change and never on an error (the
//     chat empties its knowledge-base context cache there); by default nothing.
// A seam that throws ends the request without an answer, before any change.
//
// Thread-safety: the seams are guarded by one mutex and copied out for each call, so
// they may be set at any time; the routes themselves keep no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/handler.h"
#include "http/route_table.h"

namespace kb::doctypes {

// Sorted ids the viewer may see, or nothing for an unrestricted viewer.
using VisibleIdsProvider = std::function<std::optional<std::vector<std::string>>(const std::optional<json>& viewer)>;
// User names of the accounts whose grants are a list containing the id.
using GrantedAccountsProvider = std::function<std::vector<std::string>(const std::string& type_id)>;
// All department and job-title records, retired ones included.
struct OrgRecords {
  json departments = json::array();
  json titles = json::array();
};
using OrgRecordsProvider = std::function<OrgRecords()>;
using TypesChangedHook = std::function<void()>;

// Each setter replaces its seam; an empty function restores the default.
void set_visible_doctype_ids(VisibleIdsProvider provider);
void set_granted_accounts(GrantedAccountsProvider provider);
void set_org_records(OrgRecordsProvider provider);
void set_types_changed_hook(TypesChangedHook hook);

// The default rule of the visible ids: administrators, the null viewer and viewers
// without a grants list see everything; any other viewer its granted ids, sorted.
std::optional<std::vector<std::string>> default_visible_doctype_ids(const std::optional<json>& viewer);

void handle_doc_types(http::Handler& h);
void handle_doc_types_custom(http::Handler& h);
void handle_skills(http::Handler& h);
void handle_doc_types_change(http::Handler& h);

void register_routes(http::RouteTable& table);
// Sets the start-up hooks of the store: seeding and the guidance migration.
void install_seed_hooks();

}  // namespace kb::doctypes
