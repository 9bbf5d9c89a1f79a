// The assistant tools: things the assistant may decide to use in a chat that produce more
// than text (a report file, a web search). The frame never uses the model's
// function-calling feature: a tool is offered only when its trigger pattern is found in the
// question (so an ordinary question costs no extra model call), and then one model call
// answers a plain JSON object naming the tool and its arguments.
//
// How a tool unit plugs in
// ------------------------
// A tool unit is a ToolUnit: its declaration (ToolSpec), its run operation and, for the
// report tool, an exclusion parser. A program's main installs a unit under its unit name
// before serving (kb-server's registrations are in apps/server_units.cpp):
//
//     kb::chat::register_tool_unit("build_report", [] {
//       return kb::chat::ToolUnit{report::SPEC(), report::run, report::parse_exclusions};
//     });
//
// That is all a unit needs: the registry, the selection, the grant test, the tool-run
// stream of the chat (tool_run.h) and the context handed to the run come from here. The
// registry knows the fixed list TOOL_MODULES ("build_report", then "web_search") and loads
// nothing else; a listed name without an installed loader counts as a unit that cannot be
// loaded, and a loader that throws costs only its own tool. The tool is registered under
// its ToolSpec's name.
//
// Thread-safety: units are installed on the main thread before serving. The process-wide
// registry is built once, on first use, and only read afterwards; loaders_mutex in the
// source guards the installed loaders. A ToolContext belongs to one request; its emit may
// be called from the tool's own threads (the stream it writes to has its own lock).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/index/retrieval.h"
#include "core/json.h"
#include "core/regex.h"
#include "llm/client.h"
#include "llm/health.h"
#include "wiki/summary_page.h"

namespace kb::http {
class Handler;
class JsonLinesStream;
}  // namespace kb::http

namespace kb::chat {

namespace fs = std::filesystem;

// One tool's declaration.
struct ToolSpec {
  std::string name;  // registry name
  // Searched (not anchored) in the question; the tool chooses its own case rule. A spec
  // without a pattern is never offered.
  std::shared_ptr<const core::Regex> triggers;
  std::string description;     // Chinese, shown to the selecting model
  std::string params;          // Chinese description of the arguments as a JSON skeleton
  std::string examples;        // Chinese examples; may be empty
  std::string description_en;  // English counterparts; an empty one falls back to the Chinese
  std::string params_en;
  std::string examples_en;
  bool needs_grant = false;    // offered and run only when the request grants it by name
};

// Where a context's emit writes once the tool-run stream has started (before: nowhere).
// Shared by the copies of one context.
class EmitTarget {
 public:
  void attach(http::JsonLinesStream* stream);
  void detach() { attach(nullptr); }
  // Writes {"delta": text}; false when nothing is attached or the client has gone.
  bool write(const std::string& text);

 private:
  std::mutex mutex_;
  http::JsonLinesStream* stream_ = nullptr;  // guarded by mutex_
};

// The only way a tool reaches the server: it never calls into the HTTP handler. A default
// context reads everything, asks the build backend and discards what is emitted.
struct ToolContext {
  // Sends a text to the user at once as a delta line of the tool-run stream; until that
  // stream has started the text is discarded.
  std::function<void(const std::string& text)> emit = [](const std::string&) {};
  // The one-shot LLM call (system text, user text, options with max_tokens and the
  // endpoint, key and model: none given means the build backend).
  std::function<llm::CallResult(const std::string& system, const std::string& user, const llm::CallOptions& options)>
      call_llm = [](const std::string& system, const std::string& user, const llm::CallOptions& options) {
        return llm::call_llm(system, user, options);
      };
  // Keyword search over the wiki folder, bound to the requesting viewer (query, limit,
  // context title, page cap, document type). Set by tool_context; empty in a default
  // context, where a test sets its own.
  std::function<std::vector<WikiChunk>(std::string_view query, size_t limit, std::string_view context_title,
                                       size_t page_cap, std::string_view doc_type)>
      search;
  // How well what the viewer may read covers a query, against the whole wiki: the best
  // score of a readable summary over the best score of any summary, both in one ranking of
  // every page (0 when no readable summary is among the `limit` best chunks). Only the
  // share leaves: nothing of a page the viewer may not read. Empty when the viewer reads
  // everything.
  std::function<double(std::string_view query, size_t limit, size_t page_cap)> readable_share;
  // The summary-page reader.
  std::function<wiki::ParsedSummaryPage(std::string_view text)> parse_page = [](std::string_view text) {
    return wiki::parse_summary_page(text);
  };
  // Whether the requesting viewer may read an item (a file key of the live wiki).
  std::function<bool(const std::string& file_key)> can_read = [](const std::string&) { return true; };
  std::string grant_key = "*";  // the viewer's grant fingerprint
  fs::path wiki_dir;            // the current wiki folder
  fs::path base_dir;            // the workspace base folder
  std::string lang;             // the request's answer language, lower-cased
  std::string user;             // the signed-in user name; empty when none
  // The chat target; absent when the context is built outside a chat.
  std::optional<std::string> chat_url, chat_key, chat_model;

  // Where emit writes; set by tool_context, attached by the chat's tool run.
  std::shared_ptr<EmitTarget> emit_target;
};

// A tool's run operation: the result object ({"error": text}, a confirmation, a result).
using ToolRun = std::function<json(ToolContext& ctx, const json& args)>;
// The phrases a sentence rules out, in order, without repeats.
using ExclusionParser = std::function<std::vector<std::string>(std::string_view text)>;

struct ToolUnit {
  ToolSpec spec;
  ToolRun run;
  ExclusionParser parse_exclusions;  // optional; the chat asks the report tool's
};
// Builds a unit; may throw (the registry then leaves the tool out).
using ToolLoader = std::function<ToolUnit()>;

// The units the registry knows, in registry order.
inline const std::vector<std::string> TOOL_MODULES = {"build_report", "web_search"};

// Installs a unit's loader under its unit name (the later installation wins). Call before
// the registry is first used; later installations are not seen by it.
void register_tool_unit(const std::string& name, ToolLoader loader);

// The registered tools, in registry order.
class ToolRegistry {
 public:
  // Loads the listed units from the loaders, printing one line per unit that cannot be
  // loaded and the line of loaded names.
  static ToolRegistry load(const std::vector<std::string>& modules, const std::map<std::string, ToolLoader>& loaders);

  const ToolUnit* find(std::string_view name) const;
  const std::vector<ToolUnit>& units() const { return units_; }

 private:
  std::vector<ToolUnit> units_;
};

// The process-wide registry, built on first use from TOOL_MODULES and the installed loaders.
const ToolRegistry& tool_registry();

// The specs offered for a question: registry order, trigger found in the text, and either
// no grant needed or the name among the granted ones.
std::vector<ToolSpec> candidates(std::string_view text, const std::vector<std::string>& granted,
                                 const ToolRegistry& registry = tool_registry());

// The system text of the selection call: English when lang begins with "en", else Chinese.
std::string _selection_prompt(const std::vector<ToolSpec>& specs, std::string_view lang);

struct ToolChoice {
  std::optional<std::string> name;  // absent: no tool
  json args = json::object();
};
// Asks the context's chat target which tool to use, from the last 4 messages of the
// history. Every failure prints one line and answers no tool.
ToolChoice select(std::string_view text, const json& history, ToolContext& ctx,
                  const std::vector<std::string>& granted, const ToolRegistry& registry = tool_registry());

// Runs a tool: {"error": ...} for an unknown name and for a tool that needs a grant it was
// not given (tested here, whoever calls); otherwise the tool's own result. What the tool
// throws passes to the caller.
json run(const std::string& name, ToolContext& ctx, const json& args, const std::vector<std::string>& granted,
         const ToolRegistry& registry = tool_registry());

// The closing text after a finished report.
std::string _tool_summary(const json& result, const json& args, bool english);

// A context for a request of this handler: search and read decisions bound to its viewer,
// the current wiki and base folders, the lower-cased language, the signed-in user name and
// the chat target when one is given. The context refers to the handler: use it only while
// the request lasts.
ToolContext tool_context(http::Handler& handler, const std::string& lang,
                         const std::optional<llm::ChatTarget>& target);

}  // namespace kb::chat
