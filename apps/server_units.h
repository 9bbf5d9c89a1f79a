// The registrations of the knowledge-base server: every subsystem's routes, workers and
// hooks, in one function. kb-server's main calls it before the entry runs, and so does
// the test stand-in fake-tool-server, which adds its scripted tool units on top.
#pragma once

namespace kb::apps {

// Attaches every subsystem's routes and start-up hooks. Call once, before the entry runs.
void register_server_units();

}  // namespace kb::apps
