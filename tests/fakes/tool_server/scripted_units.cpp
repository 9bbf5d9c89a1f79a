/*
 * Turns a JSON script into registered tool units that play back fixed steps.
 * install_scripted_units matches the script against the DECLARATIONS table and registers a factory
 * for each unit found. The factory shares one ScriptedUnit among the tool units it makes, so the
 * step counter carries on from run to run. A run takes its step under the unit's lock, plays it
 * without the lock and writes to the ToolLog that the units share.
 */
#include "scripted_units.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chat/tools.h"
#include "core/regex.h"
#include "policy_search.h"

namespace kb::fakes {

namespace {

// The units the script may name, with what the stand-in tells the selecting model.
struct Declaration {
  const char* name;
  bool needs_grant;
  const char* description;
  const char* params;
  const char* description_en;
  const char* params_en;
};
// The name serves both as the key looked up in the script and as the name the tool is registered
// under.
const Declaration DECLARATIONS[] = {
    {"build_report", false, "(測試替身)把知識庫內容彙整成可下載的報告檔。",
     R"({"title": "報告標題", "topic": "要涵蓋的主題", "exclude": ["不要的條目"]})",
     "(test stand-in) Compiles knowledge-base content into a downloadable report file.",
     R"({"title": "Report title", "topic": "What to cover", "exclude": ["entries ruled out"]})"},
    {"web_search", true, "(測試替身)用使用者自己的關鍵字上網搜尋。", R"({"query": "查詢關鍵字"})",
     "(test stand-in) Searches the web with the user's own keywords.", R"({"query": "search keywords"})"},
};

class ToolLog {
 public:
  explicit ToolLog(std::filesystem::path path) : path_(std::move(path)) {}
  void append(const json& record) {
    // path_ does not change after construction, so it is read before the lock is taken.
    if (path_.empty()) return;
    std::lock_guard lock(mutex_);
    // The file is opened and closed for each record, so a finished append leaves its whole line in
    // the file for a test to read.
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << core::dump_compact(record) << '\n';
  }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;  // guards appends to the file
};

// One scripted unit: its steps, played in turn, the last one repeating.
class ScriptedUnit {
 public:
  ScriptedUnit(std::string name, json runs, std::shared_ptr<ToolLog> log)
      : name_(std::move(name)), runs_(std::move(runs)), log_(std::move(log)) {}

  json run(chat::ToolContext& ctx, const json& args) {
    // The step is a copy, and the lock is released again before it is played, so a long delay_ms
    // in one run does not hold up another.
    const json step = next_step();
    // The keys of a step act in this order; a new key finds its place here.
    if (auto emit = step.find("emit"); emit != step.end()) {
      for (const auto& text : *emit) ctx.emit(text.is_string() ? text.get<std::string>() : core::dump_compact(text));
    }
    if (auto delay = step.find("delay_ms"); delay != step.end() && delay->is_number()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<int64_t>()));
    }
    // The record is written before throw, policy and result are looked at, so a run that fails is
    // logged too.
    log_->append(json{{"unit", name_},
                      {"args", args},
                      {"user", ctx.user},
                      {"lang", ctx.lang},
                      {"grant_key", ctx.grant_key},
                      {"chat_target", ctx.chat_url.has_value()}});
    if (auto thrown = step.find("throw"); thrown != step.end()) {
      throw std::runtime_error(thrown->is_string() ? thrown->get<std::string>() : core::dump_compact(*thrown));
    }
    // A step with a true policy goes through policy_search, and its "results" key is used instead
    // of "result".
    if (auto policy = step.find("policy"); policy != step.end() && core::truthy(*policy)) {
      return policy_search(ctx, args, step.value("results", json::array()));
    }
    auto result = step.find("result");
    return result != step.end() ? *result : json::object();
  }

 private:
  json next_step() {
    std::lock_guard lock(mutex_);
    if (!runs_.is_array() || runs_.empty()) return json::object();
    // Three steps play as 0, 1, 2, 2, 2: next_ stops at the size, and from then on the last index
    // is taken.
    const size_t i = next_ < runs_.size() ? next_++ : runs_.size() - 1;
    return runs_[i];
  }

  const std::string name_;
  const json runs_;
  std::shared_ptr<ToolLog> log_;
  std::mutex mutex_;
  size_t next_ = 0;  // guarded by mutex_
};

// A single string counts as a list of one; entries that are not strings are dropped, and other
// values give an empty list.
std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array())
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Units are registered as the loop reaches them, so a throw at the second one leaves the first
// registered.
void install_scripted_units(const json& script, const std::filesystem::path& tool_log) {
  if (!script.is_object()) throw std::runtime_error("the tool script is not a JSON object");
  auto log = std::make_shared<ToolLog>(tool_log);
  for (const auto& d : DECLARATIONS) {
    auto it = script.find(d.name);
    if (it == script.end()) continue;
    const json& unit = *it;
    if (!unit.is_object()) throw std::runtime_error(std::string("unit ") + d.name + " is not an object");
    const std::string triggers = unit.value("triggers", "");
    if (triggers.empty()) throw std::runtime_error(std::string("unit ") + d.name + " has no triggers");
    chat::ToolSpec spec;
    spec.name = d.name;
    spec.triggers = std::make_shared<core::Regex>(triggers, core::Regex::kIgnoreCase);
    spec.description = d.description;
    spec.params = d.params;
    spec.description_en = d.description_en;
    spec.params_en = d.params_en;
    spec.needs_grant = d.needs_grant;
    // Made outside the factory below, so a tool unit created later goes on from the current step
    // instead of starting again at the first.
    auto scripted = std::make_shared<ScriptedUnit>(d.name, unit.value("runs", json::array()), log);
    chat::ExclusionParser exclusions;
    if (auto ex = unit.find("exclusions"); ex != unit.end()) {
      // The parser ignores the text it is given and returns the script's list; without the key it
      // stays empty.
      exclusions = [list = text_list(*ex)](std::string_view) { return list; };
    }
    // The captures are copies and shared pointers, because the factory outlives this loop and the
    // script.
    chat::register_tool_unit(d.name, [spec, scripted, exclusions] {
      return chat::ToolUnit{spec, [scripted](chat::ToolContext& ctx, const json& args) { return scripted->run(ctx, args); },
                            exclusions};
    });
  }
}

}  // namespace kb::fakes
