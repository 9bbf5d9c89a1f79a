// The web-search policy: what may leave the closed network. It owns the administrator's
// policy file websearch_policy.json in the configuration folder, the checks a query must
// pass before it is sent (the user's own words, a length, sensitive terms and patterns),
// the audit file websearch_audit.jsonl of the workspace base folder, and the preview
// switch that keeps web search from being switched on in this build. The search itself
// belongs to the web-search tool unit; it calls these operations.
//
// Stored values are kept as they were written, without type checks, but every reader here
// takes them fail-safe: the switch is on only for the forms of "true", confirmation and
// audit are off only for the forms of "false", a count that is not a whole number above 0
// is its default, and a term or pattern list that is not a list of texts refuses every
// query. The service key never leaves this unit: answers carry only whether one is set,
// and no console line quotes the file.
//
// Thread-safety: the policy is read afresh on every use (no cached copy). save serialises
// its read-modify-write on save_mutex and replaces the file in one step, so readers see
// the old or the new policy. audit appends one whole line per record under audit_mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::chat::web_policy {

namespace fs = std::filesystem;

inline constexpr const char* WEB_POLICY_FILE = "websearch_policy.json";
inline constexpr const char* WEB_AUDIT_FILE = "websearch_audit.jsonl";

// The ten keys with their defaults, in file order.
json default_policy();

// The policy of the configuration folder: the defaults, overlaid by every known key of
// the file whose value is not null. A file that cannot be read or parsed gives the
// defaults (search off) and one console line.
json load();
json load_from(const fs::path& file);
// Saves the known, non-null keys of updates over the current policy (owner-only, atomic
// replace; the configuration folder is created when needed) and answers the redacted
// policy. A broken file is kept beside as "<file>.unreadable" before it is replaced.
// Throws when the file cannot be written.
json save(const json& updates);
json save_to(const fs::path& file, const json& updates);
// The policy with api_key replaced by whether a key is set.
json redacted(const json& policy);

// Fail-safe readings of stored values.
bool is_enabled_value(const json& value);   // true, 1, "1", "true", "True"
bool is_disabled_value(const json& value);  // false, 0, "0", "false", "False"
bool policy_enabled(const json& policy);
bool policy_require_confirm(const json& policy);
bool policy_audit(const json& policy);
int64_t policy_max_query_chars(const json& policy);
int64_t policy_max_results(const json& policy);

// Whether web search is marked as in development: KB_WEBSEARCH_PREVIEW, read once, is
// "1" after trimming; unset or empty reads as "1".
bool websearch_preview();
bool preview_from(const char* value);

// Text compared for the own-words check: white space and the separators removed,
// lower-cased. A code written with a hyphen and with a blank compares equal.
std::string normalize_for_compare(std::string_view text);

struct SourceCheck {
  bool allowed = false;
  std::vector<std::string> foreign;  // words and character pairs the user never typed, each once
  std::string message;               // empty when allowed
};
// Whether the query consists of the user's own words. user_text holds only what the user
// typed, never answers or retrieved text.
SourceCheck check_query_source(std::string_view query, std::string_view user_text);

struct QueryCheck {
  bool allowed = false;
  std::vector<std::string> rules;  // the rules hit
  std::string message;             // empty when allowed
};
// The content rules: length in code points, blocklist terms and patterns without case.
QueryCheck check_query(std::string_view query);
QueryCheck check_query(std::string_view query, const json& policy);

// Appends one record to base_dir/websearch_audit.jsonl when the policy's audit is on:
// time, event, user ("?" when empty), query, backend, then the detail's fields (which may
// replace those). Never throws: a failure prints one line and is dropped.
void audit(const fs::path& base_dir, const std::string& event, const std::string& user, const std::string& query,
           const json& detail = json::object());

}  // namespace kb::chat::web_policy
