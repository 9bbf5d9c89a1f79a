/*
 * Answers a chat request with a tool run in place of a normal reply. The question is first matched
 * against the tools' triggers, then the model picks one and the frame completes its arguments; up
 * to that point the function can still return false and leave the request untouched. Once the
 * stream is open the request belongs to the run, which returns true even on failure. The tool's
 * result object decides the closing text and which card the closing record carries, while a
 * heartbeat thread keeps the connection busy until the tool returns.
 */
#include "chat/tool_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/stream.h"

namespace kb::chat {

namespace {

// Atomic because request threads read it; a run takes the value when its heartbeat starts, so a
// later change leaves that run alone.
std::atomic<int64_t> heartbeat_ms{static_cast<int64_t>(HEARTBEAT_SEC * 1000)};

// Thrown when a line of the tool-run stream could not be written: the client has gone.
struct ClientGone {};

// Writes {"ping": n}, n = 1, 2, ..., every period until stopped or until a write fails.
// The destructor stops and joins the thread.
class Heartbeat {
 public:
  Heartbeat(http::JsonLinesStream& stream, std::chrono::milliseconds period)
      : stream_(stream), period_(period), thread_([this] { loop(); }) {}
  ~Heartbeat() {
    {
      // The flag is set under the mutex so the loop cannot test it, miss the change and then sleep
      // through the notification for a whole period.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (int64_t n = 1;; ++n) {
      // True means stopping was asked for; false means the period ran out and a ping is due.
      if (cv_.wait_for(lock, period_, [this] { return stopping_; })) return;
      // The mutex guards just the flag, so it is released while a slow client may hold up the
      // write.
      lock.unlock();
      const bool ok = stream_.write(json{{"ping", n}});
      lock.lock();
      if (!ok) return;
    }
  }

  http::JsonLinesStream& stream_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the members above exist
};

// Detaches the context's emit from the stream on every way out, so a tool that keeps a
// copy of its context cannot write into a finished request.
class EmitAttachment {
 public:
  EmitAttachment(const std::shared_ptr<EmitTarget>& target, http::JsonLinesStream& stream) : target_(target) {
    if (target_) target_->attach(&stream);
  }
  ~EmitAttachment() {
    if (target_) target_->detach();
  }
  EmitAttachment(const EmitAttachment&) = delete;
  EmitAttachment& operator=(const EmitAttachment&) = delete;

 private:
  std::shared_ptr<EmitTarget> target_;
};

std::string kind_of(const std::string& name) {
  if (name == "build_report") return "report";
  if (name == "web_search") return "search";
  return name;
}

json tool_record(const std::string& name, const std::string& state, const std::string& detail) {
  return json{{"tool", {{"name", name}, {"kind", kind_of(name)}, {"state", state}, {"detail", detail}}}};
}

json closing_record() { return json{{"done", true}, {"sources", json::array()}, {"metrics", json::object()}}; }

// A text is used as it is, because dumping it as JSON would put quotes around it.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : core::dump_compact(value); }

// The arguments the frame fills in for the chosen tool; nothing when the chat goes on.
std::optional<json> filled_args(const std::string& name, json args, const AgentToolCall& call, const ToolUnit* unit) {
  if (name == "build_report") {
    // The question is parsed for exclusions when the model named none; a list from the model takes
    // precedence.
    if (!args.contains("exclude") && unit && unit->parse_exclusions) {
      const std::vector<std::string> exclude = unit->parse_exclusions(call.question);
      if (!exclude.empty()) args["exclude"] = exclude;
    }
    // Files named outright settle the sources, so the conversation's cited files, recent files and
    // last answer are added just when there are none.
    if (!args.contains("files")) {
      if (!call.cited_files.empty()) args["context_files"] = call.cited_files;
      if (!call.recent_files.empty()) args["recent_files"] = call.recent_files;
      if (!call.last_answer.empty()) args["context_summary"] = call.last_answer;
    }
  }
  if (name == "web_search") {
    auto query = args.find("query");
    // A search without a usable query is given up here, and the caller then lets the chat answer
    // normally.
    if (query == args.end() || !query->is_string() || core::trim(query->get<std::string>()).empty()) {
      return std::nullopt;
    }
    std::vector<std::string> own;
    if (call.history.is_array()) {
      for (const auto& m : call.history)
        if (core::get_string(m, "role") == "user") own.push_back(core::get_string(m, "content"));
    }
    // Built from the user's own messages and written over any user_text the model supplied, so the
    // tool sees what the user typed and not the model's wording.
    args["user_text"] = core::join(own, "\n");
  } else if (!args.contains("topic")) {
    args["topic"] = call.question;
  }
  return args;
}

std::string progress_text(const std::string& name, const json& args, bool english) {
  if (name == "web_search") return english ? "Preparing the search…" : "正在準備查詢…";
  std::string title;
  if (auto t = args.find("title"); t != args.end() && t->is_string()) title = core::trim(t->get<std::string>());
  // A blank title falls back to the first 40 characters of the topic, which filled_args may have
  // set to the whole question.
  if (title.empty()) {
    if (auto t = args.find("topic"); t != args.end() && t->is_string()) title = core::cp_prefix(t->get<std::string>(), 40);
  }
  return english ? "Composing “" + title + "”…" : "正在彙整「" + title + "」…";
}

}  // namespace

void set_heartbeat_sec(double seconds) {
  // At least 1 ms: 0.0001 seconds would otherwise truncate to 0, and the heartbeat would ping
  // without a pause.
  heartbeat_ms = std::max<int64_t>(1, static_cast<int64_t>((seconds > 0 ? seconds : HEARTBEAT_SEC) * 1000));
}

double heartbeat_sec() { return static_cast<double>(heartbeat_ms.load()) / 1000; }

bool _try_agent_tool(http::Handler& handler, const AgentToolCall& call, const ToolRegistry& registry) {
  // A cheap trigger test first, so an ordinary question costs neither a tool context nor the model
  // call inside select.
  if (candidates(call.question, call.grants, registry).empty()) return false;
  const bool english = call.lang == "en";
  ToolContext ctx = tool_context(handler, call.lang, call.target);
  const ToolChoice choice = select(call.question, call.history, ctx, call.grants, registry);
  if (!choice.name) return false;
  const std::string name = *choice.name;

  std::optional<json> filled;
  try {
    filled = filled_args(name, choice.args, call, registry.find(name));
  } catch (const std::exception& e) {
    // Nothing has been written yet: the chat goes on as if no tool was chosen.
    core::say(std::string("  [agent_tools] 選工具失敗:") + core::console_text(e));
    return false;
  }
  if (!filled) return false;
  const json args = std::move(*filled);

  http::JsonLinesStream& stream = handler._open_stream(
      200, {{"Content-Type", "application/x-ndjson; charset=utf-8"}, {"Cache-Control", "no-cache"}});
  // Declared before the heartbeat, so on leaving the function the heartbeat is joined first and
  // the emit detached after it.
  EmitAttachment attachment(ctx.emit_target, stream);
  auto write = [&](const json& record) {
    if (!stream.write(record)) throw ClientGone{};
  };
  auto say_gone = [&] {
    core::say("  [agent_tools] " + name + ":連線在回應送出前中斷(產出的檔案仍在 workspaces/reports/)");
  };

  // Lives outside the try block so that the handlers below can stop it before they write or log.
  std::optional<Heartbeat> heartbeat;
  try {
    write(json{{"tool", {{"name", name}, {"kind", kind_of(name)}, {"state", "running"}}}});
    // Started after the start record, so that no ping can come ahead of it.
    heartbeat.emplace(stream, std::chrono::milliseconds(heartbeat_ms.load()));
    write(json{{"delta", progress_text(name, args, english) + "\n\n"}});

    json result = run(name, ctx, args, call.grants, registry);
    // Joining the thread here keeps pings from landing after the end record.
    heartbeat.reset();
    // Null is read as an empty object and so ends in the report branch; other non-objects are
    // reported as an error.
    if (result.is_null()) result = json::object();
    if (!result.is_object()) throw std::runtime_error("the tool's result is not an object");

    json done = closing_record();
    // The first matching key wins, so an error outranks any card in the same result. An error
    // leaves the closing record without a card, and a result with none of these keys is taken as a
    // finished report.
    if (auto error = result.find("error"); error != result.end()) {
      const std::string text = text_of(*error);
      // The record carries at most 80 characters of the error; the text line after it carries the
      // whole.
      write(tool_record(name, "error", core::cp_prefix(text, 80)));
      write(json{{"delta", text}});
    } else if (auto confirm = result.find("web_confirm"); confirm != result.end()) {
      write(json{{"delta", english ? "This query will leave your network. Check it before sending:"
                                   : "以下查詢會離開內網。送出前請先確認:"}});
      write(tool_record(name, "waiting", ""));
      done["web_confirm"] = *confirm;
    } else if (auto results = result.find("web_results"); results != result.end()) {
      write(tool_record(name, "done", ""));
      done["web_results"] = *results;
    } else if (auto card = result.find("confirm"); card != result.end()) {
      // Stays 0 when the card has no candidate list, and the text then says that 0 entries were
      // found.
      size_t n = 0;
      if (card->is_object()) {
        if (auto c = card->find("candidates"); c != card->end() && c->is_array()) n = c->size();
      }
      const std::string count = std::to_string(n);
      write(json{{"delta", english ? "Found " + count + (n == 1 ? " related entry" : " related entries") +
                                         ". Pick the ones to include, then confirm:"
                                   : "找到 " + count + " 則相關條目。請勾選要納入報告的,再按確認:"}});
      write(tool_record(name, "waiting", ""));
      done["report_confirm"] = *card;
    } else {
      write(tool_record(name, "done", ""));
      write(json{{"delta", _tool_summary(result, args, english)}});
      done["report"] = result;
    }
    write(done);
  } catch (const ClientGone&) {
    heartbeat.reset();
    say_gone();
  } catch (const std::exception& e) {
    heartbeat.reset();
    // The tool may have failed because the client left, so the stream is asked before an error is
    // written to it.
    if (stream.gone()) {
      say_gone();
      return true;
    }
    const std::string text = core::error_text(e, english ? "en" : "zh");
    // When even these lines cannot be written, nothing more is said.
    if (stream.write(tool_record(name, "error", core::cp_prefix(text, 80))) &&
        stream.write(json{{"delta", (english ? "Something went wrong while running the tool: "
                                             : "執行工具時發生問題：") + text}})) {
      stream.write(closing_record());
    }
  }
  // True after a failure as well: the stream has been opened, so the chat must not answer a second
  // time.
  return true;
}

void install_agent_tools() {
  set_agent_tool_hook([](http::Handler& handler, const AgentToolCall& call) { return _try_agent_tool(handler, call); });
}

}  // namespace kb::chat
