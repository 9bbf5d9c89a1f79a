// The report tool `build_report`: decides which wiki entries a report is built from, then
// has them localised, composed, rendered and stored. It keeps to the entries the
// conversation just cited when that is clear, asks on a confirmation card when it is not,
// keeps weak search results out by a relevance ratio, and removes the entries the user
// ruled out by title before anything reaches the model.
//
// The tool answers {"confirm": card}, a report result or {"error": text}; the tool frame
// (chat/tools.h) writes every stream record from these. Unexpected failures (the search,
// for example) pass to the caller.
//
// Thread-safety: a run keeps nothing between runs and takes no lock; the relevance ratio
// and the clear maximum are read once when the unit is loaded.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tools.h"
#include "core/json.h"

namespace kb::report {

struct ToolSettings {
  double relevance = 0.35;  // KB_REPORT_RELEVANCE
  int64_t clear_max = 3;    // KB_REPORT_CLEAR_MAX
};

// Reads KB_REPORT_RELEVANCE (a decimal) and KB_REPORT_CLEAR_MAX (a whole number); throws
// for a value that is not a number.
ToolSettings load_tool_settings();

// The tool's declaration.
chat::ToolSpec SPEC();

// The tool's entry point.
json run(chat::ToolContext& ctx, const json& args, const ToolSettings& settings);

// The unit the tool registry loads (settings read now; throws for a bad value).
chat::ToolUnit load_report_tool();
// Installs the real report tool under "build_report" (kb-server only).
void install_report_tool();

// The phrases a sentence rules out, in order of appearance, without repeats.
std::vector<std::string> parse_exclusions(std::string_view text);

// What the topic names beyond the request wording itself (may be empty).
std::string _subject(const std::string& topic);
// The pairs of adjacent characters of the text, punctuation removed, lowercased.
std::set<std::u32string> _bigrams(const std::string& text);
// Whether the topic names the subject of one of the titles (true when it names nothing).
bool _topic_matches(const std::string& topic, const std::vector<std::string>& titles);

struct Verdict {
  std::string action;  // "use", "ask", or empty for no verdict
  std::vector<std::string> files;  // use: the files; ask: the files to tick
  std::vector<std::string> pool;   // ask: every candidate file
  std::string reason;              // ask: "drift", "many" or "mixed"
};
Verdict assess_context(chat::ToolContext& ctx, const std::vector<std::string>& recent,
                       const std::vector<std::string>& older, const std::string& topic, int64_t clear_max);

// The readable entry of a summary page (the parsed page with `file` set to the path
// given), or nothing.
std::optional<json> _load_entry(chat::ToolContext& ctx, const std::string& file);

// Candidate records of a search for the topic.
json _candidates(chat::ToolContext& ctx, const std::string& topic, double relevance);
// Candidate records of conversation files (score 0.0, from_chat), ticked when in `tick`.
json _candidates_from_files(chat::ToolContext& ctx, const std::vector<std::string>& pool,
                            const std::vector<std::string>& tick);

struct Material {
  json entries = json::array();
  std::vector<chat::WikiChunk> hits;
};
// The automatic choice of at most 8 entries and the hits that go with them.
Material _pick_entries(chat::ToolContext& ctx, const std::string& topic, double relevance);

struct Excluded {
  Material kept;
  std::vector<std::string> dropped;  // titles of the dropped entries
};
// Removes entries and hits whose title or file name holds an exclusion (blanks, hyphens,
// underscores, dashes and case ignored); bodies are never looked at.
Excluded _drop_excluded(const Material& material, const std::vector<std::string>& exclude);

}  // namespace kb::report
