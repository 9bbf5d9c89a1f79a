// The common body of the stand-ins for the locally started inference servers
// (fake-pytorch-python, fake-llama-server): a scripted start-up (log lines, readiness,
// exit or crash, SIGTERM handling) and then /health, scripted chat answers and a record
// of every start and signal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "llm_replies.h"

namespace kb::fake {

struct LocalBackendRun {
  std::string name;               // the program's name for messages
  std::vector<std::string> argv;  // recorded as given
  std::string host = "127.0.0.1";
  int port = 0;
  json script = json::object();     // {"record", "rules", ...}
  json behaviour = json::object();  // {"log", "ready_ms", "exit", "health", "on_term_ms", "listen"}
  pid_t parent = 0;
  // The slots' context (prompts over it are refused, GET /props reports it); none: no limit
  // and no /props.
  std::shared_ptr<SlotContext> context;
};

// The BEHAVIOUR for a key of a "models" table: the key's entry, else "*", else {}.
json pick_entry(const json& table, const std::string& key);

// Runs the stand-in until it exits; returns the exit status.
int run_local_backend(const LocalBackendRun& run);

}  // namespace kb::fake
