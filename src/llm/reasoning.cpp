/*
 * Narrows one string step by step until only the answer is left. Channel markup is resolved first,
 * then complete tag pairs are removed, and only then are leftover single tags read as cut points.
 * The order matters: a pair still in place would be taken for unpaired tags and cost valid text.
 */
#include "llm/reasoning.h"

#include "core/regex.h"
#include "core/text.h"

namespace kb::llm {

namespace {

using core::Regex;

#define KB_REASONING_WORDS "(?:think|thinking|thought|thoughts|reasoning|reflection|scratchpad|analysis)"

const Regex& pair_re() {
  static const Regex re("<\\|?/?" KB_REASONING_WORDS "\\|?>.*?<\\|?/" KB_REASONING_WORDS "\\|?>",
                        Regex::kIgnoreCase | Regex::kDotAll);
  return re;
}
const Regex& close_re() {
  static const Regex re("<\\|?/" KB_REASONING_WORDS "\\|?>", Regex::kIgnoreCase);
  return re;
}
const Regex& open_re() {
  static const Regex re("<\\|?" KB_REASONING_WORDS "\\|?>", Regex::kIgnoreCase);
  return re;
}
const Regex& channel_header_re() {
  static const Regex re("<\\|channel\\|>\\w+<\\|message\\|>");
  return re;
}
const Regex& final_channel_re() {
  static const Regex re("<\\|channel\\|>final<\\|message\\|>(.*?)(?:<\\|end\\|>|<\\|start\\|>|$)", Regex::kDotAll);
  return re;
}
const Regex& preamble_re() {
  static const Regex re(
      "^\\s*#*\\s*(?:\\*\\*)?\\s*"
      "(?:thinking\\s+process|thought\\s+process|chain\\s+of\\s+thought|let'?s\\s+think|reasoning|analysis"
      "|思考(?:過程|流程)?|推理(?:過程)?|分析(?:過程|步驟)?)"
      "\\s*(?:\\*\\*)?\\s*[:：]",
      Regex::kIgnoreCase);
  return re;
}

#undef KB_REASONING_WORDS

}  // namespace

std::string strip_reasoning(std::string_view text) {
  if (text.empty()) return "";
  std::string s = core::trim(text);

  if (channel_header_re().test(s)) {
    auto m = final_channel_re().search(s);
    // Channels without a final one hold no answer, so nothing is returned.
    if (!m) return "";
    s = core::trim(m->str(1));
    if (s.empty()) return "";
  }

  s = core::trim(pair_re().replace(s, ""));

  // A closing tag without its opener ends reasoning that began before the text: "plan</think>42"
  // gives "42".
  const auto closes = close_re().find_all(s);
  if (!closes.empty()) s = core::trim(std::string_view(s).substr(closes.back().end()));

  // An opening tag never closed runs to the end: "42 <think>hm" gives "42".
  if (auto open = open_re().search(s)) s = core::trim(std::string_view(s).substr(0, open->start()));

  // Nothing marks where such reasoning ends, so the whole text is dropped.
  if (preamble_re().match(s)) return "";
  return s;
}

}  // namespace kb::llm
