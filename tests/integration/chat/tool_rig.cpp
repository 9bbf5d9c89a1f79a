/*
 * Sets up a chat server between a scripted model and a fake tool server, and reads back what each
 * of them saw. The script answers tool-selection requests with a chosen reply and other
 * completions with a fixed answer. A test sends a chat through the rig, then compares the streamed
 * records, the tool server's log and the selection prompts the model received. The tool list and
 * the log share one temporary directory, which has to outlast the server.
 */
#include "tool_rig.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kb::test {

// A string selection is sent as it stands, so a test can feed in a reply that isn't valid JSON;
// other values are serialized. The rule without "contains" comes last because it would fit
// selection requests too.
json llm_script(const json& selection) {
  json rules = json::array();
  for (const char* mark : {SELECTION_MARK_EN, SELECTION_MARK_ZH}) {
    rules.push_back({{"path", "/v1/chat/completions"},
                     {"contains", json::array({mark})},
                     {"replies", json::array({{{"content", selection.is_string() ? selection.get<std::string>()
                                                                                  : core::dump_compact(selection)},
                                               {"pieces", 3}}})}});
  }
  rules.push_back({{"path", "/v1/chat/completions"}, {"replies", json::array({{{"content", NORMAL_ANSWER}}})}});
  return {{"health", 200}, {"rules", rules}};
}

json choose(const std::string& tool, const json& args) { return {{"tool", tool}, {"args", args}}; }

// The tool list is written before the program description is returned, so it is there when the
// server starts. A heartbeat of 0 or less leaves the option out.
ServerProgram tool_program(const TempDir& dir, const json& tools, double heartbeat_sec) {
  write_file(dir / "tools.json", core::dump_compact(tools));
  ServerProgram p{"fake-tool-server", {"--tools", (dir / "tools.json").string(), "--tool-log",
                                       (dir / "tool_log.jsonl").string()}};
  if (heartbeat_sec > 0) {
    p.args.push_back("--heartbeat-sec");
    p.args.push_back(core::format_fixed(heartbeat_sec, 1));
  }
  return p;
}

// Members are initialized in the order the class declares them, not the order written here, so
// `files` and `llm` must be declared before `server`, which uses both.
ToolRig::ToolRig(const json& selection, const json& tools, double heartbeat_sec, std::map<std::string, std::string> env)
    : llm(llm_script(selection)), server(llm.url(), std::move(env), tool_program(files, tools, heartbeat_sec)) {}

ToolRig::ToolRig(const LlmScript& script, const json& tools, std::map<std::string, std::string> env)
    : llm(script.script), server(llm.url(), std::move(env), tool_program(files, tools, 0)) {}

// A wrong status is recorded as a failure, but the body is still parsed and returned.
std::vector<json> ToolRig::chat(const json& body, int expected_status) {
  const auto r = server.post("/api/chat", body);
  EXPECT_EQ(r.status, expected_status) << r.body;
  return json_lines(r.body);
}

// No log file yet means no logged calls, so the result is empty rather than an error.
std::vector<json> ToolRig::tool_log() const {
  std::error_code ec;
  if (!fs::exists(files / "tool_log.jsonl", ec)) return {};
  return json_lines(read_file(files / "tool_log.jsonl"));
}

// Selection requests are recognized by either language's mark in the first message, which must
// have string content.
std::vector<std::string> ToolRig::selection_prompts() const {
  std::vector<std::string> out;
  for (const auto& call : llm.requests_to("/v1/chat/completions")) {
    const std::string system = call["body"]["messages"][0]["content"];
    if (core::contains(system, SELECTION_MARK_EN) || core::contains(system, SELECTION_MARK_ZH)) out.push_back(system);
  }
  return out;
}

// An unrecognized record is kept as its full JSON, so a failed comparison shows what arrived.
// Records with "tool", "delta" and "done" in turn give "tool:" plus the state, then "delta",
// "done".
std::vector<std::string> shape(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.contains("tool")) out.push_back("tool:" + r["tool"]["state"].get<std::string>());
    else if (r.contains("ping")) out.push_back("ping:" + std::to_string(r["ping"].get<int>()));
    else if (r.contains("delta")) out.push_back("delta");
    else if (r.contains("done")) out.push_back("done");
    else out.push_back(core::dump_compact(r));
  }
  return out;
}

}  // namespace kb::test
