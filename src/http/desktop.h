// The hooks of a desktop shell that embeds the server: the controller it registers and
// the two routes that show and switch its LAN sharing.
//
// Thread-safety: the controller is registered before a server is created and replaced
// rarely; the pointer is guarded by an internal mutex, and calls into the controller run
// on request threads, so a controller must tolerate concurrent calls.
#pragma once

#include <memory>

#include "core/json.h"

namespace kb::http {

class RouteTable;

class DesktopController {
 public:
  virtual ~DesktopController() = default;
  // The shell's LAN-sharing state; its keys are the shell's own.
  virtual json state() = 0;
  // Switches sharing on or off; an operating-system failure is a std::system_error.
  virtual void set_share(bool on) = 0;
};

// Stores the controller, replacing any earlier one (null removes it).
void register_desktop(std::shared_ptr<DesktopController> controller);
// {"desktop": false} without a controller; else a copy of its state() with "desktop" true.
json desktop_state();

// Attaches GET /api/desktop and POST /api/desktop/share.
void register_desktop_routes(RouteTable& routes);

}  // namespace kb::http
