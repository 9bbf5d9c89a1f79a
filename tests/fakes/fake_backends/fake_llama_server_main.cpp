// fake-llama-server: stands in for llama.cpp's llama-server.
//
//   fake-llama-server -m FILE --host H --port N [options]
//   fake-llama-server --version | --list-devices
//
// The options the server is started with are taken (and recorded); an unknown one exits
// 1. The script is the JSON file named by FAKE_LLAMA_SCRIPT: {"record", "version_output",
// "list_devices_output", "rules", "models": {"<file>"|"*": BEHAVIOUR}}, the file being the
// last component of -m; without it the server is ready at once. See README.md.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "core/json.h"
#include "local_backend.h"

namespace {

// The lines the real server prints at start-up around the scripted ones: the HTTP threads
// before the weights load, the slot layout, and readiness once /health answers 200. The
// behaviour's "log_form" "2026-08" prints them as the August 2026 builds do: each with a time
// and a level letter, the slot layout as one "initializing" line, "model loaded" and
// "llama_server: listening on" for readiness, and no line about the HTTP threads.
void add_startup_lines(kb::fake::LocalBackendRun& run, bool unified) {
  kb::json& b = run.behaviour;
  if (!b.is_object()) b = kb::json::object();
  if (b.value("startup_lines", true) == false) return;
  const bool august = kb::core::get_string(b, "log_form") == "2026-08";
  const int64_t ready = b.value("ready_ms", int64_t{0});
  const bool listens = ready >= 0 && b.value("listen", true);
  kb::json lines = kb::json::array();
  if (august) {
    const kb::json props = run.context ? run.context->props() : kb::json::object();
    const int64_t slots = props.value("total_slots", int64_t{1});
    const int64_t per_slot = props.contains("default_generation_settings")
                                 ? props["default_generation_settings"].value("n_ctx", int64_t{0})
                                 : int64_t{0};
    lines.push_back(kb::json::array({0, "0.00.043.255 I srv    load_model: loading model"}));
    lines.push_back(kb::json::array({0, "0.00.399.575 I srv    load_model: initializing, n_slots = " + std::to_string(slots) +
                                            ", n_ctx_slot = " + std::to_string(per_slot) + ", kv_unified = '" +
                                            (unified ? "true" : "false") + "'"}));
  } else {
    lines.push_back(kb::json::array({0, "srv    init: using 8 threads for HTTP server"}));
    if (unified) {
      lines.push_back(kb::json::array({0, "srv    load_model: n_parallel is set to auto, using n_parallel = 4 and "
                                          "kv_unified = true"}));
    }
  }
  if (b.contains("log") && b["log"].is_array()) {
    for (const auto& entry : b["log"]) lines.push_back(entry);
  }
  if (listens && august) {
    lines.push_back(kb::json::array({ready, "0.00.406.353 I srv  llama_server: model loaded"}));
    lines.push_back(kb::json::array({ready, "0.00.406.388 I srv  llama_server: listening on http://" + run.host + ":" +
                                                std::to_string(run.port)}));
  } else if (listens) {
    lines.push_back(kb::json::array({ready, "main: server is listening on http://" + run.host + ":" +
                                                std::to_string(run.port) + " - starting the main loop"}));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const kb::json& a, const kb::json& z) {
    return a.is_array() && z.is_array() && !a.empty() && !z.empty() && a[0].get<int64_t>() < z[0].get<int64_t>();
  });
  b["log"] = lines;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  kb::fake::LocalBackendRun run;
  run.name = "fake-llama-server";
  run.argv.assign(argv, argv + argc);
  run.parent = parent;
  run.port = 8080;
  if (const char* path = std::getenv("FAKE_LLAMA_SCRIPT"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      run.script = kb::core::parse_json(text);
    } catch (const std::exception& e) {
      std::cerr << "fake-llama-server: bad script " << path << ": " << e.what() << "\n";
      return 1;
    }
  }
  static const std::set<std::string> kWithValue = {"-c",   "-ngl", "-t",   "-b",       "-np",
                                                   "-fa",  "-ctk", "-ctv", "--mmproj", "--alias"};
  static const std::set<std::string> kFlags = {"--no-mmap", "--no-mmproj-offload", "--jinja", "--no-jinja"};
  std::string model, alias;
  int64_t ctx = 0, slots = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::cout << kb::core::get_string(run.script, "version_output",
                                        "version: 7245 (3a1b2c4d)\nbuilt with cc (Debian 14.2.0-19) 14.2.0 for "
                                        "x86_64-linux-gnu")
                << std::endl;
      return 0;
    }
    if (a == "--list-devices") {
      std::cout << kb::core::get_string(run.script, "list_devices_output", "Available devices:") << std::endl;
      return 0;
    }
    const bool takes_value = a == "-m" || a == "--host" || a == "--port" || kWithValue.count(a);
    if (takes_value) {
      if (i + 1 >= argc) {
        std::cerr << "error: option " << a << " needs a value\n";
        return 1;
      }
      const std::string v = argv[++i];
      if (a == "-m") model = v;
      else if (a == "--alias") alias = v;
      else if (a == "-c") ctx = std::atoll(v.c_str());
      else if (a == "-np") slots = std::atoll(v.c_str());
      else if (a == "--host") run.host = v;
      else if (a == "--port") run.port = std::atoi(v.c_str());
      continue;
    }
    if (kFlags.count(a)) continue;
    std::cerr << "error: invalid argument: " << a << "\n";
    return 1;
  }
  if (model.empty()) {
    std::cerr << "error: no model given (-m)\n";
    return 1;
  }
  run.behaviour = kb::fake::pick_entry(run.script.value("models", kb::json::object()),
                                       std::filesystem::path(model).filename().string());
  // The context as the real server lays it out: -c 0 (or none) takes the model's trained
  // context; without -np four slots share one cache, with it each slot has its share.
  if (ctx <= 0) ctx = run.script.value("n_ctx_train", int64_t{32768});
  const bool unified = slots <= 0;
  if (unified) slots = 4;
  run.context = std::make_shared<kb::fake::SlotContext>(ctx, slots, unified);
  add_startup_lines(run, unified);
  // As the real server: the model is named by -m as typed, unless an alias is given.
  kb::fake::set_served_model(alias.empty() ? model : alias);
  return kb::fake::run_local_backend(run);
}
