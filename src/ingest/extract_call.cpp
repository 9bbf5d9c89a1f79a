/*
 * Turns a model reply into a JSON object and decides whether a second call is worth making. The
 * retry rule makes the first call, cuts the object out with the caller's function or the default
 * cut-out, and calls again only when that object is missing or was cut at the budget.
 */
#include "ingest/extract_call.h"

#include "core/console.h"
#include "core/text.h"

namespace kb::ingest {

std::optional<json> extract_json(std::string_view reply) {
  std::string text = core::trim(reply);
  if (text.starts_with("```")) {
    size_t i = 3;
    if (text.compare(i, 4, "json") == 0) i += 4;
    text = core::trim(std::string_view(text).substr(i));
    if (text.ends_with("```")) text = core::trim_right(std::string_view(text).substr(0, text.size() - 3));
  }
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  // The last test covers braces in the wrong order: "} {" gives first 2 and last 0, which would
  // make the span's length wrap around.
  if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
  auto parsed = core::try_parse_json(std::string_view(text).substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<json> call_with_retry(const CallFn& call, const std::string& system, const std::string& user,
                                    int64_t max_tokens, const std::optional<std::string>& effort, const CutFn& cut,
                                    RetryTake take) {
  const CutFn& cut_out = cut;
  const LlmReply first = call(system, user, max_tokens, effort);
  std::optional<json> obj = cut_out ? cut_out(first.text) : extract_json(first.text);
  // A reply with no finish reason compares unequal to "length", so its object counts as complete.
  if (obj && first.finish_reason != "length") return obj;
  if (first.context_full) {
    if (obj) return obj;
    throw CallRefused("the answer was cut because the model's context is full", true);
  }

  const LlmReply again = call(system, user, max_tokens * 2, std::string("low"));
  std::optional<json> retry = cut_out ? cut_out(again.text) : extract_json(again.text);
  // With kNonEmptyObject, a retry that yields {} leaves the first object in place, even one from a
  // cut reply.
  if (retry && retry->is_object() && (take == RetryTake::kAnyObject || !retry->empty())) return retry;
  return obj;
}

void console_log(const std::string& line) { core::say(line); }

LogSink log_or_console(const LogSink& sink) { return sink ? sink : LogSink(console_log); }

}  // namespace kb::ingest
