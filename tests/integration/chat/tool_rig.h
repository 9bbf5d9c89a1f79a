// A rig for tool-run tests: fake-llm as the chat backend, scripted so that the tool
// selection call answers a given choice and every other call a fixed answer, and
// fake-tool-server (kb-server's registrations plus scripted tool units) over the chat
// fixture, with helpers that read the stream, the tool log and the selection prompts.
#pragma once

#include <string>
#include <vector>

#include "chat_server.h"
#include "fake_llm_process.h"

namespace kb::test {

inline const char* const SELECTION_MARK_EN = "Available tools:";
inline const char* const SELECTION_MARK_ZH = "可用的工具:";
inline const char* const NORMAL_ANSWER = "A normal answer from the knowledge base.";

// fake-llm's script: the selection call (its system text names the tool list) answers
// `selection` (a text as it is, anything else as compact JSON); every other call gets
// NORMAL_ANSWER.
json llm_script(const json& selection);
// A selection answer naming a tool.
json choose(const std::string& tool, const json& args = json::object());

// Writes the tool script and names the stand-in's arguments; the folder outlives the server.
ServerProgram tool_program(const TempDir& dir, const json& tools, double heartbeat_sec);

// A whole fake-llm script, for a rig whose selection answers depend on the question.
struct LlmScript {
  json script;
};

// One fake-llm and one fake-tool-server; env adds to the server's environment.
struct ToolRig {
  TempDir files;
  FakeLlm llm;
  ChatServer server;
  ToolRig(const json& selection, const json& tools, double heartbeat_sec = 0,
          std::map<std::string, std::string> env = {});
  ToolRig(const LlmScript& script, const json& tools, std::map<std::string, std::string> env = {});

  std::vector<json> chat(const json& body, int expected_status = 200);
  // The tool log's records.
  std::vector<json> tool_log() const;
  // The system texts of fake-llm's selection calls.
  std::vector<std::string> selection_prompts() const;
};

// The record kinds of a tool-run stream, e.g. "tool:running", "delta", "ping:1", "done".
std::vector<std::string> shape(const std::vector<json>& records);

inline const std::vector<std::string> FULL_RUN = {"tool:running", "delta", "tool:done", "delta", "done"};
inline const std::vector<std::string> WAITING_RUN = {"tool:running", "delta", "delta", "tool:waiting", "done"};
inline const std::vector<std::string> ERROR_RUN = {"tool:running", "delta", "tool:error", "delta", "done"};

}  // namespace kb::test
