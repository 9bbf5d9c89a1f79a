// Whether an LLM backend can take requests, which backend answers the chat, and the
// name of the model that answered.
//
// Stateless; the health check and the choice run on request and worker threads at once.
// None of the operations throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kb::llm {

// The chat's backend. Local kinds ("pytorch", "llamacpp") carry no key and no model;
// every part is empty when no backend is available.
struct ChatTarget {
  std::optional<std::string> url;   // the chat-completions URL (native Gemini: the API root)
  std::optional<std::string> kind;  // "pytorch", "llamacpp" or "cloud"
  std::optional<std::string> key;
  std::optional<std::string> model;
  bool available() const { return url.has_value(); }
};

// Health probes wait at most this long for each network step.
inline constexpr double HEALTH_TIMEOUT = 10.0;

// Without a URL the build role decides: "cloud" is up when a cloud key is set (nothing is
// sent), "pytorch" probes PYTORCH_LLM_URL + "/health", any other LLM_SERVER_URL + "/health".
// With a URL: GET it; up only on status 200.
bool healthcheck(const std::optional<std::string>& url = std::nullopt);

// The context of one serving slot as a llama-server at `root` (its URL without a path)
// reports it: `default_generation_settings.n_ctx` of GET /props, when above 0. Nothing
// when the server is not there, has no /props or does not say; waits at most `timeout`
// seconds for each network step.
std::optional<int64_t> served_slot_context(const std::string& root, double timeout = 0.5);

// The slots of a llama-server as GET /props reports them: the context of one slot and how
// many slots there are (`total_slots`, 1 when it does not say).
struct ServedSlots {
  int64_t n_ctx = 0;
  int64_t total_slots = 1;
  // Whether the slots share one cache (kv_unified), so that what one request holds is
  // missing for the others. /props does not say: a server that chose its slots itself
  // (started without -np) takes four sharing one cache, and one that broke an answer off
  // because the shared context ran full (note_shared_cache) shares it too.
  bool shared = false;
};
std::optional<ServedSlots> served_slots(const std::string& root, double timeout = 0.5);
// Records that the server at `root` broke an answer off because its context ran full while
// other requests held it: its slots share one cache from now on.
void note_shared_cache(const std::string& root);

// How many slots of the llama-server at `root` are working on a request (GET /slots,
// `is_processing`); nothing when it does not tell (no such route, or a key is needed).
std::optional<int> busy_slots(const std::string& root, double timeout = 2.0);

// The stream error of a context that ran full during generation.
inline constexpr const char* CONTEXT_FULL_MESSAGE = "Context size has been exceeded.";

// The chat role's backend when it is up, else the first other one that is up, in the
// order pytorch, llamacpp, cloud; all empty when none is.
ChatTarget _pick_chat_backend();

// "cloud": the cloud model name; "llamacpp": the llama.cpp manager's model; any other
// kind: the PyTorch manager's. Sends nothing; the empty text when unknown.
std::string _chat_model_label(const std::string& kind, const std::string& cloud_model = "");

}  // namespace kb::llm
