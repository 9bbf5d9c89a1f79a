// POST /api/chat: the chat's answer, streamed as JSON lines or given whole.
//
// _handle_chat reads the request (chat_prompt.h), picks the chat backend (503 when none
// answers), offers the request to the assistant tools, plans the prompt, then streams the
// model's answer through a per-request StreamConverter (Traditional characters for every
// answer language but "en"), closes with the record of skill, backend, model, sources and
// metrics (plus files and text in API mode), and hands every outcome to the audit. A
// client that goes away stops the upstream transfer at the next piece.
//
// Three seams let later units take part without this one depending on them: the
// assistant-tool frame (which may answer the request itself), the audit of every call,
// and the chat-activity mark of the local backend managers. Each is empty by default
// (the tool frame declines, the audit and the mark do nothing). They are set once before
// serving; hooks_mutex in the source guards the stored functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_prompt.h"
#include "core/json.h"
#include "llm/health.h"

namespace kb::http {
class Handler;
}

namespace kb::chat {

// What the tool frame is offered.
struct AgentToolCall {
  std::string question;
  json history;                      // [{role, content}]
  llm::ChatTarget target;
  std::string lang;                  // lower-cased
  std::vector<std::string> grants;   // "web_search" when web_allow is true
  std::vector<std::string> cited_files;
  std::vector<std::string> recent_files;
  std::string last_answer;
};
// Answers whether the tool frame answered the request (then nothing else runs).
using AgentToolHook = std::function<bool(http::Handler& handler, const AgentToolCall& call)>;

// One audit of a chat call.
struct ChatAudit {
  json done = json::object();  // the closing record, or a part of it
  bool ok = false;
  int status = 200;
  std::string format;  // "json" in API mode, else empty
  std::string error;
  json request = json::object();
  std::string text;
};
using ChatAuditHook = std::function<void(http::Handler& handler, const ChatAudit& audit)>;

// Marks chat activity with the local backend managers: called with the chosen backend's
// kind and true when a chat starts (the mark that makes idle unloading wait), and with
// false when it ends, also after a failure, so a manager never unloads the model while
// a chat to it is in flight.
using ChatActivityHook = std::function<void(const std::string& kind, bool in_flight)>;

void set_agent_tool_hook(AgentToolHook hook);
void set_chat_audit_hook(ChatAuditHook hook);
void set_chat_activity_hook(ChatActivityHook hook);

// The grants the tool frame is offered ("web_search" when web_allow is true), or nothing
// when the frame is skipped: in API mode, and when nothing is granted and the question asks
// for code or a file without asking for a document.
std::optional<std::vector<std::string>> tool_frame_grants(const ChatRequest& request);

// The route handler of POST /api/chat.
void _handle_chat(http::Handler& handler);

}  // namespace kb::chat
