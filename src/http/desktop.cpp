/*
 * Keeps one process-wide controller behind a mutex and builds the desktop routes on it. Both
 * handlers fetch the controller anew for each request. The POST answers with the same state
 * document as the GET, read after the switch.
 */
#include "http/desktop.h"

#include <mutex>
#include <system_error>

#include "core/json.h"
#include "http/handler.h"
#include "http/route_table.h"

namespace kb::http {

namespace {
std::mutex desktop_mutex;                          // guards desktop_ctl
std::shared_ptr<DesktopController> desktop_ctl;  // empty in a standalone server

std::shared_ptr<DesktopController> controller() {
  std::lock_guard lock(desktop_mutex);
  // Hands out a copy of the pointer, so the lock is not held during the controller's own calls,
  // and a controller replaced meanwhile lives until the request using it ends.
  return desktop_ctl;
}
}  // namespace

void register_desktop(std::shared_ptr<DesktopController> controller) {
  std::lock_guard lock(desktop_mutex);
  desktop_ctl = std::move(controller);
}

json desktop_state() {
  const auto ctl = controller();
  if (!ctl) return json{{"desktop", false}};
  json state = ctl->state();
  if (!state.is_object()) state = json::object();
  // Set last, so it overrides a "desktop" key of the shell's own.
  state["desktop"] = true;
  return state;
}

void register_desktop_routes(RouteTable& routes) {
  routes.set_handler("GET", "/api/desktop", [](Handler& h) { h._send(200, desktop_state()); });
  routes.set_handler("POST", "/api/desktop/share", [](Handler& h) {
    const auto ctl = controller();
    if (!ctl) {
      h._send_error(409, "這個開關只有桌面版才有", "This switch is only available in the desktop app");
      return;
    }
    const json body = h._json_body();
    // Opening the server to the network is asked for in so many words: only JSON true.
    const bool on = body.contains("share") && body["share"].is_boolean() && body["share"].get<bool>();
    try {
      ctl->set_share(on);
    } catch (const std::system_error& e) {
      h._send(400, json{{"error", h._m("無法變更共用設定:", "Could not change sharing: ") + e.what()}});
      return;
    }
    h._send(200, desktop_state());
  });
}

}  // namespace kb::http
