/*
 * Turns one scripted JSON reply into an HTTP answer, in OpenAI chat-completions form or in
 * Gemini's. answer_from_rules may first take a seat in a SlotContext, then picks a reply for
 * answer_reply, which parses it, answers a scripted status or body outright and otherwise chooses
 * the protocol from the request target. Both protocol writers stream through send_pieces, so piece
 * counts and delays mean the same in each. Requests share the served model's name and each
 * context's token total, both under a mutex, and an atomic count of departed clients; the model a
 * reply names is kept per thread.
 */
#include "llm_replies.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kb::fake {

namespace {
std::atomic<int> g_client_gone{0};
void note_client_gone() { ++g_client_gone; }
}  // namespace

// Raised only by answer_openai: after a stall, and when a complete stream fails at a piece or at
// the finish chunk. Gemini streams leave it alone.
int client_gone_count() { return g_client_gone.load(); }


namespace {

// The text cut into n pieces of nearly equal length in code points (none for no text).
std::vector<std::string> cut(const std::string& text, int64_t n) {
  std::vector<std::string> out;
  const size_t len = core::cp_length(text);
  if (len == 0) return out;
  // Zero or a negative n gives one piece. The cap at len below keeps pieces from being empty: 3
  // code points asked for in 4 pieces give 3.
  size_t count = static_cast<size_t>(std::max<int64_t>(1, n));
  if (count > len) count = len;
  for (size_t i = 0; i < count; ++i) {
    // Each piece starts where the last one ended, so rounding loses nothing: 10 code points in 4
    // pieces cut at 0, 2, 5, 7 and 10, giving lengths 2, 3, 2, 3.
    const size_t a = i * len / count, b = (i + 1) * len / count;
    out.push_back(core::cp_slice(text, a, b - a));
  }
  return out;
}

// One scripted reply with its defaults filled in. A reply that is not a JSON object is answered
// with exactly these defaults: an empty 200 answer that finishes with "stop" and sends no usage.
struct Reply {
  std::string content;
  std::string reasoning;
  std::string finish_reason = "stop";
  json usage;  // null: none sent
  bool usage_set = false;  // the reply names its usage
  int status = 200;
  std::optional<json> body;
  int64_t pieces = 4;
  int64_t reasoning_pieces = 4;
  int64_t delay_ms = 0;
  int64_t head_delay_ms = 0;
  std::string mode = "auto";
  std::string error_message = "fake error";
  bool error_set = false;  // the reply names its error text
  json tool_calls;  // null or [{"name", "arguments"}]
  json headers = json::object();  // extra headers of a status or body answer
  std::string reasoning_field = "reasoning_content";
  std::string model;  // the model the answer names; "" = the request's, else "fake-model"
};

Reply read_reply(const json& r) {
  Reply out;
  if (!r.is_object()) return out;
  out.content = core::get_string(r, "content");
  out.reasoning = core::get_string(r, "reasoning");
  out.finish_reason = core::get_string(r, "finish_reason", "stop");
  out.status = r.value("status", 200);
  if (r.contains("body")) out.body = r["body"];
  out.pieces = r.value("pieces", int64_t{4});
  // Reasoning is cut like the content unless it has a count of its own, so this must be read after
  // pieces.
  out.reasoning_pieces = r.value("reasoning_pieces", out.pieces);
  out.delay_ms = r.value("delay_ms", int64_t{0});
  out.head_delay_ms = r.value("head_delay_ms", int64_t{0});
  out.mode = core::get_string(r, "mode", "auto");
  out.error_message = core::get_string(r, "error", "fake error");
  out.error_set = r.contains("error");
  if (r.contains("tool_calls")) out.tool_calls = r["tool_calls"];
  if (r.contains("headers") && r["headers"].is_object()) out.headers = r["headers"];
  out.reasoning_field = core::get_string(r, "reasoning_field", "reasoning_content");
  out.model = core::get_string(r, "model");
  // The default usage counts one completion token for each piece that would be streamed: 4 content
  // pieces and 2 of reasoning give 6, and a total of 18 with the 12 for the prompt.
  const auto c = cut(out.content, out.pieces).size() + cut(out.reasoning, out.reasoning_pieces).size();
  if (r.contains("usage")) {
    out.usage_set = true;
    // An explicit null is kept, which is how a script leaves usage out of the answer.
    out.usage = r["usage"];
  } else {
    out.usage = {{"prompt_tokens", 12}, {"completion_tokens", c}, {"total_tokens", 12 + c}};
  }
  return out;
}

// Per thread, so that answers written at the same time cannot see each other's model.
thread_local std::string named_model;  // the reply's model, for the answer being written
std::mutex served_mutex;                // guards served_model
std::string served_model;               // the model the stand-in serves, "" = none

// The reply's own model wins, then the one the request names, then the served one, then
// "fake-model".
std::string model_of(const Request& req) {
  if (!named_model.empty()) return named_model;
  if (req.parsed.is_object() && req.parsed.contains("model") && req.parsed["model"].is_string()) {
    return req.parsed["model"];
  }
  // The returned string is copied while the lock is held, so set_served_model cannot change it
  // halfway.
  std::lock_guard lock(served_mutex);
  return served_model.empty() ? "fake-model" : served_model;
}

// finish is null on every chunk but the one that ends the answer; the key is sent either way,
// unlike Gemini's finishReason.
json chunk(const Request& req, const json& delta, const json& finish) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", static_cast<int64_t>(std::time(nullptr))},
          {"model", model_of(req)},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// With content, the error's message is the whole generated answer in channel markers, and the
// scripted error text is not used. Without content, only the error text is sent.
std::string harmony_message(const Reply& r) {
  if (r.content.empty()) return r.error_message;
  return "<|channel|>analysis<|message|>" + r.reasoning + "<|end|><|start|>assistant<|channel|>final<|message|>" +
         r.content + "<|end|>";
}

json error_event(const Reply& r) {
  return {{"error", {{"code", 500}, {"message", harmony_message(r)}, {"type", "server_error"}}}};
}

json mid_stream_error(const Reply& r) {
  // error_message is never unset, as it has a default of its own, so error_set is what tells a
  // scripted text from that default.
  const std::string message = r.error_set ? r.error_message : "Context size has been exceeded.";
  return {{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}};
}

// Lower-case reasons are raised to Gemini's spelling, "stop" to "STOP", and "length" has its own
// name there. A reason with any capital, such as "SAFETY", passes through unchanged, so a script
// can name Gemini's reasons directly.
std::string gemini_finish(const std::string& f) {
  if (f == "length") return "MAX_TOKENS";
  return core::ascii_lower(f) == f ? core::upper(f) : f;
}

// Null when the reply sends no usage, which makes gemini_event leave usageMetadata out. Counts the
// reply does not name stay absent rather than becoming zero.
json gemini_usage(const json& usage) {
  if (!usage.is_object()) return nullptr;
  json u = json::object();
  if (usage.contains("prompt_tokens")) u["promptTokenCount"] = usage["prompt_tokens"];
  if (usage.contains("completion_tokens")) u["candidatesTokenCount"] = usage["completion_tokens"];
  if (usage.contains("total_tokens")) u["totalTokenCount"] = usage["total_tokens"];
  return u;
}

json gemini_event(const json& parts, const std::optional<json>& finish, const json& usage) {
  json cand = {{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}};
  if (finish) cand["finishReason"] = *finish;
  json ev = {{"candidates", json::array({cand})}};
  if (!usage.is_null()) ev["usageMetadata"] = usage;
  return ev;
}

// Sends the pieces of an answer: reasoning first, then content; `limit` cuts the content
// after that many pieces (truncate and stall). Returns false when the client went away.
bool send_pieces(EventStream& es, const Reply& r, bool gemini, const Request& req, std::optional<size_t> limit) {
  bool first = true;
  // Waits between pieces but not before the first, across reasoning and content together: 2 and 4
  // pieces with a delay of 10 ms take 50 ms.
  auto pause = [&] {
    if (!first) sleep_ms(r.delay_ms);
    first = false;
  };
  for (const auto& p : cut(r.reasoning, r.reasoning_pieces)) {
    pause();
    const bool ok = gemini ? es.event(gemini_event(json::array({{{"text", p}, {"thought", true}}}), std::nullopt, nullptr))
                           : es.event(chunk(req, {{r.reasoning_field, p}}, nullptr));
    if (!ok) return false;
  }
  size_t sent = 0;
  for (const auto& p : cut(r.content, r.pieces)) {
    // The limit counts content pieces only, so reasoning is always sent in full before a cut.
    // Checking it ahead of the pause avoids a useless wait after the last piece.
    if (limit && sent >= *limit) break;
    pause();
    const bool ok = gemini ? es.event(gemini_event(json::array({{{"text", p}}}), std::nullopt, nullptr))
                           : es.event(chunk(req, {{"content", p}}, nullptr));
    if (!ok) return false;
    ++sent;
  }
  return true;
}

void answer_openai(int fd, const Request& req, const Reply& r, bool chunked) {
  const bool wants_stream = req.parsed.is_object() && req.parsed.value("stream", false) == true;
  // The failure modes stream even when the client did not ask for it, since they have no meaning
  // in a single JSON object. "auto" follows the request, and any other mode gives one JSON answer.
  const bool sse = r.mode == "error_event" || r.mode == "error_mid_stream" || r.mode == "truncate" || r.mode == "stall" ||
                   (r.mode == "auto" && wants_stream);
  if (!sse) {
    json msg = {{"role", "assistant"}, {"content", r.content}};
    if (!r.reasoning.empty()) msg[r.reasoning_field] = r.reasoning;
    if (r.tool_calls.is_array()) {
      json calls = json::array();
      int i = 0;
      for (const auto& tc : r.tool_calls) {
        // The protocol carries arguments as a string of JSON. A scripted string goes out as it
        // stands, so a test can send malformed arguments; any other value is serialized.
        json args = tc.value("arguments", json::object());
        calls.push_back({{"id", "call_" + std::to_string(i++)},
                         {"type", "function"},
                         {"function", {{"name", tc.value("name", "")},
                                       {"arguments", args.is_string() ? args.get<std::string>() : core::dump_compact(args)}}}});
      }
      msg["tool_calls"] = calls;
    }
    json answer = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"created", static_cast<int64_t>(std::time(nullptr))},
                   {"model", model_of(req)},
                   {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", r.finish_reason}}})}};
    if (!r.usage.is_null()) answer["usage"] = r.usage;
    send_json(fd, 200, answer);
    return;
  }
  EventStream es(fd, chunked);
  if (!es.start()) return;
  // Sent ahead of the role chunk, so the error is the stream's first and only event.
  if (r.mode == "error_event") {
    if (es.event(error_event(r))) es.finish();
    return;
  }
  if (!es.event(chunk(req, {{"role", "assistant"}}, nullptr))) return;
  if (r.mode == "error_mid_stream") {
    // What the real server does when its context fills while it generates: the pieces so
    // far, one error event, and the end, with no finish reason and no [DONE].
    const size_t n = cut(r.content, r.pieces).size();
    // Half the pieces, rounded down but at least one: 5 pieces send 2, and 1 piece sends 1.
    if (!send_pieces(es, r, false, req, std::max<size_t>(1, n / 2))) return;
    if (es.event(mid_stream_error(r))) es.finish();
    return;
  }
  if (r.mode == "truncate") {
    const size_t n = cut(r.content, r.pieces).size();
    send_pieces(es, r, false, req, std::max<size_t>(1, n / 2));
    return;  // closed without the stream's end
  }
  if (r.mode == "stall") {
    // Sends all the reasoning and one content piece, then holds the connection open. The client is
    // counted as gone whether it left during the pieces or during the wait.
    if (send_pieces(es, r, false, req, size_t{1})) wait_for_client_to_go(fd);
    note_client_gone();
    return;
  }
  if (!send_pieces(es, r, false, req, std::nullopt)) return note_client_gone();
  sleep_ms(r.delay_ms);
  // The finish reason travels in a chunk of its own with an empty delta, after one more delay.
  if (!es.event(chunk(req, json::object(), r.finish_reason))) return note_client_gone();
  const bool include_usage = req.parsed.is_object() && req.parsed.contains("stream_options") &&
                             req.parsed["stream_options"].is_object() &&
                             req.parsed["stream_options"].value("include_usage", false) == true;
  // Usage goes out only when the request asked for it, in a chunk with no choices placed between
  // the finish chunk and [DONE].
  if (include_usage && !r.usage.is_null()) {
    json usage = r.usage;
    // The prompt as the stand-in counts it, unless the reply says otherwise.
    if (!r.usage_set) {
      // Replaces the fixed 12 with a count of this request: a prompt of 20 and 4 pieces report 20,
      // 4 and 24.
      usage["prompt_tokens"] = prompt_tokens(req);
      usage["total_tokens"] = usage["prompt_tokens"].get<int64_t>() + usage["completion_tokens"].get<int64_t>();
    }
    // An answer cut at its budget spent the whole budget, as a real server reports it.
    if (!r.usage_set && r.finish_reason == "length" && req.parsed.contains("max_tokens") &&
        req.parsed["max_tokens"].is_number_integer()) {
      usage["completion_tokens"] = req.parsed["max_tokens"];
      // Builds on the prompt count set just above, so the two steps must keep this order: a prompt
      // of 20 with max_tokens 256 totals 276.
      usage["total_tokens"] = usage["prompt_tokens"].get<int64_t>() + req.parsed["max_tokens"].get<int64_t>();
    }
    if (!es.event({{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", json::array()},
                   {"usage", usage}})) {
      return;
    }
  }
  if (es.raw("data: [DONE]\n\n")) es.finish();
}

void answer_gemini(int fd, const Request& req, const Reply& r, bool stream, bool chunked) {
  // Mode "json" forces one object even on the streaming path, while the failure modes named here
  // stream even on the plain one.
  const bool sse = r.mode != "json" && (stream || r.mode == "error_event" || r.mode == "truncate" || r.mode == "stall");
  if (!sse) {
    json parts = json::array();
    if (!r.reasoning.empty()) parts.push_back({{"text", r.reasoning}, {"thought", true}});
    if (!r.content.empty()) parts.push_back({{"text", r.content}});
    json answer = gemini_event(parts, json(gemini_finish(r.finish_reason)), gemini_usage(r.usage));
    answer["modelVersion"] = "fake-model";
    send_json(fd, 200, answer);
    return;
  }
  EventStream es(fd, chunked);
  if (!es.start()) return;
  if (r.mode == "error_event") {
    if (es.event(error_event(r))) es.finish();
    return;
  }
  if (r.mode == "truncate") {
    send_pieces(es, r, true, req, std::max<size_t>(1, cut(r.content, r.pieces).size() / 2));
    return;
  }
  if (r.mode == "stall") {
    if (send_pieces(es, r, true, req, size_t{1})) wait_for_client_to_go(fd);
    return;
  }
  if (!send_pieces(es, r, true, req, std::nullopt)) return;
  sleep_ms(r.delay_ms);
  // The last event has no parts and carries both the finish reason and the usage. The stream then
  // simply ends, with no [DONE] marker.
  if (es.event(gemini_event(json::array(), json(gemini_finish(r.finish_reason)), gemini_usage(r.usage)))) es.finish();
}

}  // namespace

void set_served_model(const std::string& name) {
  std::lock_guard lock(served_mutex);
  served_model = name;
}

void answer_reply(int fd, const Request& req, const json& reply) {
  const Reply r = read_reply(reply);
  // Assigned even when empty, so a model named by an earlier reply on this thread does not leak
  // into this answer.
  named_model = r.model;
  // Holds back everything, the status line included, and applies to error answers too.
  sleep_ms(r.head_delay_ms);
  // A scripted body is sent as given even with status 200, and any other status without a body
  // gets a standard error object with that status as its code. Mode, pieces and content play no
  // part here.
  if (r.status != 200 || r.body) {
    json body = r.body ? *r.body
                       : json{{"error", {{"message", r.error_message}, {"type", "server_error"}, {"code", r.status}}}};
    // A string is sent raw as plain text rather than quoted as JSON, which lets a script answer
    // with something that does not parse.
    if (body.is_string()) {
      send_whole(fd, r.status, "text/plain; charset=utf-8", body.get<std::string>(), r.headers);
    } else {
      send_whole(fd, r.status, "application/json", core::dump_compact(body), r.headers);
    }
    return;
  }
  // HTTP/1.0 has no chunked transfer coding, so such a client must not be sent it.
  const bool chunked = req.version != "HTTP/1.0";
  const bool gemini_stream = req.target.find(":streamGenerateContent") != std::string::npos;
  // Does not match the streaming target as well, because of the colon and the lower-case g, so at
  // most one of the two finds its own method name.
  const bool gemini_call = req.target.find(":generateContent") != std::string::npos;
  if (gemini_stream || gemini_call) {
    answer_gemini(fd, req, r, gemini_stream, chunked);
  } else {
    answer_openai(fd, req, r, chunked);
  }
}

void answer_from_rules(int fd, const Request& req, RuleSet& rules, SlotContext* context) {
  // Declared outside the block so that it lives until the function returns: the prompt's tokens
  // stay in use for as long as the answer is being written.
  std::optional<SlotContext::Seat> seat;
  if (context) {
    seat.emplace(context->admit(req));
    // A refused prompt returns before the rules are asked, so it picks no reply.
    if (!seat->admitted()) {
      send_json(fd, 400, context->refusal(seat->prompt_tokens()));
      return;
    }
  }
  auto picked = rules.pick(req);
  if (!picked) {
    send_json(fd, 500, {{"error", "no rule"}});
    return;
  }
  // The shared cache ran full while this answer was generated.
  if (seat && seat->overflows() && picked->is_object()) (*picked)["mode"] = "error_mid_stream";
  // An overflow replaces whatever mode the reply had, and so streams even to a client that did not
  // ask. A reply with its own status or body is still sent whole, because answer_reply handles
  // those before it looks at the mode.
  answer_reply(fd, req, *picked);
}

int64_t prompt_tokens(const Request& req) {
  // Counted as a small SentencePiece vocabulary with byte fallback counts: two tokens for a
  // Chinese character, about one for three other characters, and the chat template's few
  // tokens around each message. Deliberately not the server's own estimate, which tests
  // must not be able to agree with by construction.
  int64_t cjk = 0, other = 0, messages = 0;
  for (char32_t c : core::to_u32(message_texts(req.parsed))) (c >= 0x4E00 && c <= 0x9FFF ? cjk : other) += 1;
  if (req.parsed.is_object() && req.parsed.contains("messages") && req.parsed["messages"].is_array()) {
    messages = static_cast<int64_t>(req.parsed["messages"].size());
  }
  // Adding 2 before dividing rounds up: two messages with 4 ideographs and 10 other characters
  // count 8 + 4 + 10 = 22.
  return 2 * cjk + (other + 2) / 3 + 5 * messages;
}

// Both sizes are raised to at least 1, which keeps per_slot from dividing by zero.
SlotContext::SlotContext(int64_t total, int64_t slots, bool unified)
    : total_(std::max<int64_t>(1, total)), slots_(std::max<int64_t>(1, slots)), unified_(unified) {}

// 32768 tokens in 4 slots give 8192 each when split, and 32768 each when unified. It reads
// constants only, so it needs no lock.
int64_t SlotContext::per_slot() const { return unified_ ? total_ : total_ / slots_; }

json SlotContext::props() const {
  return {{"default_generation_settings", {{"n_ctx", per_slot()}}}, {"total_slots", slots_}};
}

json SlotContext::refusal(int64_t prompt) const {
  return {{"error",
           {{"code", 400},
            {"message", "request (" + std::to_string(prompt) + " tokens) exceeds the available context size (" +
                            std::to_string(per_slot()) + " tokens), try increasing it"},
            {"type", "exceed_context_size_error"},
            {"n_prompt_tokens", prompt},
            {"n_ctx", per_slot()}}}};
}

SlotContext::Seat SlotContext::admit(const Request& req) {
  Seat seat;
  seat.prompt_ = prompt_tokens(req);
  // A prompt of exactly the slot's size still fits. The refused seat keeps its count for the
  // refusal's text but has no owner, so its destructor gives nothing back.
  if (seat.prompt_ > per_slot()) return seat;
  seat.owner_ = this;
  std::lock_guard lock(mutex_);
  // Tested before this prompt is added: with 600 of 1000 in use, a prompt of 500 overflows. It is
  // added all the same, so in_use_ may pass total_ until seats are released. Split slots never
  // overflow.
  seat.overflows_ = unified_ && in_use_ + seat.prompt_ > total_;
  in_use_ += seat.prompt_;
  return seat;
}

// Takes the owner away from the source, so that only one of the two seats returns the tokens.
SlotContext::Seat::Seat(Seat&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), prompt_(other.prompt_), overflows_(other.overflows_) {}

// Gives back exactly what admit added. The context must therefore outlive its seats.
SlotContext::Seat::~Seat() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->in_use_ -= prompt_;
}

}  // namespace kb::fake
