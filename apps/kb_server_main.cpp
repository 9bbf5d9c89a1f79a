// The standalone knowledge-base server. Each subsystem attaches its routes and start-up
// hooks in register_server_units (server_units.cpp), before the entry runs.
#include "http/server.h"
#include "server_units.h"

int main(int argc, char** argv) {
  kb::apps::register_server_units();
  return kb::http::run_main(argc, argv);
}
