#include "settings/traditional.h"

#include <opencc/opencc.h>

#include <memory>
#include <mutex>

#include "core/text.h"

namespace kb::settings {
namespace {

struct Converter {
  std::mutex mutex;  // guards converter
  std::unique_ptr<opencc::SimpleConverter> converter;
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

bool has_cjk(std::string_view text) {
  for (char32_t c : core::to_u32(text))
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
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
    out = c.converter->Convert(std::string(text));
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
