#include "settings/traditional.h"

#include <opencc/opencc.h>
#include <opencc/Config.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/MaxMatchSegmentation.hpp>
#include <opencc/Segmentation.hpp>
#include <opencc/Segments.hpp>

#include <mutex>
#include <vector>

#include "core/text.h"

namespace kb::settings {
namespace {

struct Converter {
  std::mutex mutex;  // serialises conversions (the OpenCC object is read-only once built)
  opencc::ConverterPtr to_trad;  // "s2tw": phrase segmentation, then phrases and characters
  bool ready = false;
};

Converter& shared_converter() {
  static Converter* c = [] {
    auto* conv = new Converter;
    try {
      opencc::Config trad;
      conv->to_trad = trad.NewFromFile("s2tw.json");
      conv->ready = static_cast<bool>(conv->to_trad);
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

// Correct Traditional words that s2tw rewrites, because the character they share with a
// Simplified word stands for two Traditional ones: where the text holds `written` and the
// conversion made `converted` of it at the same place, the written word stays. Each pair
// keeps its length, so the two line up character for character.
struct KeptWord {
  std::u32string_view written;
  std::u32string_view converted;
};
constexpr KeptWord KEPT_WORDS[] = {
    {U"明了", U"明瞭"},      // 說明了 / 證明了: the aspect particle after 說明, 證明, 聲明
    {U"了解", U"瞭解"},      // the standard form of "understand"
    {U"克制", U"剋制"},      // restrain
    {U"濃郁", U"濃鬱"},      // rich (a scent, a taste)
    {U"郁金香", U"鬱金香"},  // tulip
    {U"不准", U"不準"},      // not allowed
    {U"獲准", U"獲準"},      // be granted
    {U"准許", U"準許"},      // permit
    {U"准考證", U"準考證"},  // admission ticket
    {U"里長", U"裡長"},      // borough chief
    {U"鄰里", U"鄰裡"},      // neighbourhood
    {U"村里", U"村裡"},      // villages and boroughs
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

// s2tw's conversion of the text, with the kept words put back. The text is converted piece by
// piece as the phrase dictionary segments it (what s2tw itself does), so that each character
// of a piece whose conversion kept its length is known at its place in the result. A piece
// is a dictionary phrase or a run of characters no phrase covers; a kept word counts only
// where it starts and ends on a word edge: a piece's edge, or any place inside a run. So
// 不准 is kept in 不准進入 and 申請獲准, while 不准确 is a phrase of its own (不準確).
// Caller holds c.mutex.
std::u32string convert_keeping_words(Converter& c, const std::string& text) {
  const opencc::SegmentationPtr segmentation = c.to_trad->GetSegmentation();
  const auto phrases = std::dynamic_pointer_cast<opencc::MaxMatchSegmentation>(segmentation);
  const opencc::SegmentsPtr words = segmentation->Segment(text);
  const opencc::SegmentsPtr converted = c.to_trad->GetConversionChain()->Convert(words);
  const std::u32string in = core::to_u32(text);
  std::u32string out;
  constexpr size_t UNALIGNED = static_cast<size_t>(-1);
  std::vector<size_t> at(in.size() + 1, UNALIGNED);  // at[i]: where input character i stands in out
  std::vector<bool> edge(in.size() + 1, false);      // edge[i]: a word starts or ends before character i
  size_t pos = 0;
  for (size_t w = 0; w < words->Length(); ++w) {
    const std::u32string written = core::to_u32(words->At(w));
    const std::u32string result = core::to_u32(converted->At(w));
    if (pos + written.size() > in.size()) break;
    const bool phrase = !phrases || !phrases->GetDict()->Match(std::string(words->At(w))).IsNull();
    for (size_t k = 0; k < (phrase ? 1 : written.size()); ++k) edge[pos + k] = true;
    if (written.size() == result.size())
      for (size_t k = 0; k < written.size(); ++k) at[pos + k] = out.size() + k;
    out += result;
    pos += written.size();
  }
  edge[pos] = true;
  for (const KeptWord& kept : KEPT_WORDS) {
    for (size_t i = in.find(kept.written); i != std::u32string::npos; i = in.find(kept.written, i + 1)) {
      const size_t n = kept.written.size();
      bool here = edge[i] && edge[i + n] && at[i] != UNALIGNED;
      for (size_t k = 0; k < n && here; ++k) here = at[i + k] == at[i] + k && out[at[i] + k] == kept.converted[k];
      if (here) out.replace(at[i], n, kept.written);
    }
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
    out = core::to_utf8(convert_keeping_words(c, std::string(text)));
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
