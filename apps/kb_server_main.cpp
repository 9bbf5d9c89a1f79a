// The standalone knowledge-base server. Each subsystem attaches its routes and start-up
// hooks in register_server_units (server_units.cpp), before the entry runs.
#include "core/memory.h"
#include "http/server.h"
#include "report/tool.h"
#include "server_units.h"

int main(int argc, char** argv) {
  kb::core::cap_malloc_arenas();
  kb::apps::register_server_units();
  // The real report tool is kb-server's own: fake-tool-server shares the units above and
  // scripts its own build_report.
  kb::report::install_report_tool();
  return kb::http::run_main(argc, argv);
}
