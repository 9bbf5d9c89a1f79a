/*
 * Carries OpenAI-form conversations over Gemini's native protocol. On the way out, system texts
 * are separated from the turns, and the body and URL are built from the parts; on the way back,
 * one extractor reads the text of a whole answer and of each stream event, leaving thought parts
 * out. The whole call also strips reasoning from the joined text, while the streaming call hands
 * pieces on as they come and tallies them. Nothing is kept between calls.
 */
#include "llm/gemini.h"

#include "core/text.h"
#include "llm/stream_stats.h"
#include "llm/transport.h"

namespace kb::llm {

namespace {

using detail::now;

std::string without_trailing_slashes(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The key travels in Gemini's own header, not as a bearer token. Without a key the header is still
// sent, with an empty value.
detail::Headers gemini_headers(const std::optional<std::string>& key) {
  return {{"Content-Type", "application/json"}, {"x-goog-api-key", key.value_or("")}};
}

std::optional<int64_t> count_of(const json& obj, const char* key) {
  // The callers pass usageMetadata without checking its type, so anything but an object must end
  // here as "no count".
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return core::whole_number(*it);
}

// The first candidate's finishReason, or "".
std::string finish_of(const json& event) {
  auto c = event.find("candidates");
  if (c == event.end() || !c->is_array() || c->empty() || !(*c)[0].is_object()) return "";
  return core::get_string((*c)[0], "finishReason");
}

// The event carries a thought part (reasoning).
bool thinks(const json& event) {
  auto c = event.find("candidates");
  if (c == event.end() || !c->is_array()) return false;
  for (const json& cand : *c) {
    if (!cand.is_object() || !cand.contains("content") || !cand["content"].is_object()) continue;
    // value() returns a copy, which this reference keeps alive for the loop below.
    const json& parts = cand["content"].value("parts", json::array());
    if (!parts.is_array()) continue;
    for (const json& part : parts) {
      if (part.is_object() && part.value("thought", false) == true) return true;
    }
  }
  return false;
}

}  // namespace

// Reduces a model name to what fits in the URL path. The action after a colon is dropped because
// _gemini_url appends its own: " models/abc:generateContent" gives "abc". A name with nothing left
// gives the default model.
std::string _gemini_model(std::string_view model) {
  std::string m = core::trim(model);
  if (m.rfind("models/", 0) == 0) m = m.substr(7);
  if (m.rfind("tunedModels/", 0) == 0) m = m.substr(12);
  const size_t colon = m.find(':');
  if (colon != std::string::npos) m.resize(colon);
  m = core::trim(m);
  return m.empty() ? GEMINI_DEFAULT_MODEL : m;
}

std::string _gemini_url(std::string_view root, std::string_view model, bool stream) {
  std::string url = without_trailing_slashes(root) + "/models/" + _gemini_model(model);
  // alt=sse makes the server send events as "data:" lines, the form the line callback of
  // _gemini_stream reads.
  return url + (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

// Returns the system text and the turns separately, since Gemini takes the system prompt outside
// the contents. System messages are gathered from any position and joined by a blank line; entries
// that are not objects are dropped.
std::pair<std::string, json> _gemini_messages(const json& messages) {
  std::vector<std::string> system_texts;
  json contents = json::array();
  if (!messages.is_array()) return {"", contents};
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
    std::string text;
    if (auto it = m.find("content"); it != m.end() && !it->is_null()) {
      // Structured content is passed on as its JSON text. Null or missing content leaves the text
      // empty, but a non-system turn is still sent.
      text = it->is_string() ? it->get<std::string>() : core::dump_compact(*it);
    }
    if (role == "system") {
      if (!text.empty()) system_texts.push_back(text);
      continue;
    }
    // Gemini calls the assistant "model"; every other role, a missing one included, becomes
    // "user". json::array is spelled out because a braced list alone could be read as an object.
    contents.push_back({{"role", role == "assistant" ? "model" : "user"}, {"parts", json::array({{{"text", text}}})}});
  }
  return {core::join(system_texts, "\n\n"), contents};
}

json _gemini_body(const std::string& system, const json& contents, int64_t max_tokens,
                  std::optional<double> temperature) {
  json body = json::object();
  body["contents"] = contents;
  if (!system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
  json config = json::object();
  // Zero tokens or no temperature leaves the field out, so the server's default applies; with
  // neither, generationConfig is omitted altogether.
  if (max_tokens != 0) config["maxOutputTokens"] = max_tokens;
  if (temperature) config["temperature"] = *temperature;
  if (!config.empty()) body["generationConfig"] = config;
  return body;
}

// Joins the text parts of all candidates in order and skips whatever has an unexpected shape.
// Parts "hm" (marked as thought), "Hel" and "lo" give "Hello".
std::string _gemini_text(const json& answer) {
  std::string out;
  if (!answer.is_object()) return out;
  auto candidates = answer.find("candidates");
  if (candidates == answer.end() || !candidates->is_array()) return out;
  for (const json& cand : *candidates) {
    if (!cand.is_object()) continue;
    auto content = cand.find("content");
    if (content == cand.end() || !content->is_object()) continue;
    auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array()) continue;
    for (const json& part : *parts) {
      if (!part.is_object()) continue;
      if (auto th = part.find("thought"); th != part.end() && th->is_boolean() && th->get<bool>()) continue;
      if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get<std::string>();
    }
  }
  return out;
}

CallResult _gemini_call(const std::string& system, const std::string& user, int64_t max_tokens,
                        std::optional<double> temperature, const std::string& root,
                        const std::optional<std::string>& key, const std::optional<std::string>& model) {
  const json contents = json::array({{{"role", "user"}, {"parts", json::array({{{"text", user}}})}}});
  const json body = _gemini_body(system, contents, max_tokens, temperature);
  const double t0 = now();
  const std::string raw =
      detail::post_whole(_gemini_url(root, model.value_or(""), false), gemini_headers(key), body);
  // The bytes are made valid UTF-8 before parsing. In the error below this is done after the cut,
  // since cutting at a byte limit can split a character.
  auto answer = core::try_parse_json(core::to_valid_utf8(raw));
  if (!answer) {
    throw LlmError(LlmError::Kind::kBadAnswer, "the Gemini answer is not JSON", 0, "",
                   core::to_valid_utf8(raw.substr(0, LlmError::kBodyExcerptBytes)));
  }
  CallResult result;
  result.meta.elapsed = now() - t0;
  if (answer->is_object()) {
    if (auto u = answer->find("usageMetadata"); u != answer->end()) {
      result.meta.completion_tokens = count_of(*u, "candidatesTokenCount");
      result.meta.prompt_tokens = count_of(*u, "promptTokenCount");
    }
    std::string reason;
    if (auto c = answer->find("candidates"); c != answer->end() && c->is_array() && !c->empty() &&
                                            (*c)[0].is_object()) {
      reason = core::get_string((*c)[0], "finishReason");
    }
    // Maps to the OpenAI words: "MAX_TOKENS" becomes "length" and "STOP" becomes "stop". A missing
    // reason gives an empty string, not an absent value.
    result.meta.finish_reason = reason == "MAX_TOKENS" ? std::string("length") : core::ascii_lower(reason);
  } else {
    result.meta.finish_reason = "";
  }
  result.content = strip_reasoning(_gemini_text(*answer));
  return result;
}

bool _gemini_stream(const json& messages, const PieceSink& on_piece, int64_t max_tokens,
                    std::optional<double> temperature, const std::string& root,
                    const std::optional<std::string>& key, const std::optional<std::string>& model, json* stats,
                    std::string* answered_model) {
  auto [system, contents] = _gemini_messages(messages);
  const json body = _gemini_body(system, contents, max_tokens, temperature);
  detail::StreamTally tally;
  bool stopped = false;
  std::optional<std::string> last_error;
  bool error_unfinished = false;  // an error came and no finish reason after it
  try {
    detail::post_lines(_gemini_url(root, model.value_or(""), true), gemini_headers(key), body,
                       [&](const std::string& line) {
                         // In this callback true means go on with the next line. Blank separators,
                         // other SSE fields and data that does not parse to an object are passed
                         // over without ending the stream.
                         if (line.rfind("data:", 0) != 0) return true;
                         const std::string data = core::trim(std::string_view(line).substr(5));
                         if (data.empty() || data == "[DONE]") return true;
                         auto event = core::try_parse_json(data);
                         if (!event || !event->is_object()) return true;
                         if (answered_model) {
                           if (std::string m = core::get_string(*event, "modelVersion"); !m.empty()) *answered_model = m;
                         }
                         if (event->contains("error") && (*event)["error"].is_object()) {
                           const std::string message = core::get_string((*event)["error"], "message");
                           // A later error replaces an earlier one. An error without a message is
                           // kept as its JSON, so last_error still has something to show.
                           last_error = message.empty() ? core::dump_compact((*event)["error"]) : message;
                           error_unfinished = true;
                         }
                         // Comes after the error check, so an event with both an error and a
                         // finish reason counts as finished.
                         if (!finish_of(*event).empty()) error_unfinished = false;
                         // Tallied before the empty-text return, because an event holding only
                         // thoughts has no text and would otherwise go uncounted.
                         if (thinks(*event)) tally.think_piece();
                         const std::string text = _gemini_text(*event);
                         if (text.empty()) return true;
                         // Counted before the sink runs, so the piece at which the sink stops is
                         // part of the statistics.
                         tally.out_piece();
                         if (!on_piece(text)) stopped = true;
                         return !stopped;
                       });
    // A stream of nothing but error events is a failure, not an empty answer, and so is one
    // that an error cut off.
    if (!stopped && last_error && (error_unfinished || tally.out_pieces() == 0)) {
      // An error after three pieces with no finish reason throws; the same error followed by
      // "STOP" does not, as pieces came. A stream the sink stopped never throws here, whatever
      // errors it carried.
      throw LlmError(LlmError::Kind::kBadAnswer, *last_error, 0, "", "",
                     core::cp_prefix(*last_error, LlmError::kServerMessageChars));
    }
  } catch (...) {
    // Also reached by the throw just above, so the statistics are written once on either way out.
    tally.write(stats);
    throw;
  }
  tally.write(stats);
  return !stopped;
}

}  // namespace kb::llm
