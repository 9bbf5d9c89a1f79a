// The scripted tool units of fake-tool-server: stand-ins for the report tool and the web
// search, installed under "build_report" and "web_search" from a script file. Each run
// plays the unit's next step (the last one repeats) and appends one line to the tool log.
//
// Thread-safety: runs of one unit may overlap (one per chat request); the step counter and
// the log file are guarded by one mutex per unit and one for the log.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace kb::fakes {

// Installs a scripted unit for every unit the script names ({"build_report": UNIT,
// "web_search": UNIT}; see README.md). Throws std::runtime_error on a malformed script.
// An empty log path keeps no log.
void install_scripted_units(const json& script, const std::filesystem::path& tool_log);

}  // namespace kb::fakes
