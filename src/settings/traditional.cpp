#include "settings/traditional.h"

#include <opencc/opencc.h>
#include <opencc/Config.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Segmentation.hpp>
#include <opencc/Segments.hpp>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace kb::settings {
namespace {

// Which script a single ideograph belongs to, judged by how each direction of conversion
// treats it alone.
enum class Script { Either, Simplified, Traditional };

struct Converter {
  std::mutex mutex;  // guards script (the OpenCC objects are read-only once built)
  opencc::ConverterPtr to_trad;  // "s2tw": phrase segmentation, then phrases and characters
  opencc::ConverterPtr to_simp;  // "t2s": only asked about single characters
  std::unordered_map<char32_t, Script> script;
  bool ready = false;
};

Converter& shared_converter() {
  static Converter* c = [] {
    auto* conv = new Converter;
    try {
      opencc::Config trad, simp;
      conv->to_trad = trad.NewFromFile("s2tw.json");
      conv->to_simp = simp.NewFromFile("t2s.json");
      conv->ready = conv->to_trad && conv->to_simp;
    } catch (...) {
      conv->ready = false;
    }
    return conv;
  }();
  return *c;
}

// Characters that are correct Traditional forms but that the conversion would replace.
const std::pair<const char*, const char*> PROTECTED[] = {
    {"臺", "台"}, {"隻", "只"}, {"幹", "干"}, {"佈", "布"}, {"錶", "表"}, {"遊", "游"},
};

const char32_t BOUNDARIES[] = {U'。', U'、', U'!', U'?', U';', U':', U',', U'(', U')', U'\n', U'\r', U'\t', U' ',
                               U'【', U'】', U'「', U'」', U'『', U'』', U'《', U'》', U'…', U'—'};

bool is_boundary(char32_t c) {
  for (char32_t b : BOUNDARIES)
    if (b == c) return true;
  return false;
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool has_cjk(std::string_view text) {
  for (char32_t c : core::to_u32(text))
    if (is_cjk(c)) return true;
  return false;
}

// A character that converts to Traditional on its own is Simplified; one that converts to
// Simplified on its own is Traditional; any other is written alike in both. Caller holds
// c.mutex.
Script script_of(Converter& c, char32_t ch) {
  if (!is_cjk(ch)) return Script::Either;
  auto it = c.script.find(ch);
  if (it != c.script.end()) return it->second;
  std::string one;
  core::append_utf8(one, ch);
  Script s = Script::Either;
  if (c.to_trad->Convert(one) != one)
    s = Script::Simplified;
  else if (c.to_simp->Convert(one) != one)
    s = Script::Traditional;
  c.script.emplace(ch, s);
  return s;
}

// The script of the nearest character that shows one, on either side of [begin, end);
// Either when none does. At equal distance Simplified wins, as plain conversion would.
class ScriptEvidence {
 public:
  explicit ScriptEvidence(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    const size_t n = scripts_.size();
    left_.assign(n + 1, NONE);
    right_.assign(n + 1, NONE);
    for (size_t i = 0; i < n; ++i) left_[i + 1] = scripts_[i] != Script::Either ? i : left_[i];
    for (size_t i = n; i-- > 0;) right_[i] = scripts_[i] != Script::Either ? i : right_[i + 1];
  }

  bool any_simplified(size_t begin, size_t end) const {
    for (size_t i = begin; i < end; ++i)
      if (scripts_[i] == Script::Simplified) return true;
    return false;
  }

  Script around(size_t begin, size_t end) const {
    const size_t l = left_[begin], r = right_[end];
    if (l == NONE && r == NONE) return Script::Either;
    if (r == NONE) return scripts_[l];
    if (l == NONE) return scripts_[r];
    const size_t dl = begin - l, dr = r - end + 1;
    if (dl != dr) return scripts_[dl < dr ? l : r];
    return scripts_[l] == Script::Simplified || scripts_[r] == Script::Simplified ? Script::Simplified
                                                                                   : Script::Traditional;
  }

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  std::vector<Script> scripts_;
  std::vector<size_t> left_;   // left_[i]: nearest index < i that shows a script
  std::vector<size_t> right_;  // right_[i]: nearest index >= i that shows a script
};

// The text converted word by word as the phrase dictionary segments it. A word holding a
// Simplified character takes the converted form. A word whose characters are all valid
// Traditional forms, and which the phrase dictionary would still change (明了 to 明瞭, 制作
// to 製作), is ambiguous: it keeps its own characters when the nearest character that shows
// a script is Traditional, and is converted otherwise. Caller holds c.mutex.
std::string convert_words(Converter& c, const std::string& text) {
  const opencc::SegmentsPtr words = c.to_trad->GetSegmentation()->Segment(text);
  const opencc::SegmentsPtr converted = c.to_trad->GetConversionChain()->Convert(words);
  const std::u32string chars = core::to_u32(text);
  std::vector<Script> scripts(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) scripts[i] = script_of(c, chars[i]);
  const ScriptEvidence evidence(std::move(scripts));

  std::string out;
  size_t pos = 0;
  for (size_t w = 0; w < words->Length(); ++w) {
    const std::string written = words->At(w);
    const std::string result = converted->At(w);
    const size_t begin = pos;
    pos += core::to_u32(written).size();
    if (written == result || pos > chars.size() || core::to_u32(result).size() != pos - begin ||
        evidence.any_simplified(begin, pos) || evidence.around(begin, pos) != Script::Traditional)
      out += result;
    else
      out += written;
  }
  return out;
}

}  // namespace

bool available() { return shared_converter().ready; }

std::string to_traditional(std::string_view text) {
  if (text.empty() || !has_cjk(text)) return std::string(text);
  Converter& c = shared_converter();
  if (!c.ready) return std::string(text);
  std::string out;
  try {
    std::lock_guard<std::mutex> lock(c.mutex);
    out = convert_words(c, std::string(text));
  } catch (...) {
    return std::string(text);
  }
  for (const auto& [from, to] : PROTECTED) out = core::replace_all(out, from, to);
  return out;
}

json to_traditional_deep(const json& value) {
  if (value.is_string()) return to_traditional(value.get<std::string>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(to_traditional_deep(e));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[to_traditional(it.key())] = to_traditional_deep(it.value());
    return out;
  }
  return value;
}

std::string StreamConverter::feed(std::string_view piece) {
  if (piece.empty()) return "";
  if (!available()) return std::string(piece);
  pending_ += piece;
  const std::u32string chars = core::to_u32(pending_);
  size_t cut = std::u32string::npos;
  for (size_t i = chars.size(); i-- > 0;) {
    if (is_boundary(chars[i])) {
      cut = i + 1;
      break;
    }
  }
  std::string released;
  if (cut == std::u32string::npos) {
    if (chars.size() < MAX_PENDING) return "";
    released = std::move(pending_);
    pending_.clear();
  } else {
    const size_t bytes = core::cp_offset(pending_, cut);
    released = pending_.substr(0, bytes);
    pending_.erase(0, bytes);
  }
  return to_traditional(released);
}

std::string StreamConverter::flush() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest.empty() ? "" : to_traditional(rest);
}

}  // namespace kb::settings
