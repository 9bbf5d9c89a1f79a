// The view of a local backend manager that the LLM client reads: which model it runs or
// would run. The PyTorch and llama.cpp managers implement it and register themselves
// once when they are created; until a manager is registered its kind has no model.
//
// The registry is guarded by its own mutex; implementations must answer from any
// thread without taking their start-up lock, and each field must be read whole (never
// half of a concurrent write).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kb::llm {

class BackendManager {
 public:
  virtual ~BackendManager() = default;
  // The model of the child this manager started and that is running; nothing otherwise
  // (also for a server that somebody else started).
  virtual std::optional<std::string> running_model() const = 0;
  // The saved default model, if any.
  virtual std::optional<std::string> saved_model() const = 0;
};

// Registers (or with nullptr removes) the manager of a kind: "pytorch" or "llamacpp".
void register_backend_manager(std::string_view kind, std::shared_ptr<const BackendManager> manager);
// The registered manager of a kind, or nullptr.
std::shared_ptr<const BackendManager> backend_manager(std::string_view kind);

}  // namespace kb::llm
