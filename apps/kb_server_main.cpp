// The standalone knowledge-base server. Each subsystem attaches its routes and start-up
// hooks here, before the entry runs.
#include "http/server.h"

int main(int argc, char** argv) {
  return kb::http::run_main(argc, argv);
}
