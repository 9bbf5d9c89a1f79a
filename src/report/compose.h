// Report composition: the chosen material (localised entries, search hits and, when the
// report continues a chat, the conclusion of the last answer) laid out as text within
// fixed budgets, one model call for the report as a JSON object, the comparison table hung
// onto its section, an appendix of raw entry facts, and a plainer document without the
// model when no usable answer comes back. A report is always produced once there is
// material; nothing here raises for a failed or unusable answer.
//
// Keeps no state; two reports may be composed at the same time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/index/retrieval.h"
#include "core/json.h"
#include "report/localize.h"
#include "report/report_doc.h"

namespace kb::report {

inline constexpr size_t CONTEXT_BUDGET = 14000;
inline constexpr size_t CONVERSATION_CAP = 2500;

// The English word of a retrieval chunk kind (a kind not listed stays as it is).
std::string _kind_en(const std::string& kind);

// One entry block within entry budget `budget` (characters).
std::string _fmt_entry(const json& entry, size_t budget, bool english);

// The material text for the model.
std::string build_context(const std::vector<chat::WikiChunk>& hits, const json& entries = json::array(),
                          size_t budget = CONTEXT_BUDGET, const std::string& conversation = "",
                          bool scope_to_conversation = false, const std::string& lang = "");

// The system prompt of the composing call.
std::string _system_prompt(const std::string& topic, const std::string& lang, const json& profile,
                           bool conversation_scope);

// Hangs the table onto the fitting section of `sections` (a new first section when none
// fits).
void _attach_table(json& sections, const json& table, const json& profile, const std::string& lang);

// The appendix sections of the entries.
json _appendix_sections(const json& entries, const std::string& lang);

struct ComposeRequest {
  std::string topic;
  std::string title;
  std::vector<chat::WikiChunk> hits;
  std::string author;
  CallLlm call_llm;  // empty: straight to the fallback
  int64_t max_tokens = 6000;
  json entries = json::array();
  bool appendix = true;
  std::string lang;
  json profile;                // a localised profile, or null
  std::optional<json> table;   // the comparison table
  std::string conversation;
  bool scope_to_conversation = false;
};

ReportDoc compose_report(const ComposeRequest& request);

}  // namespace kb::report
