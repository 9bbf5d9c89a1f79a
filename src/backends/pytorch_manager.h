// PytorchServerManager: the supervisor of the PyTorch inference server, a child process
// (the interpreter KB_PYTHON_BIN running the script pytorch_llm_server of the program's
// folder) with one model folder and one quantisation. It starts, switches and stops the
// child, waits for it to become ready, tells crashes from memory refusals and retries a
// crash once in bf16, reports load phase and percent from the child's log, probes health
// through a 1.5 s cache, keeps the saved default in pytorch_config.json and unloads the
// model after an idle time.
//
// Locks: start_lock_ is held for a whole switch (through its wait), a stop and an idle
// unload. state_mutex_ guards the child and the fields under it and is only ever held for
// short reads and writes, so status(), running_model() and the idle checks never wait on
// a start-up. last_activity_, idle_limit_ and in_flight_ are atomics read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend_common.h"
#include "core/json.h"
#include "core/process.h"
#include "llm/backend_manager.h"

namespace kb::backends {

struct PytorchOptions {
  ManagerPaths paths;
  std::optional<std::string> url;  // PYTORCH_LLM_URL when absent
  std::chrono::milliseconds wait_step{1000};       // between checks of the start-up wait
  std::chrono::milliseconds stop_wait{15000};      // SIGTERM to SIGKILL
  std::chrono::milliseconds idle_period{30000};    // between passes of the idle loop
};

class PytorchServerManager : public llm::BackendManager {
 public:
  explicit PytorchServerManager(PytorchOptions options = {});
  ~PytorchServerManager() override;

  // Starts the model folder <MODEL_DIR>/pytorch/<name>, replacing a held child, and
  // returns {model, quant, backend, status} once it answers. Throws BiFileNotFoundError,
  // BiRuntimeError or BiTimeoutError.
  json switch_model(const std::string& model, const std::string& quant = "4bit", double timeout_sec = 180,
                    bool force = false);
  // Ends the held child; true when one was running.
  bool stop();
  // Ends the held child at once without waiting for a start in progress: the program is
  // stopping.
  void shutdown();
  json status();
  json save_settings(const std::string& model, const std::string& quant = "4bit", bool force = false);
  bool is_healthy();
  std::string base_url() const;
  void touch();
  bool idle_unload_if_needed(double limit_sec);
  // Runs the idle loop until request_stop() (tests) or for ever.
  void pytorch_idle_loop();
  void request_stop();

  // A chat to this backend begins (true) or ends (false); idle unloading waits while any runs.
  void chat_in_flight(bool begins);

  double idle_limit_sec() const { return idle_limit_.load(); }
  void set_idle_limit_sec(double v) { idle_limit_.store(v < 0 ? 0 : v); }
  double last_activity() const { return last_activity_.load(); }

  // The log's last 40 lines as {phase, percent}.
  json load_progress() const;
  fs::path log_path() const { return paths_.log_dir / "pytorch_llm_server.log"; }
  // The record of the running child (child_record.h), ended at the next start when it
  // outlived this program.
  fs::path record_path() const { return paths_.log_dir / "pytorch_llm_server.pid"; }

  // llm::BackendManager
  std::optional<std::string> running_model() const override;
  std::optional<std::string> saved_model() const override;

 private:
  struct Crash;  // a launch whose child exited (not a memory refusal)
  json launch_once(const std::string& name, const std::string& quant, double timeout_sec, bool force);
  bool stop_child();  // the caller holds start_lock_; true when a child was running
  void set_error(const std::string& zh, const std::string& en);
  // A child that became ready and then exited by itself sets the error to its exit.
  void note_exit();
  std::vector<std::string> command_line(const fs::path& model_dir, const std::string& quant, bool force) const;

  const PytorchOptions options_;
  const ManagerPaths paths_;
  const std::string url_;
  const std::optional<int> port_;  // nothing when the URL ends in no port
  HealthCache health_;

  std::mutex start_lock_;

  mutable std::mutex state_mutex_;  // guards everything below up to the atomics
  std::unique_ptr<core::ChildProcess> proc_;
  std::optional<std::string> current_model_;
  std::string current_quant_ = "4bit";
  std::string error_, error_en_;
  bool loading_ = false;
  bool ready_ = false;       // the held child answered healthy once
  bool exit_noted_ = false;  // its own exit was put into the error
  std::optional<std::string> saved_model_;
  std::string saved_quant_ = "4bit";
  bool saved_force_ = false;

  std::atomic<double> last_activity_{0.0};
  std::atomic<double> idle_limit_{0.0};
  std::atomic<int> in_flight_{0};

  std::mutex loop_mutex_;  // guards stop_requested_
  std::condition_variable loop_cv_;
  bool stop_requested_ = false;
};

// The sentence the front end shows when KB_PYTHON_BIN names no file, empty otherwise.
bool pytorch_available();
std::string pytorch_unavailable_reason();
std::string pytorch_unavailable_reason_en();

}  // namespace kb::backends
