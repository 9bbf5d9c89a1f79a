// fake-pytorch-python: stands in for the interpreter that runs the PyTorch inference
// server script. It is given as KB_PYTHON_BIN and reads its first argument, the "script",
// as JSON:
//
//   fake-pytorch-python SCRIPT --model DIR --host H --port N --quant Q [--force]
//
// SCRIPT is {"record": FILE, "rules": [...], "models": {"<folder>"|"*": {"<quant>"|"*":
// BEHAVIOUR}}}, the folder being the last component of --model. A SCRIPT that cannot be
// opened prints "can't open file" and exits 2. See README.md for BEHAVIOUR.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "llm_replies.h"
#include "local_backend.h"

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  if (argc < 2) {
    std::cerr << "usage: fake-pytorch-python SCRIPT --model DIR --host H --port N --quant Q [--force]\n";
    return 2;
  }
  const std::string script_path = argv[1];
  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "fake-pytorch-python: can't open file '" << script_path << "': [Errno 2] No such file or directory\n";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kb::fake::LocalBackendRun run;
  run.name = "fake-pytorch-python";
  run.argv.assign(argv, argv + argc);
  run.parent = parent;
  try {
    run.script = kb::core::parse_json(text);
  } catch (const std::exception& e) {
    std::cerr << "fake-pytorch-python: bad script: " << e.what() << "\n";
    return 2;
  }
  std::string model, quant = "4bit";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake-pytorch-python: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--model") model = value();
    else if (a == "--host") run.host = value();
    else if (a == "--port") run.port = std::atoi(value().c_str());
    else if (a == "--quant") quant = value();
    else if (a == "--force") continue;
    else {
      std::cerr << "fake-pytorch-python: unrecognized arguments: " << a << "\n";
      return 2;
    }
  }
  const std::string folder = std::filesystem::path(model).filename().string();
  kb::fake::set_served_model(folder);
  run.behaviour = kb::fake::pick_entry(kb::fake::pick_entry(run.script.value("models", kb::json::object()), folder), quant);
  return kb::fake::run_local_backend(run);
}
