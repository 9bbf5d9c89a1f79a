#include "chat/chat.h"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "chat/chat_prompt.h"
#include "chat/code_blocks.h"
#include "chat/context.h"
#include "chat/slot_fit.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/threads.h"
#include "http/handler.h"
#include "http/stream.h"
#include "llm/client.h"
#include "settings/config.h"
#include "settings/traditional.h"
#include "wiki/views.h"

namespace kb::chat {

namespace {

struct Hooks {
  AgentToolHook agent_tool;
  ChatAuditHook audit;
  ChatActivityHook activity;
};
std::mutex hooks_mutex;
Hooks hooks;  // guarded by hooks_mutex

Hooks current_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks;
}

// The refusal when no chat backend answers, naming the URLs the settings give the two
// local backends.
std::pair<std::string, std::string> no_backend_texts() {
  const auto s = settings::current();
  return {"詢問助手沒有可用的模型:pytorch(" + s->pytorch_llm_url + ")與 llama.cpp(" + s->llm_server_url +
              ")都沒回應,也沒有設定雲端 API。請先啟動本地模型,或到模型設定填雲端 API 金鑰。",
          "No model is available for the assistant: neither PyTorch (" + s->pytorch_llm_url + ") nor llama.cpp (" +
              s->llm_server_url +
              ") responded, and no cloud API is configured. Please start a local model, or enter a cloud API key "
              "in Model Settings."};
}

// The audit never fails a request: whatever it throws is dropped.
void audit(const Hooks& h, http::Handler& handler, ChatAudit record) {
  if (!h.audit) return;
  try {
    h.audit(handler, record);
  } catch (...) {
  }
}

// The chat's in-flight mark with the backend managers, for the length of one answer. A
// failing hook never fails the chat.
class ActivityMark {
 public:
  ActivityMark(const ChatActivityHook& hook, std::string kind) : hook_(hook), kind_(std::move(kind)) { call(true); }
  ~ActivityMark() { call(false); }
  ActivityMark(const ActivityMark&) = delete;
  ActivityMark& operator=(const ActivityMark&) = delete;

 private:
  void call(bool in_flight) {
    if (!hook_) return;
    try {
      hook_(kind_, in_flight);
    } catch (...) {
    }
  }
  const ChatActivityHook& hook_;
  std::string kind_;
};

// _pick_chat_backend on a thread of its own from construction on; result() waits for it.
// Where no thread can be started, the probe runs inside result() instead.
class BackendProbe {
 public:
  BackendProbe() {
    try {
      auto promise = std::make_shared<std::promise<llm::ChatTarget>>();
      future_ = promise->get_future();
      core::run_detached([promise] {
        try {
          promise->set_value(llm::_pick_chat_backend());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      future_ = {};
    }
  }
  // Waits for the probe when result() was never asked for.
  ~BackendProbe() {
    if (future_.valid()) future_.wait();
  }
  BackendProbe(const BackendProbe&) = delete;
  BackendProbe& operator=(const BackendProbe&) = delete;

  llm::ChatTarget result() { return future_.valid() ? future_.get() : llm::_pick_chat_backend(); }

 private:
  std::future<llm::ChatTarget> future_;
};

// The room of a chat in a slot of the llama.cpp server, when that server reports its slots.
std::optional<PromptRoom> chat_room(const ChatRequest& req) {
  const auto slots = served_slot_layout();
  if (!slots) return std::nullopt;
  return prompt_room(settings::current()->llm_server_url, *slots, req.max_tokens);
}

// An answer the server broke off because its shared context ran full: other requests held
// it, and the same question asked again a moment later fits. Told so in both languages,
// with the server's own words.
core::BiError contention_error(const std::string& server_message) {
  return core::BiError("模型伺服器的共用上下文正被其他工作占滿,這次回答中斷了;請稍候再問一次(伺服器訊息:" +
                           server_message + ")",
                       "The model server's shared context is full with other work, so this answer broke off; please "
                       "ask again in a moment (server: " + server_message + ")");
}

json sources_json(const std::vector<ChatSource>& sources) {
  json out = json::array();
  for (const auto& s : sources) out.push_back(s.to_json());
  return out;
}

}  // namespace

void set_agent_tool_hook(AgentToolHook hook) {
  std::lock_guard lock(hooks_mutex);
  hooks.agent_tool = std::move(hook);
}
void set_chat_audit_hook(ChatAuditHook hook) {
  std::lock_guard lock(hooks_mutex);
  hooks.audit = std::move(hook);
}
void set_chat_activity_hook(ChatActivityHook hook) {
  std::lock_guard lock(hooks_mutex);
  hooks.activity = std::move(hook);
}

std::optional<std::vector<std::string>> tool_frame_grants(const ChatRequest& req) {
  if (req.api_mode) return std::nullopt;
  std::vector<std::string> grants;
  if (req.web_allow) grants.push_back("web_search");
  if (grants.empty() && _is_code_request(req.question) && !wants_document(req.question)) return std::nullopt;
  return grants;
}

void _handle_chat(http::Handler& handler) {
  const Hooks h = current_hooks();
  const json body = handler._json_body();
  const ChatRequest req = parse_chat_request(body);
  if (core::trim(req.question).empty()) {
    handler._send_error(400, "缺少對話內容", "Missing message content");
    return;
  }

  // The backend's health probe is a network round trip, and the plan does not depend on
  // it: the probe runs beside the plan. A plan made for a question that then gets the 503,
  // or that the tool frame takes, is dropped unused.
  BackendProbe probe;
  std::optional<ChatPlan> planned;
  std::optional<wiki::Reader> reader;
  std::optional<PromptRoom> room;
  const fs::path wiki_dir = settings::paths_for().wiki;
  std::exception_ptr plan_error;
  try {
    reader.emplace(wiki::reader_of(handler));
    room = chat_room(req);
    planned = plan_chat(wiki_dir, req, &*reader, room ? &*room : nullptr);
  } catch (...) {
    plan_error = std::current_exception();
  }
  const llm::ChatTarget target = probe.result();
  if (!target.available()) {
    const auto [zh, en] = no_backend_texts();
    handler._send_error(503, zh, en);
    audit(h, handler, ChatAudit{json::object(), false, 503, "", "no backend available", body, ""});
    return;
  }

  if (h.agent_tool) {
    if (auto grants = tool_frame_grants(req)) {
      AgentToolCall call{req.question, req.history, target, req.lang, *grants,
                         req.cited_files, req.recent_files, req.last_answer};
      if (h.agent_tool(handler, call)) return;
    }
  }
  if (plan_error) std::rethrow_exception(plan_error);
  ChatPlan& plan = *planned;

  const std::string kind = target.kind.value_or("");
  // The llama.cpp server counts the prompts sent to it; what it says teaches the ratio of
  // its tokens to our estimate, kept under the URL whose slots the room is made of.
  const std::string counted_at = settings::current()->llm_server_url;
  const bool counting = kind == "llamacpp";
  if (counting && room && !token_ratio_known(counted_at)) {
    // Before the first answer the server counts the prompt itself, and the plan is made
    // again when the count shows that it does not fit.
    if (const auto counted = tokenize_count(counted_at, plan.messages)) {
      learn_token_ratio(counted_at, plan.units, *counted);
      const double was = room->ratio;
      room->ratio = token_ratio(counted_at);
      if (room->ratio > was * 1.05 || room->ratio < was * 0.8) plan = plan_chat(wiki_dir, req, &*reader, &*room);
    }
  }
  ActivityMark mark(h.activity, kind);

  const bool accumulate = req.api_mode || !req.stream;
  const std::string format = req.api_mode ? "json" : "";
  http::JsonLinesStream* stream = nullptr;
  if (req.stream) {
    stream = &handler._open_stream(200, {{"Content-Type", "application/x-ndjson; charset=utf-8"},
                                         {"Cache-Control", "no-cache"},
                                         {"Access-Control-Allow-Origin", "*"}});
  }
  std::optional<settings::StreamConverter> converter;
  if (req.lang != "en") converter.emplace();

  std::string text;
  bool output = false;
  bool gone = false;
  auto emit = [&](const std::string& piece) {
    if (accumulate) text += piece;
    if (stream && !stream->write(json{{"delta", piece}})) {
      gone = true;
      return false;
    }
    return true;
  };

  json stats = json::object();
  // The model the server names in its answer; the manager's record only when it names none.
  std::string answered_model;
  auto model_label = [&] {
    return answered_model.empty() ? llm::_chat_model_label(kind, target.model.value_or("")) : answered_model;
  };
  // What a failed or cut answer is recorded with: the statistics so far and the model.
  auto partial_record = [&] { return json{{"model", model_label()}, {"metrics", stats}}; };
  try {
    if (!plan.table.empty()) {
      output = true;
      emit(plan.table + "\n\n");
    }
    bool streamed = false;  // a piece of the model's answer came
    for (int attempt = 0; !gone; ++attempt) {
      llm::StreamOptions options;
      options.max_tokens = plan.max_tokens.value_or(req.max_tokens);
      options.reasoning_effort = req.reasoning_effort();
      options.temperature = req.temperature;
      options.url = target.url;
      options.key = target.key;
      options.model = target.model;
      options.thinking = req.thinking;
      options.sampling = req.sampling;
      options.answered_model = &answered_model;
      int64_t counted = 0;
      options.prompt_tokens = &counted;
      try {
        llm::stream_llm(
            plan.messages,
            [&](std::string_view piece) {
              if (piece.empty()) return true;
              output = true;
              streamed = true;
              if (!converter) return emit(std::string(piece));
              const std::string out = converter->feed(piece);
              return out.empty() ? true : emit(out);
            },
            options, &stats);
      } catch (const llm::LlmError& e) {
        // Broken off by the server: its context ran full, or, on slots that share one cache,
        // an answer cut short that its output parser then refused.
        const bool full = e.server_message() == llm::CONTEXT_FULL_MESSAGE;
        const bool broke_off = e.kind() == llm::LlmError::Kind::kBadAnswer && !e.server_message().empty();
        if (counting && (full || (broke_off && room && room->shared))) {
          llm::note_shared_cache(counted_at);
          throw contention_error(e.server_message());
        }
        // A refusal for size before anything came is asked once more, made smaller by what
        // the refusal counted.
        const auto refusal = counting && !streamed && attempt == 0 ? llm::context_refusal_of(e) : std::nullopt;
        if (!refusal) throw;
        room = room ? room_after_refusal(*room, *refusal, plan.units)
                    : room_after_refusal(prompt_room(counted_at, {refusal->context, 1, false}, req.max_tokens),
                                         *refusal, plan.units);
        plan = plan_chat(wiki_dir, req, &*reader, &*room);
        continue;
      }
      if (counting && counted > 0) learn_token_ratio(counted_at, plan.units, counted);
      break;
    }
    if (!gone && converter) {
      const std::string rest = converter->flush();
      if (!rest.empty()) emit(rest);
    }
    if (!gone && !output) emit(no_information_sentence(req.lang));
  } catch (const std::exception& e) {
    // What the model said before it broke off is kept, as an English answer keeps it: the
    // converter still holds the text it waited on.
    if (!gone && converter) {
      try {
        const std::string rest = converter->flush();
        if (!rest.empty()) emit(rest);
      } catch (const std::exception&) {
      }
    }
    audit(h, handler, ChatAudit{partial_record(), false, 500, "", core::cp_prefix(e.what(), 200), body, text});
    if (stream) {
      stream->write(json{{"error", handler._err(e)}});
    } else {
      handler._send(500, json{{"error", handler._err(e)}, {"text", text}});
    }
    return;
  }
  if (gone) {
    audit(h, handler, ChatAudit{partial_record(), false, 499, "", "client disconnected", body, text});
    return;
  }

  json done = {{"done", true},
               {"skill", plan.skill ? json(*plan.skill) : json(nullptr)},
               {"backend", kind},
               {"model", model_label()},
               {"sources", output ? sources_json(plan.sources) : json::array()},
               {"metrics", stats}};
  if (req.api_mode) {
    json files = json::array();
    for (const auto& f : _extract_code_blocks(text)) files.push_back(f.to_json());
    done["files"] = std::move(files);
  }
  if (accumulate) done["text"] = text;

  if (stream) {
    if (!stream->write(done)) {
      audit(h, handler, ChatAudit{partial_record(), false, 499, "", "client disconnected", body, text});
      return;
    }
  } else {
    handler._send(200, done);
  }
  audit(h, handler, ChatAudit{done, true, 200, format, "", body, text});
}

}  // namespace kb::chat
