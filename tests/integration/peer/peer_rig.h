// What the tests against the real llama.cpp server share: the skip when its folder is
// absent, kb-server pointed at it, wikis of real length in either language, and chat
// requests read as their JSON-lines records.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "llama_peer.h"
#include "support.h"

namespace kb::test {

// The peers folder, or GTEST_SKIP() with the reason when it is absent.
#define PEER_DIR_OR_SKIP(var)                                                          \
  const auto var##_found = ::kb::test::llama_peer_dir();                               \
  if (!var##_found) GTEST_SKIP() << "no llama-server in the peers folder (shared/peers/llama.cpp)"; \
  const ::kb::test::fs::path var = *var##_found

// kb-server with the build and chat roles on the llama.cpp server at `llm_url`, sign-in off,
// the knowledge-base language `lang`, its worker loops running when `workers`.
KbServerOptions peer_options(const std::string& llm_url, const std::string& lang, bool workers,
                             std::map<std::string, std::string> env = {});

// Summary pages of real length written straight into <ws>/wiki_default: `count` Chinese
// or English documents on the machine room's rules, each about `chars` characters, every
// one naming the inspection (巡檢 / inspection) so that a question about it finds them.
void write_wiki(const fs::path& ws, const std::string& lang, int count, size_t chars);

// POST /api/chat with the body; the records of its answer.
std::vector<json> chat(const KbServer& server, const json& body);
// Whether a chat was answered: pieces of the model's answer came, nothing was refused for
// size, and it ended with the closing record or with an error the server raised after
// pieces came (the tiny models' word salad can trip the server's own output parser).
bool answered(const std::vector<json>& records);
// A short description of a chat's records for failure messages.
std::string describe(const std::vector<json>& records);

// POST /api/upload of one file (multipart, field "file").
HttpReply upload(const KbServer& server, const std::string& name, const std::string& bytes);
// Polls pred every 200 ms until it holds or `seconds` pass; its last value.
bool eventually(const std::function<bool()>& pred, int seconds);
// The file's text, empty when missing.
std::string text_of(const fs::path& file);

// The bytes of a streamed chat completion sent straight to the llama.cpp server (the other
// work on its slots), read to the end.
std::string direct_completion(int port, const std::string& prompt, int max_tokens);

}  // namespace kb::test
