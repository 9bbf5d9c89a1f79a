// LlamaCppManager: the supervisor of llama.cpp's llama-server, found on the port of
// LLM_SERVER_URL (started by somebody else, then only reported) or started here as a
// child with one GGUF file and launch parameters. It owns the search for the executable,
// the GGUF folders and the lookup of a model file by name, the launch parameters with their
// defaults, and the saved settings of llamacpp_config.json.
//
// Locks: start_lock_ is held for a whole start (through its wait) and a stop;
// state_mutex_ guards the child and the fields under it and is only held briefly, so
// status() and running_model() never wait on a start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/backend_common.h"
#include "core/json.h"
#include "core/process.h"
#include "llm/backend_manager.h"

namespace kb::backends {

// The launch parameters and their defaults, in their order.
const json& _LLAMA_DEFAULTS();

struct LlamaOptions {
  ManagerPaths paths;
  std::optional<std::string> url;  // LLM_SERVER_URL when absent
  std::chrono::milliseconds wait_step{1500};
  std::chrono::milliseconds stop_wait{15000};
  std::chrono::milliseconds shutdown_wait{5000};
};

// The slots a server gets when the parameters leave `parallel` at 0: a build call and one
// chat, each with its own share of the context.
inline constexpr int kDefaultSlots = 2;

// The llama-server command line for a model file and launch parameters; find_gguf looks
// up the projector (a projector not found is left out and reported on the console). A
// `parallel` of 0 passes kDefaultSlots.
std::vector<std::string> llama_command_line(const fs::path& bin, const fs::path& model_file, int port,
                                            const json& params,
                                            const std::function<std::optional<fs::path>(const std::string&)>& find_gguf);

// One line of the server's log. Builds from mid-2026 on begin every line with the time and
// a level letter ("0.00.016.323 E llama_model_load: …"); older ones print the text alone.
struct LogLine {
  char level = 0;    // 'D', 'I', 'W', 'E', …; 0 for a line without the prefix
  std::string text;  // the line without its prefix, trimmed
};
LogLine read_log_line(const std::string& line);

// The reason of a failed start in the tail of the child's log: the text of the first error
// line (level E, or an unprefixed line with "error:"), else of the last non-blank line,
// else "".
std::string failure_line(const std::string& tail);

// (zh, en) of launch parameters the server is known to refuse (a quantised V cache without
// flash attention), or nothing.
std::optional<std::pair<std::string, std::string>> params_refusal(const json& params);

class LlamaCppManager : public llm::BackendManager {
 public:
  explicit LlamaCppManager(LlamaOptions options = {});
  ~LlamaCppManager() override;

  // Starts the GGUF file with the parameters, replacing a held child, and returns
  // {model, backend, status, params} once it answers. Throws BiRuntimeError,
  // BiFileNotFoundError or BiTimeoutError.
  // Throws BiValueError, before anything starts, for parameters the server refuses.
  json start(const std::string& model, const json& params, double timeout_sec = 900);
  // Ends the held child; true when one was running.
  bool stop();
  // Ends the held child at once (terminate, then kill after shutdown_wait) without waiting
  // for a start in progress: the program is stopping.
  void shutdown();
  json status();
  json save_settings(const std::string& model, const json& params);
  bool is_healthy();
  std::string base_url() const;

  std::optional<fs::path> _find_llama_bin() const;
  std::vector<fs::path> _llama_search_roots() const;
  fs::path _gguf_dir() const;
  std::optional<fs::path> _bundled_gguf_dir() const;
  std::vector<fs::path> _gguf_roots() const;
  std::optional<fs::path> _find_gguf(const std::string& name) const;

  json load_progress() const;
  json saved_params() const;
  fs::path log_path() const { return paths_.log_dir / "llama_server.log"; }
  // The record of the running child (child_record.h), ended at the next start when it
  // outlived this program.
  fs::path record_path() const { return paths_.log_dir / "llama_server.pid"; }

  // llm::BackendManager
  std::optional<std::string> running_model() const override;
  std::optional<std::string> saved_model() const override;

 private:
  bool stop_child();  // the caller holds start_lock_; true when a child was running
  void set_error(const std::string& zh, const std::string& en);
  // A child that became ready and then exited by itself sets the error to its exit.
  void note_exit();
  void write_settings();  // the caller holds state_mutex_

  const LlamaOptions options_;
  const ManagerPaths paths_;
  const std::string url_;
  const std::optional<int> port_;
  HealthCache health_;

  std::mutex start_lock_;

  mutable std::mutex state_mutex_;  // guards everything below
  std::unique_ptr<core::ChildProcess> proc_;
  std::optional<std::string> current_model_;
  json current_params_ = json::object();
  std::string error_, error_en_;
  bool loading_ = false;
  bool ready_ = false;       // the held child answered healthy once
  bool exit_noted_ = false;  // its own exit was put into the error
  std::optional<std::string> saved_model_;
  json saved_params_;
};

}  // namespace kb::backends
