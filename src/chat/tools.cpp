/*
 * Holds the tool units a chat may use and takes one from question to result. Loaders are
 * registered by name, and the first call of tool_registry turns them into a fixed registry. For a
 * request, tool_context gathers what a tool may touch, candidates filters units by trigger and
 * grant, select lets the model choose among them, and run checks the grant again before calling
 * the unit. _tool_summary then words a finished report for the user. Read rights travel with the
 * context through one shared reader.
 */
#include "chat/tools.h"

#include <algorithm>

#include "chat/routes.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/stream.h"
#include "settings/config.h"
#include "wiki/views.h"

namespace kb::chat {

namespace {

std::mutex loaders_mutex;
std::map<std::string, ToolLoader> loaders;  // guarded by loaders_mutex

// Returns a copy so that the loaders run without the lock held; a loader that registers another
// unit does not deadlock.
std::map<std::string, ToolLoader> installed_loaders() {
  std::lock_guard lock(loaders_mutex);
  return loaders;
}

bool granted_name(const std::vector<std::string>& granted, const std::string& name) {
  return std::find(granted.begin(), granted.end(), name) != granted.end();
}

// Returns a reference to one of its arguments, so both must outlive the use; passing a temporary
// and keeping the result would leave it dangling.
const std::string& en_or_zh(const std::string& en, const std::string& zh) { return en.empty() ? zh : en; }

// The text items of a list argument (a text stands for a list of one; other items are
// left out).
std::vector<std::string> text_items(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& item : *it)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

bool flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && core::truthy(*it);
}

}  // namespace

void EmitTarget::attach(http::JsonLinesStream* stream) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
}

// The lock is held through the stream write, so attach cannot swap the pointer while a line is
// going out. Without a stream the text is dropped and false returned.
bool EmitTarget::write(const std::string& text) {
  std::lock_guard lock(mutex_);
  return stream_ && stream_->write(json{{"delta", text}});
}

// A second loader under the same name replaces the first, but just until the registry has been
// loaded.
void register_tool_unit(const std::string& name, ToolLoader loader) {
  std::lock_guard lock(loaders_mutex);
  loaders[name] = std::move(loader);
}

// Goes through the modules in their given order, which becomes the order of the tools in the
// prompt. A unit that is missing, throws or is incomplete is logged and skipped, so one bad unit
// does not cost the others.
ToolRegistry ToolRegistry::load(const std::vector<std::string>& modules,
                                const std::map<std::string, ToolLoader>& loaders) {
  ToolRegistry registry;
  for (const auto& unit_name : modules) {
    auto it = loaders.find(unit_name);
    // An empty loader counts as not installed, since calling it would throw.
    if (it == loaders.end() || !it->second) {
      core::say("  [agent_tools] 載入 " + unit_name + " 失敗,略過:此程式沒有安裝這個工具單元");
      continue;
    }
    ToolUnit unit;
    try {
      unit = it->second();
    } catch (const std::exception& e) {
      core::say("  [agent_tools] 載入 " + unit_name + " 失敗,略過:" + core::console_text(e));
      continue;
    } catch (...) {
      core::say("  [agent_tools] 載入 " + unit_name + " 失敗,略過:unknown error");
      continue;
    }
    if (unit.spec.name.empty() || !unit.run) {
      core::say("  [agent_tools] " + unit_name + " 缺少 SPEC 或 run(),略過");
      continue;
    }
    // A later unit under a name already taken replaces the earlier one in its place.
    auto same = std::find_if(registry.units_.begin(), registry.units_.end(),
                             [&](const ToolUnit& u) { return u.spec.name == unit.spec.name; });
    if (same != registry.units_.end()) {
      *same = std::move(unit);
    } else {
      registry.units_.push_back(std::move(unit));
    }
  }
  // Sorted for the log line alone; the units keep their load order.
  std::vector<std::string> names;
  for (const auto& u : registry.units_) names.push_back(u.spec.name);
  std::sort(names.begin(), names.end());
  core::say("  [agent_tools] 已載入:" + (names.empty() ? std::string("(無)") : core::join(names, ", ")));
  return registry;
}

// The pointer leads into the registry's own list, so it is good for as long as that registry lives
// and is not changed.
const ToolUnit* ToolRegistry::find(std::string_view name) const {
  for (const auto& u : units_)
    if (u.spec.name == name) return &u;
  return nullptr;
}

const ToolRegistry& tool_registry() {
  // Built once, on the first call, and the language makes concurrent first calls wait for it.
  // Units registered after that are not picked up, so registration has to come first.
  static const ToolRegistry registry = ToolRegistry::load(TOOL_MODULES, installed_loaders());
  return registry;
}

std::vector<ToolSpec> candidates(std::string_view text, const std::vector<std::string>& granted,
                                 const ToolRegistry& registry) {
  std::vector<ToolSpec> out;
  for (const auto& u : registry.units()) {
    const ToolSpec& spec = u.spec;
    // A unit without triggers is not offered, whatever the question says.
    if (!spec.triggers || !spec.triggers->test(text)) continue;
    if (spec.needs_grant && !granted_name(granted, spec.name)) continue;
    out.push_back(spec);
  }
  return out;
}

// Lists the offered tools between a fixed opening and closing. Any language beginning with "en"
// gets the English wording, where an empty English field falls back to the general one. The JSON
// shape asked for here is the one select reads, so the two must change together.
std::string _selection_prompt(const std::vector<ToolSpec>& specs, std::string_view lang) {
  const bool en = core::starts_with_ci(lang, "en");
  std::vector<std::string> lines;
  if (en) {
    lines.push_back("The user may want a tool. Decide whether to use one, and which.");
    lines.push_back(R"(Output one JSON object and nothing else, shaped {"tool": "tool name or null", "args": { ... }}.)");
    lines.push_back("");
    lines.push_back("Available tools:");
  } else {
    lines.push_back("使用者可能需要用到工具。請判斷要不要用、用哪一個。");
    lines.push_back(R"(只輸出一個 JSON 物件,不要有其他文字,格式為 {"tool": "工具名稱或 null", "args": { ... }}。)");
    lines.push_back("");
    lines.push_back("可用的工具:");
  }
  for (const auto& s : specs) {
    lines.push_back("");
    if (en) {
      lines.push_back("· " + s.name + " — " + en_or_zh(s.description_en, s.description));
      lines.push_back("  Parameters: " + en_or_zh(s.params_en, s.params));
      const std::string& examples = en_or_zh(s.examples_en, s.examples);
      if (!examples.empty()) lines.push_back("  Example: " + examples);
    } else {
      lines.push_back("· " + s.name + " —— " + s.description);
      lines.push_back("  參數:" + s.params);
      if (!s.examples.empty()) lines.push_back("  例:" + s.examples);
    }
  }
  lines.push_back("");
  if (en) {
    lines.push_back(
        "Set tool to null when the user only wants an answer in the conversation and nothing produced.");
    lines.push_back(
        "When unsure, use null: a wrongly used tool is worse than none, because it produces a file nobody asked "
        "for.");
    lines.push_back(
        "Any text you put into the arguments (titles, topics, queries) must be in English, because the report's "
        "file name is taken from its title.");
  } else {
    lines.push_back("使用者只是想在對話裡得到回答、不需要產出任何東西時,tool 設為 null。");
    lines.push_back("不確定時就用 null:用錯工具比不用更糟,因為它會產出沒有人要的檔案。");
  }
  return core::join(lines, "\n");
}

// An empty choice stands for "no tool" in every case: nothing offered, the model declining, an
// unreadable answer or a failed call. The caller can therefore go on with the chat without telling
// them apart.
ToolChoice select(std::string_view text, const json& history, ToolContext& ctx,
                  const std::vector<std::string>& granted, const ToolRegistry& registry) {
  const std::vector<ToolSpec> specs = candidates(text, granted, registry);
  if (specs.empty()) return {};
  try {
    std::vector<std::string> recent;
    if (history.is_array()) {
      // Just the last four messages are sent: a history of six starts at index 2, and one of three
      // at index 0.
      const size_t from = history.size() > 4 ? history.size() - 4 : 0;
      for (size_t i = from; i < history.size(); ++i) {
        const json& m = history[i];
        recent.push_back(core::get_string(m, "role") + ": " + core::get_string(m, "content"));
      }
    }
    llm::CallOptions options;
    options.max_tokens = 400;
    options.url = ctx.chat_url;
    options.key = ctx.chat_key;
    options.model = ctx.chat_model;
    const std::string answer = ctx.call_llm(_selection_prompt(specs, ctx.lang), core::join(recent, "\n"), options).content;
    // Cutting from the first brace to the last drops prose or code fences around the object. An
    // answer like Sure: {"tool": null} leaves {"tool": null}, which is then read as no tool
    // because null is not a string.
    const size_t open = answer.find('{');
    const size_t close = answer.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    // Broken JSON throws here and is caught below, logged and treated as no tool.
    const json choice = core::parse_json(std::string_view(answer).substr(open, close - open + 1));
    if (!choice.is_object()) throw std::runtime_error("the answer is not a JSON object");
    auto tool = choice.find("tool");
    if (tool == choice.end() || !tool->is_string()) return {};
    const std::string name = tool->get<std::string>();
    // A registered tool that was not offered is accepted here: run tests its grant again.
    if (name.empty() || !registry.find(name)) return {};
    ToolChoice out;
    out.name = name;
    // Arguments of another type are ignored and the choice keeps its default ones, so a good tool
    // name is not lost over them.
    if (auto args = choice.find("args"); args != choice.end() && args->is_object()) out.args = *args;
    return out;
  } catch (const std::exception& e) {
    core::say(std::string("  [agent_tools] 選工具失敗:") + core::console_text(e));
    return {};
  }
}

// Refusals come back as an object with an "error" key, the same form a unit can use for its own
// errors, so the caller handles both in one branch. Exceptions from the unit pass through to the
// caller.
json run(const std::string& name, ToolContext& ctx, const json& args, const std::vector<std::string>& granted,
         const ToolRegistry& registry) {
  const ToolUnit* unit = registry.find(name);
  if (!unit) return json{{"error", "未知的工具:" + name}};
  // Tested again because select accepts any registered name, including one that candidates had
  // left out for want of a grant.
  if (unit->spec.needs_grant && !granted_name(granted, name)) {
    return json{{"error", "工具「" + name + "」未取得本次對話的授權,已拒絕執行。"}};
  }
  return unit->run(ctx, args.is_object() ? args : json::object());
}

std::string _tool_summary(const json& result, const json& args, bool english) {
  const std::vector<std::string> sections = text_items(result, "sections");
  const std::vector<std::string> titles = text_items(result, "entry_titles");
  const std::vector<std::string> excluded = text_items(result, "excluded");
  // Taken from the arguments and not the result: comparing what was asked with what was excluded
  // shows when a request to exclude matched nothing.
  const std::vector<std::string> asked = text_items(args, "exclude");
  const std::string n = std::to_string(titles.size());
  std::string out;
  if (english) {
    out += "Done — organized into “" + (sections.empty() ? std::string("(no sections)") : core::join(sections, ", ")) +
           "”.\n\n";
    if (flag(result, "from_context")) out += "(Using the entries cited in this conversation.)\n";
    if (flag(result, "from_conversation")) out += "(Continues the conclusion from the answer above.)\n";
    if (titles.empty()) {
      out += "No entries were used.";
    } else {
      out += "Based on " + n + (titles.size() == 1 ? " entry: " : " entries: ") + core::join(titles, ", ");
    }
    // Actual exclusions are listed when there are some. When the user asked for "budget" and no
    // entry matched, the text says so, since the report may still contain what was meant to stay
    // out.
    if (!excluded.empty()) {
      out += "\nExcluded on request: " + core::join(excluded, ", ") + ".";
    } else if (!asked.empty()) {
      out += "\nNothing matched “" + core::join(asked, ", ") +
             "”, so nothing was excluded — check the entry titles.";
    }
    out += "\n\nYou can download it below.";
  } else {
    out += "已完成，依「" + (sections.empty() ? std::string("(未分章)") : core::join(sections, "、")) + "」分章。\n\n";
    if (flag(result, "from_context")) out += "(沿用這段對話中引用過的條目)\n";
    if (flag(result, "from_conversation")) out += "(延續上一則回答的結論)\n";
    if (titles.empty()) {
      out += "沒有使用任何條目。";
    } else {
      out += "實際使用了 " + n + " 則條目:" + core::join(titles, "、");
    }
    if (!excluded.empty()) {
      out += "\n依你的要求已排除:" + core::join(excluded, "、") + "。";
    } else if (!asked.empty()) {
      out += "\n沒有條目符合「" + core::join(asked, "、") + "」，所以沒有排除任何東西，請確認條目標題。";
    }
    out += "\n\n可從下方下載。";
  }
  return out;
}

ToolContext tool_context(http::Handler& handler, const std::string& lang,
                         const std::optional<llm::ChatTarget>& target) {
  ToolContext ctx;
  const auto paths = settings::paths_for();
  ctx.wiki_dir = paths.wiki;
  ctx.base_dir = paths.base;
  ctx.lang = core::lower(lang);
  ctx.user = _chat_me(handler);

  // Shared by the closures below, so a copy of the context that outlives this call still has a
  // live reader.
  auto reader = std::make_shared<const wiki::Reader>(wiki::reader_of(handler));
  // A copy for the closures to capture; a reference into ctx could dangle once the context is
  // returned.
  const fs::path wiki_dir = ctx.wiki_dir;
  ctx.search = [reader, wiki_dir](std::string_view query, size_t limit, std::string_view context_title,
                                  size_t page_cap, std::string_view doc_type) {
    return search_wiki(wiki_dir, query, limit, context_title, page_cap, doc_type, reader.get());
  };
  ctx.can_read = [reader, wiki_dir](const std::string& file_key) { return reader->can_read_file(wiki_dir, file_key); };
  // Set just for a reader with limited rights; for one who reads everything the function stays
  // unset, so test it before calling.
  if (!wiki::decision_of(reader.get(), wiki_dir)->reads_all())
    ctx.readable_share = [reader, wiki_dir](std::string_view query, size_t limit, size_t page_cap) {
      double best = 0.0, readable = 0.0;
      // Searched without the reader, so that the best score can come from a page this user may not
      // open.
      for (const auto& hit : search_wiki(wiki_dir, query, limit, "", page_cap)) {
        if (!hit.file.starts_with("summaries/")) continue;
        const double score = hit.score.value_or(0.0);
        best = std::max(best, score);
        // The score is compared first, which saves the rights check for hits that could not raise
        // the result.
        if (score > readable && reader->can_read_file(wiki_dir, hit.file)) readable = score;
      }
      // With summaries scoring 8.0 unreadable and 6.0 readable the share is 0.75; it is 1 when the
      // best hit is readable, and 0 when nothing scored, which also avoids dividing by zero.
      return best > 0.0 ? readable / best : 0.0;
    };
  ctx.grant_key = reader->grant_key();

  ctx.emit_target = std::make_shared<EmitTarget>();
  // The closure owns a share of the target and not the stream, so a late emit finds no stream
  // after detaching and is dropped. The write's result is ignored, so a tool does not learn from
  // emit that the client has gone.
  ctx.emit = [target_sink = ctx.emit_target](const std::string& text) { target_sink->write(text); };

  // Without an available target the chat fields keep their defaults, and select passes those on to
  // the model call.
  if (target && target->available()) {
    ctx.chat_url = target->url;
    ctx.chat_key = target->key;
    ctx.chat_model = target->model;
  }
  return ctx;
}

}  // namespace kb::chat
