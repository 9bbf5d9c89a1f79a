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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "core/json.h"
#include "local_backend.h"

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
  static const std::set<std::string> kWithValue = {"-c", "-ngl", "-t", "-b", "-np", "-fa", "-ctk", "-ctv", "--mmproj"};
  static const std::set<std::string> kFlags = {"--no-mmap", "--no-mmproj-offload", "--jinja", "--no-jinja"};
  std::string model;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::cout << kb::core::get_string(run.script, "version_output", "version: 1 (fake)\nbuilt with fake") << std::endl;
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
  return kb::fake::run_local_backend(run);
}
