// POST /api/org/custom, the administrators' changes to departments and job titles (add,
// rename, retire, restore, delete), and the wiring of the organisation lists into the
// accounts subsystem: the menus of the account views, the store's normaliser and the
// start-up seeding of org.json.
#pragma once

#include <memory>

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::auth {

class CustomOrg;
class Gate;

void _handle_org_custom(Gate& gate, CustomOrg& store, http::Handler& h);

// Attaches the route, fills the gate's department and title menus and the account store's
// normaliser, and sets the two seeding steps of start-up; all on the default store.
void register_org(Gate& gate, http::RouteTable& routes);

}  // namespace kb::auth
