// fake-tool-server: the knowledge-base server with scripted stand-ins for the tool units
// it does not contain (the report tool and the web search). It registers everything
// kb-server registers, then the units its script names, and runs the same entry.
//
//   fake-tool-server --tools SCRIPT [--tool-log FILE] [--heartbeat-sec N] [kb-server arguments]
//
// See README.md for the script format.
#include <iostream>
#include <string>
#include <vector>

#include "chat/tool_run.h"
#include "core/json.h"
#include "core/text.h"
#include "http/server.h"
#include "scripted_units.h"
#include "server_units.h"
#include "core/files.h"

int main(int argc, char** argv) {
  std::string script_path, log_path, heartbeat;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* target = a == "--tools" ? &script_path : a == "--tool-log" ? &log_path
                        : a == "--heartbeat-sec" ? &heartbeat : nullptr;
    if (!target) {
      rest.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "fake-tool-server: " << a << " needs a value\n";
      return 2;
    }
    *target = argv[++i];
  }
  if (script_path.empty()) {
    std::cerr << "usage: fake-tool-server --tools SCRIPT [--tool-log FILE] [--heartbeat-sec N] [kb-server arguments]\n";
    return 2;
  }
  try {
    kb::apps::register_server_units();
    kb::fakes::install_scripted_units(kb::core::parse_json(kb::core::read_file(script_path)), log_path);
    if (!heartbeat.empty()) kb::chat::set_heartbeat_sec(kb::core::parse_float(heartbeat));
  } catch (const std::exception& e) {
    std::cerr << "fake-tool-server: " << e.what() << "\n";
    return 2;
  }
  rest.push_back(nullptr);
  return kb::http::run_main(static_cast<int>(rest.size()) - 1, rest.data());
}
