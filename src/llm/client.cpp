/*
 * Sends chat requests to an OpenAI-style endpoint and turns the answers into text, reasoning, tool
 * calls and call figures. Each of the three entry points resolves its target first; a Gemini
 * target goes to the native Gemini functions or, when tools are asked for, is refused. The two
 * streaming calls read every line through read_event and also keep the lines, so that an answer
 * sent as one JSON document can still be read when the events gave no text. An error event with an
 * object is remembered rather than thrown, because a later finish reason can still complete the
 * answer. Nothing is kept here between calls.
 */
#include "llm/client.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "llm/gemini.h"
#include "llm/stream_stats.h"
#include "llm/transport.h"

namespace kb::llm {

namespace {

using detail::now;

constexpr const char* kFinalChannel = "<|channel|>final<|message|>";
// Shown to the user as it is: the native Gemini endpoint does not support tool calls yet, so an
// OpenAI-compatible endpoint or a local model is to be used for this feature.
constexpr const char* kToolsOverGemini =
    "原生 Gemini 端點尚不支援工具呼叫(function calling);此功能請改用 OpenAI 相容端點或本地模型。";

// Where a call goes: the caller's URL, key and model, or the build target without a URL.
struct Resolved {
  std::string url;
  std::optional<std::string> key;
  std::optional<std::string> model;
};

// An empty key or model counts as absent, so no bare "Bearer " header and no blank "model" field
// is sent.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

Resolved resolve(const std::optional<std::string>& url, const std::optional<std::string>& key,
                 const std::optional<std::string>& model) {
  // Only a missing URL selects the build target, and then its key and model replace the caller's
  // even when those were given: a key must not go to a URL it was not meant for.
  if (!url) {
    LlmTarget t = _resolve_build_target();
    return {t.url, non_empty(t.key), non_empty(t.model)};
  }
  return {*url, non_empty(key), non_empty(model)};
}

detail::Headers openai_headers(const Resolved& r) {
  detail::Headers h{{"Content-Type", "application/json"}};
  if (r.key) h.emplace_back("Authorization", "Bearer " + *r.key);
  return h;
}

// A missing key and a value that is no string, such as "content": null, both read as "", so
// callers test only for emptiness.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A missing count stays nullopt instead of 0, which keeps "not reported" apart from a real zero.
std::optional<int64_t> count_of(const json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  return core::whole_number(*it);
}

// The answer text salvaged from an error event's message: the last final channel, cut at
// the first end marker; nothing when there is none or it is blank.
std::optional<std::string> salvage(const std::string& message) {
  const size_t at = message.rfind(kFinalChannel);
  if (at == std::string::npos) return std::nullopt;
  std::string text = message.substr(at + std::char_traits<char>::length(kFinalChannel));
  size_t cut = std::string::npos;
  // npos is the largest size_t, so the minimum is the earliest marker found, and stays npos when
  // there is none. "A<|end|>B<|start|>" gives cut 1 and leaves "A".
  for (const char* end : {"<|end|>", "<|start|>", "<|call|>"}) cut = std::min(cut, text.find(end));
  if (cut != std::string::npos) text.resize(cut);
  if (core::trim(text).empty()) return std::nullopt;
  return text;
}

// A local server hands its chat template only chat_template_kwargs, never the top-level
// reasoning_effort: the effort goes in there as well.
void add_template_effort(json& body, const std::optional<std::string>& effort) {
  if (!effort || effort->empty()) return;
  // Indexing creates the member as null when it is missing. An object already there is kept, so an
  // enable_thinking set earlier survives.
  json& kwargs = body["chat_template_kwargs"];
  if (!kwargs.is_object()) kwargs = json::object();
  kwargs["reasoning_effort"] = *effort;
}

// An error event that no finish reason followed: the stream failed with the server's words
// (a context filled during generation, a parser that gave up) even after pieces came.
[[noreturn]] void raise_stream_error(const std::string& message) {
  throw LlmError(LlmError::Kind::kBadAnswer, message, 0, "", "",
                 core::cp_prefix(message, LlmError::kServerMessageChars));
}

// One event of a stream, as the readers need it.
struct Event {
  // The type speaks only of text and errors: a kSkip event may still carry model, usage or
  // timings, so callers look at those whatever the type.
  enum Type { kSkip, kError, kSalvage, kChoice } type = kSkip;
  std::string text;          // salvaged text or error message
  std::string content;       // delta.content
  std::string reasoning;     // delta.reasoning_content (or reasoning where allowed)
  std::string finish_reason;
  std::string model;         // the "model" the event names, else ""
  json usage;                // non-empty usage, else null
  json timings;              // llama-server's timings of the answer, else null
};

// Reads one kept line of a stream. Returns nothing for "[DONE]". Throws for an error
// that is not an object.
std::optional<Event> read_event(const std::string& line, bool reasoning_alias) {
  Event ev;
  // Blank lines, other stream fields and data that is no JSON object give a kSkip event instead of
  // failing, so the reading goes on past them.
  if (line.rfind("data:", 0) != 0) return ev;
  const std::string data = core::trim(std::string_view(line).substr(5));
  if (data == "[DONE]") return std::nullopt;
  auto parsed = core::try_parse_json(data);
  if (!parsed || !parsed->is_object()) return ev;
  const json& obj = *parsed;
  ev.model = text_of(obj, "model");
  auto err = obj.find("error");
  // The value is tested, not just the key, so a chunk carrying "error": null is read as an
  // ordinary one.
  if (err != obj.end() && core::truthy(*err)) {
    if (!err->is_object()) {
      throw LlmError(LlmError::Kind::kBadAnswer, "LLM stream error: " + core::dump_compact(*err));
    }
    const std::string message = text_of(*err, "message");
    // A final channel quoted in the error's message is the model's answer, so it is passed on as
    // text and the error itself is dropped.
    if (auto saved = salvage(message)) {
      ev.type = Event::kSalvage;
      ev.text = *saved;
    } else {
      ev.type = Event::kError;
      ev.text = message.empty() ? core::dump_compact(*err) : message;
    }
    return ev;
  }
  // Taken before the choices are tested: with include_usage the counts come in a last chunk whose
  // choices array is empty, and that chunk returns just below as kSkip with its usage set.
  auto usage = obj.find("usage");
  if (usage != obj.end() && core::truthy(*usage)) ev.usage = *usage;
  if (auto t = obj.find("timings"); t != obj.end() && t->is_object()) ev.timings = *t;
  auto choices = obj.find("choices");
  if (choices == obj.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return ev;
  const json& choice = (*choices)[0];
  ev.type = Event::kChoice;
  auto delta = choice.find("delta");
  if (delta != choice.end() && delta->is_object()) {
    ev.content = text_of(*delta, "content");
    ev.reasoning = text_of(*delta, "reasoning_content");
    // The alias is read only when reasoning_content is empty, so a server that sends both fields
    // does not have its reasoning counted twice.
    if (ev.reasoning.empty() && reasoning_alias) ev.reasoning = text_of(*delta, "reasoning");
  }
  ev.finish_reason = text_of(choice, "finish_reason");
  return ev;
}

// The first choice's message of a whole-JSON answer made of the kept lines, or nothing.
std::optional<json> whole_answer(const std::vector<std::string>& lines) {
  std::string joined;
  // Joining without line breaks does no harm, since JSON strings cannot hold raw ones. Lines that
  // begin with "data:" do not parse as JSON, so a real event stream gives nothing here.
  for (const auto& l : lines) joined += l;
  auto parsed = core::try_parse_json(joined);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The pointer returned points into the answer, which must outlive its use.
const json* first_message(const json& answer) {
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return nullptr;
  }
  auto msg = (*choices)[0].find("message");
  if (msg == (*choices)[0].end() || !msg->is_object()) return nullptr;
  return &*msg;
}

std::string first_finish_reason(const json& answer) {
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  return text_of((*choices)[0], "finish_reason");
}

// Both counts are overwritten, also with nothing when this usage lacks them.
void take_usage(CallMeta& meta, const json& usage) {
  meta.completion_tokens = count_of(usage, "completion_tokens");
  meta.prompt_tokens = count_of(usage, "prompt_tokens");
}

}  // namespace

// Unknown figures are written as null, so their keys are present after each call. Only ttft can be
// left out, since a call without a stream has no first piece to time.
json CallMeta::to_json(bool include_ttft) const {
  json j = json::object();
  j["elapsed"] = elapsed;
  if (include_ttft) j["ttft"] = ttft ? json(*ttft) : json(nullptr);
  j["completion_tokens"] = completion_tokens ? json(*completion_tokens) : json(nullptr);
  j["prompt_tokens"] = prompt_tokens ? json(*prompt_tokens) : json(nullptr);
  j["finish_reason"] = finish_reason ? json(*finish_reason) : json(nullptr);
  return j;
}

// Streams the request but returns the answer whole: the callback gathers the pieces, and
// stripping, fallbacks and the decision about errors wait until the stream has ended.
CallResult call_llm(const std::string& system, const std::string& user, const CallOptions& options) {
  const Resolved target = resolve(options.url, options.key, options.model);
  if (_provider_for(target.url) == "gemini") {
    return _gemini_call(system, user, options.max_tokens, 0.2, target.url, target.key, target.model);
  }

  json body = json::object();
  body["messages"] = json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
  body["max_tokens"] = options.max_tokens;
  body["temperature"] = 0.2;
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (options.reasoning_effort && !options.reasoning_effort->empty()) body["reasoning_effort"] = *options.reasoning_effort;
  if (target.model) body["model"] = *target.model;
  if (_is_local_backend(target.url)) {
    // This assignment replaces the whole member, so it must come before add_template_effort, which
    // adds to it; the other way round the effort would be lost.
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
    add_template_effort(body, options.reasoning_effort);
  }
  // Runs last, on the finished body: a field added after it would miss the provider's adjustments.
  _apply_provider_quirks(body, target.url);

  CallResult result;
  CallMeta& meta = result.meta;
  std::vector<std::string> lines;
  std::string answer_joined;
  std::string reasoning_joined;
  bool any_piece = false;
  std::optional<std::string> last_error;
  bool error_unfinished = false;  // an error event came and no finish reason after it
  json usage;

  const double t0 = now();
  detail::post_lines(target.url, openai_headers(target), body, [&](const std::string& line) {
    lines.push_back(line);
    auto ev = read_event(line, false);
    // "[DONE]" ends the reading here, without waiting for the server to close the connection.
    if (!ev) return false;
    switch (ev->type) {
      case Event::kSkip:
        break;
      case Event::kError:
        last_error = ev->text;
        error_unfinished = true;
        break;
      case Event::kSalvage:
        if (!meta.ttft) meta.ttft = now() - t0;
        answer_joined += ev->text;
        any_piece = true;
        // Salvaged text counts as a finished answer, but a finish reason the server gave is kept,
        // and one that comes later replaces this.
        if (!meta.finish_reason) meta.finish_reason = "stop";
        break;
      case Event::kChoice:
        if (!ev->content.empty() || !ev->reasoning.empty()) {
          // Reasoning starts the clock too, so ttft is the time to the first output of any sort,
          // not to the first answer text.
          if (!meta.ttft) meta.ttft = now() - t0;
          any_piece = true;
        }
        answer_joined += ev->content;
        reasoning_joined += ev->reasoning;
        if (!ev->finish_reason.empty()) {
          meta.finish_reason = ev->finish_reason;
          error_unfinished = false;
        }
        break;
    }
    // Outside the switch, because the chunk with the usage is often a kSkip event. A later usage
    // replaces an earlier one.
    if (!ev->usage.is_null()) usage = ev->usage;
    return true;
  });
  meta.elapsed = now() - t0;

  if (!usage.is_null()) take_usage(meta, usage);
  result.reasoning = reasoning_joined;
  // Works on the joined text, as whatever is to be stripped may be split over two pieces.
  result.content = strip_reasoning(answer_joined);
  // When the model put its whole answer in the reasoning field, that text serves as the content;
  // result.reasoning keeps it as well.
  if (result.content.empty()) result.content = strip_reasoning(reasoning_joined);

  bool fallback_used = false;
  // Neither text nor usage came from the events, so the server may have ignored "stream" and sent
  // one JSON document. A usage proves that events were read, and the lines are then not tried
  // again.
  if (result.content.empty() && usage.is_null()) {
    if (auto whole = whole_answer(lines)) {
      fallback_used = true;
      if (const json* msg = first_message(*whole)) {
        result.content = strip_reasoning(text_of(*msg, "content"));
        if (result.content.empty()) result.content = strip_reasoning(text_of(*msg, "reasoning_content"));
        if (result.reasoning.empty()) result.reasoning = text_of(*msg, "reasoning_content");
      }
      auto u = whole->find("usage");
      if (u != whole->end()) take_usage(meta, *u);
      const std::string fr = first_finish_reason(*whole);
      if (!fr.empty()) meta.finish_reason = fr;
      // A whole answer has no first piece, so its ttft is the full elapsed time.
      if (!meta.ttft) meta.ttft = meta.elapsed;
    }
  }

  // A stream of nothing but error events is a failure, not an empty answer, and so is one
  // that an error event cut off.
  if (last_error && !fallback_used && (error_unfinished || (!any_piece && result.content.empty()))) {
    // Pieces alone do not save a stream: "Hel", then an error, then the end throws, while "Hel",
    // an error and then a finish reason returns "Hel".
    raise_stream_error(*last_error);
  }
  return result;
}

// Hands each content piece to on_piece as it comes, unstripped; reasoning is only counted. Returns
// false when on_piece asked to stop and true when the stream ran to its end; failures are thrown.
bool stream_llm(const json& messages, const PieceSink& on_piece, const StreamOptions& options, json* stats) {
  const Resolved target = resolve(options.url, options.key, options.model);
  if (_provider_for(target.url) == "gemini") {
    return _gemini_stream(messages, on_piece, options.max_tokens, options.temperature, target.url, target.key,
                          target.model, stats, options.answered_model);
  }

  json body = json::object();
  body["messages"] = messages;
  body["max_tokens"] = options.max_tokens;
  body["temperature"] = options.temperature.value_or(0.3);
  body["stream"] = true;
  if (options.reasoning_effort && !options.reasoning_effort->empty()) body["reasoning_effort"] = *options.reasoning_effort;
  if (target.model) body["model"] = *target.model;
  if (options.sampling.is_object()) {
    // Sampling fields replace those set above: {"temperature": 0.7} beats both options.temperature
    // and the default of 0.3. Fields set below in turn replace these.
    for (const auto& [k, v] : options.sampling.items()) body[k] = v;
  }
  if (_is_local_backend(target.url)) {
    // A local server's slot is budgeted in its own tokens: its count of each prompt is asked for.
    body["stream_options"] = {{"include_usage", true}};
    // With no choice given the field is left out, and the server's own template default decides.
    if (options.thinking) body["chat_template_kwargs"] = {{"enable_thinking", *options.thinking}};
    add_template_effort(body, options.reasoning_effort);
  }
  _apply_provider_quirks(body, target.url);

  std::vector<std::string> lines;
  detail::StreamTally tally;
  std::optional<std::string> last_error;
  bool error_unfinished = false;  // an error event came and no finish reason after it
  bool stopped = false;
  bool usage_seen = false;  // usage counts beat timings

  auto pass_on = [&](const std::string& piece) {
    // Counted before the sink is asked, so the piece on which the caller stops is in the
    // statistics.
    tally.out_piece();
    if (!on_piece(piece)) stopped = true;
    return !stopped;
  };
  // Whatever ends the stream (its end, the caller stopping, a failure), the statistics of
  // what came so far are written.
  try {
    detail::post_lines(target.url, openai_headers(target), body, [&](const std::string& line) {
      lines.push_back(line);
      auto ev = read_event(line, true);
      if (!ev) return false;
      // The last name wins, so the caller learns which model answered even if it differs from the
      // one asked for.
      if (options.answered_model && !ev->model.empty()) *options.answered_model = ev->model;
      if (options.prompt_tokens) {
        if (auto n = count_of(ev->usage, "prompt_tokens"); n && *n > 0) {
          *options.prompt_tokens = *n;
          usage_seen = true;
        } else if (!usage_seen) {
          // llama-server's prompt_n leaves out the tokens reused from its cache, so the two are
          // added: prompt_n 40 and cache_n 960 give a prompt of 1000.
          const auto processed = count_of(ev->timings, "prompt_n");
          if (processed && *processed > 0) *options.prompt_tokens = *processed + count_of(ev->timings, "cache_n").value_or(0);
        }
      }
      switch (ev->type) {
        case Event::kSkip:
          return true;
        case Event::kError:
          last_error = ev->text;
          error_unfinished = true;
          return true;
        case Event::kSalvage:
          return pass_on(ev->text);
        case Event::kChoice:
          if (!ev->finish_reason.empty()) error_unfinished = false;
          if (!ev->reasoning.empty()) tally.think_piece();
          if (!ev->content.empty()) return pass_on(ev->content);
          return true;
      }
      return true;
    });
    // A stop by the caller is no failure: an error event remembered before it is not raised.
    if (stopped) {
      tally.write(stats);
      return false;
    }

    bool fallback_used = false;
    // No content piece came, so the kept lines are tried as one JSON document. Only its content is
    // passed on, never its reasoning.
    if (tally.out_pieces() == 0) {
      if (auto whole = whole_answer(lines)) {
        if (options.answered_model) {
          if (std::string m = text_of(*whole, "model"); !m.empty()) *options.answered_model = m;
        }
        if (const json* msg = first_message(*whole)) {
          const std::string content = core::trim(text_of(*msg, "content"));
          if (!content.empty()) {
            fallback_used = true;
            // A whole answer has no pieces to count, so their number is estimated at one for every
            // three characters: 300 characters count as at least 100.
            tally.out_at_least(static_cast<int64_t>(core::cp_length(content) / 3));
            if (!on_piece(content)) {
              tally.write(stats);
              return false;
            }
          }
        }
      }
    }
    // An error followed by a finish reason is let pass if any content or reasoning came; one with
    // no finish reason after it is raised whatever came before.
    if (last_error && !fallback_used &&
        (error_unfinished || (tally.out_pieces() == 0 && tally.think_pieces() == 0))) {
      raise_stream_error(*last_error);
    }
  } catch (...) {
    tally.write(stats);
    // Rethrows the same exception, so the caller still sees the kind of an LlmError, or whatever
    // on_piece threw.
    throw;
  }
  tally.write(stats);
  return true;
}

// Asks for the answer in one piece, so the arguments of a tool call arrive complete and need no
// joining from fragments. The calls are only read here; running them is left to the caller.
ToolsResult call_llm_with_tools(const std::string& system, const std::string& user, const json& tools,
                                const CallOptions& options) {
  const Resolved target = resolve(options.url, options.key, options.model);
  if (_provider_for(target.url) == "gemini") throw LlmError(LlmError::Kind::kUnsupported, kToolsOverGemini);

  json body = json::object();
  body["messages"] = json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
  body["max_tokens"] = options.max_tokens;
  body["temperature"] = 0.2;
  body["tools"] = tools;
  body["stream"] = false;
  if (target.model) body["model"] = *target.model;
  _apply_provider_quirks(body, target.url);

  ToolsResult result;
  const double t0 = now();
  const std::string raw = detail::post_whole(target.url, openai_headers(target), body);
  result.meta.elapsed = now() - t0;
  // Repaired to valid UTF-8 first, so that a stray byte in some text does not make the whole
  // answer unreadable.
  auto answer = core::try_parse_json(core::to_valid_utf8(raw));
  if (!answer || !answer->is_object()) {
    // The excerpt is cut by bytes and may end inside a character, so it is repaired after the cut.
    throw LlmError(LlmError::Kind::kBadAnswer, "the LLM answer is not a JSON object", 0, "",
                   core::to_valid_utf8(raw.substr(0, LlmError::kBodyExcerptBytes)));
  }
  auto u = answer->find("usage");
  if (u != answer->end()) take_usage(result.meta, *u);
  const std::string fr = first_finish_reason(*answer);
  if (!fr.empty()) result.meta.finish_reason = fr;
  if (const json* msg = first_message(*answer)) {
    // An answer made only of tool calls usually has null content, which becomes "" here; the
    // reasoning is not used in its place.
    result.content = strip_reasoning(text_of(*msg, "content"));
    auto calls = msg->find("tool_calls");
    if (calls != msg->end() && calls->is_array()) {
      for (const json& call : *calls) {
        if (!call.is_object()) continue;
        ToolCall tc;
        auto fn = call.find("function");
        if (fn != call.end() && fn->is_object()) {
          tc.name = text_of(*fn, "name");
          auto args = fn->find("arguments");
          // A function without parameters may come without arguments; it gets an empty object, the
          // same as a call with "{}".
          if (args == fn->end() || args->is_null()) {
            tc.arguments = json::object();
          } else if (args->is_string()) {
            // The OpenAI format sends arguments as JSON text inside a string. Text that does not
            // parse becomes {}, so one bad call does not lose the others; text such as "[1]"
            // parses and is passed on as an array.
            auto parsed = core::try_parse_json(args->get<std::string>());
            tc.arguments = parsed ? *parsed : json::object();
          } else if (args->is_object()) {
            tc.arguments = *args;
          }
        }
        result.tool_calls.push_back(std::move(tc));
      }
    }
  }
  return result;
}

}  // namespace kb::llm
