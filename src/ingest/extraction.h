// The generic extraction: its system prompts in the two knowledge-base languages, the
// Traditional conversion of a record, the summary condenser used after chunked
// extraction, the generic extraction entry used by enrichment (extract_structured) and
// the focused extraction about one entity or concept (extract_about). The JSON cut-out
// and the retry rule are in extract_call.h; all calls go through the LLM client.
//
// Thread-safety: the operations hold no state and run on the build loop, the enrichment
// loop and request threads at once. The type-profile source is one process-wide hook,
// guarded by an internal mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ingest/chunked.h"
#include "ingest/extract_call.h"
#include "llm/client.h"

namespace kb::ingest {

// EXTRACT_MAX_TOKENS (default 8192) and REASONING_EFFORT (default "low"; an empty value
// sends none), each read once.
int64_t extract_max_tokens();
std::optional<std::string> reasoning_effort();

// "en" for an argument beginning with "en" in any case, "zh" for any other non-empty
// one, the knowledge-base language without one.
std::string prompt_lang(std::string_view lang);

// The example fields of one type profile, for the {attr_examples} lines.
struct ProfileFields {
  std::string type_name;
  std::vector<std::string> fields;
};
using ProfileFieldsSource = std::function<std::vector<ProfileFields>(const std::string& lang)>;
// The type-profile unit registers where the profiles of a language come from; without
// a source (or when it fails) the prompt has no example lines.
void set_profile_fields_source(ProfileFieldsSource source);
// One line per profile with fields: "  · <type> → 例如 <first five fields>\n".
std::string attr_examples(const std::vector<ProfileFields>& profiles, std::string_view lang);

// The generic extraction system prompt for "zh" or "en" (prompt_lang), built afresh.
std::string extract_system_for(std::string_view lang = "");

// One call of the real LLM client (the build role's target) for an extraction: 401 and 403
// become ClientRefused; a call broken off by a full shared context while the server is up
// (its "Context size has been exceeded.", or a stream error or 5xx from slots sharing one
// cache) becomes ContextContention; any other 4xx answer but 408 and 429 (which pass with
// time) becomes CallRefused (context exceeded, with the server's counts, when the server
// says the prompt does not fit); any other failure propagates as the client raised it.
llm::CallResult extraction_call(const std::string& system, const std::string& user, int64_t max_tokens,
                                const std::optional<std::string>& effort);
// The build role's server: its URL without the chat-completions path.
std::string build_server_root();

// The reply of such a call; a "length" finish that stopped short of max_tokens is marked
// context_full.
LlmReply reply_of(llm::CallResult&& result, int64_t max_tokens);

// The real LLM client as a CallFn (the build role's target).
CallFn llm_call();

// Every text inside the value converted to Traditional characters, unless lang begins
// with "en".
json _to_trad(const json& value, std::string_view lang);

// The per-chunk summaries condensed into one (budget 1024, effort "low"); "" on failure.
std::string _summarize_condense(const std::string& joined, std::string_view lang = "",
                                const CallFn& call = {});

// The generic extraction of a text (chunked when CHUNKED_INGEST is on), converted to
// Traditional characters for a Chinese output language; nothing when no object came.
// Transport and HTTP errors propagate.
std::optional<json> extract_structured(std::string_view text, const ProgressFn& progress = {},
                                       const LogSink& log = {}, std::string_view out_lang = "",
                                       const CallFn& call = {});

// What a source says about one named item: {summary, key_points}, or nothing when the
// reply holds no object. Transport and HTTP errors propagate.
std::optional<json> extract_about(const std::string& name, const std::string& kind_label, std::string_view text,
                                  int64_t max_tokens = 1536,
                                  const std::optional<std::string>& effort = std::nullopt, const CallFn& call = {});

}  // namespace kb::ingest
