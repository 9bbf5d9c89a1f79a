#include "settings/traditional.h"

#include <opencc/opencc.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace kb::settings {
namespace {

struct Converter {
  std::mutex mutex;  // guards converter and single
  std::unique_ptr<opencc::SimpleConverter> converter;
  // Whether a character on its own converts to another form, by character.
  std::unordered_map<char32_t, bool> single;
  bool ready = false;
};

Converter& shared_converter() {
  static Converter* c = [] {
    auto* conv = new Converter;
    try {
      conv->converter = std::make_unique<opencc::SimpleConverter>("s2tw.json");
      conv->ready = true;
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

// Whether the character alone converts to another form. Caller holds c.mutex.
bool converts_alone(Converter& c, char32_t ch) {
  auto it = c.single.find(ch);
  if (it != c.single.end()) return it->second;
  std::string one;
  core::append_utf8(one, ch);
  const bool differs = c.converter->Convert(one) != one;
  c.single.emplace(ch, differs);
  return differs;
}

// One run of ideographs. A run in which no character converts on its own is correct
// as written and stays untouched: converting it whole would apply the converter's phrase
// choices to text that was already Traditional (說明了 would become 說明瞭). A run that
// does hold such a character is converted as a phrase, so one-to-many choices follow the
// context, but only the positions whose character converts alone take the result.
std::string convert_run(Converter& c, const std::u32string& run) {
  std::vector<bool> differs(run.size());
  bool any = false;
  for (size_t i = 0; i < run.size(); ++i) any |= (differs[i] = converts_alone(c, run[i]));
  const std::string written = core::to_utf8(run);
  if (!any) return written;
  const std::u32string converted = core::to_u32(c.converter->Convert(written));
  if (converted.size() != run.size()) return core::to_utf8(converted);
  std::u32string out = run;
  for (size_t i = 0; i < run.size(); ++i)
    if (differs[i]) out[i] = converted[i];
  return core::to_utf8(out);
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
    const std::u32string chars = core::to_u32(text);
    std::u32string run;
    for (char32_t ch : chars) {
      if (is_cjk(ch)) {
        run += ch;
        continue;
      }
      if (!run.empty()) out += convert_run(c, run);
      run.clear();
      core::append_utf8(out, ch);
    }
    if (!run.empty()) out += convert_run(c, run);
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
