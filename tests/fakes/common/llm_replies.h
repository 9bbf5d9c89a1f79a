// Scripted LLM answers shared by the stand-ins that speak chat completions: OpenAI-compatible
// (SSE or one JSON object) and Gemini's native generateContent / streamGenerateContent,
// written from one REPLY object (see tests/fakes/fake_llm/README.md for its keys).
#pragma once

#include "core/json.h"
#include "fake_server.h"

namespace kb::fake {

// Answers the request with the reply, in the protocol its path asks for.
void answer_reply(int fd, const Request& req, const json& reply);

// Answers with the reply the rules pick, or 500 {"error": "no rule"} when none matches.
void answer_from_rules(int fd, const Request& req, RuleSet& rules);

// How many streamed OpenAI-style answers ended because the client closed the connection
// (a stall answer always ends so).
int client_gone_count();

}  // namespace kb::fake
