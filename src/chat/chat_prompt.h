// The chat request and the prompt sent for it: the request fields with their defaults and
// clamps, the routing between a product comparison, a filter by product values, an overview
// of the knowledge base and a keyword search (each filtered by the reader), the system
// prompt in its fixed order (persona and format rules, knowledge-base block, scope,
// no-attachment note, skill, route instruction, language directive last), the user
// message of the chosen route and the sources of the answer.
//
// Thread-safety: stateless apart from KB_MAX_REPLY_TOKENS, fixed at first use; the caches
// it reads through (chunks, knowledge-base block, vocabulary) guard themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/index/retrieval.h"
#include "core/json.h"
#include "wiki/views.h"

namespace kb::chat {

namespace fs = std::filesystem;

// Routing patterns (searched, not anchored).
bool is_meta_question(std::string_view text);
bool is_compare_question(std::string_view text);  // case-sensitive
bool _is_code_request(std::string_view text);
bool wants_document(std::string_view text);
bool _mentions_attachment(std::string_view text);

// One source of an answer.
struct ChatSource {
  std::string title;
  std::string file;         // file key; empty for a raw-source chunk without owner
  std::string source_file;  // the kept upload in sources/, or empty
  std::string staging;      // the staging markdown, or empty
  json to_json() const;
};

inline constexpr size_t MAX_SOURCES = 8;

// The request body read into its fields.
struct ChatRequest {
  json history = json::array();   // kept messages [{role, content}], oldest first
  std::string question;           // content of the last kept message
  std::string context_title;
  bool web_allow = false;
  bool api_mode = false;          // format "json" in any case
  std::string lang;               // lower-cased
  std::optional<double> temperature;
  int64_t max_tokens = 4096;
  bool thinking = false;
  json sampling = json::object();  // top_p, top_k, min_p, presence_penalty when given
  std::string doc_type;            // the scope as sent, trimmed
  int64_t history_turns = 1;
  bool stream = true;
  // For the assistant tools: entries cited by recent answers and the last answer.
  std::vector<std::string> cited_files;
  std::vector<std::string> recent_files;
  std::string last_answer;

  std::string reasoning_effort() const { return thinking ? "medium" : "low"; }
};

// KB_MAX_REPLY_TOKENS (16384), read once.
int64_t max_reply_tokens();

// Reads a request body (an object). The question may be empty: the caller answers 400.
ChatRequest parse_chat_request(const json& body);

// What the model is sent and what the answer carries.
struct ChatPlan {
  json messages = json::array();   // system, earlier turns, the route's user message
  std::string table;               // the comparison table written before the answer, or ""
  std::vector<ChatSource> sources;
  std::optional<std::string> skill;  // name of the chat skill used
  std::string route;               // "compare", "filter", "meta", "hits" or "plain"
  std::vector<std::string> refs;   // names of the definitions the reference lookup added
  int64_t units = 0;               // estimated tokens of the messages' texts
  // Fitted into a slot: the reply budget that slot leaves (at most the request's).
  std::optional<int64_t> max_tokens;
};

struct PromptRoom;

// Plans the answer of a request over the wiki folder for a reader. The wiki's signature is
// taken once for the whole plan (SignatureScope). With a room, the knowledge-base block is
// budgeted for it and the messages are fitted into it: the passages shrink first, then the
// oldest earlier turns go, then the knowledge-base block; the question never shrinks.
ChatPlan plan_chat(const fs::path& wiki_dir, const ChatRequest& request, const wiki::Reader* reader,
                   const PromptRoom* room = nullptr);

// The texts of the system prompt, for an answer language.
std::string chat_format_rules();
std::string scope_block(const std::string& scope, const std::string& lang);
std::string no_attachment_block(const std::string& lang);
std::string language_directive(const std::string& lang);
// The sentence written when the model produced nothing.
std::string no_information_sentence(const std::string& lang);

// Sources of hits: distinct by file (by title when the file is empty), at most MAX_SOURCES.
std::vector<ChatSource> sources_of_hits(const std::vector<WikiChunk>& hits);
ChatSource source_of(const std::string& title, const std::string& file);

}  // namespace kb::chat
