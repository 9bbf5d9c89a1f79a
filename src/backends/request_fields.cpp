/*
 * Reads loosely typed JSON fields into values of a known form, replacing unusable input with a
 * default instead of reporting it. body_text is the base: body_quant and the text options of
 * _llama_params compare its result with fixed word lists. Numeric options go through whole_number,
 * where 0 also stands for absent or unreadable.
 */
#include "backends/request_fields.h"

#include <cmath>

#include "core/text.h"

namespace kb::backends {

std::string body_text(const json& body, const char* key, bool trimmed) {
  if (!body.is_object() || !body.contains(key)) return "";
  const json& v = body[key];
  std::string text;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
  if (v.is_number() && v.get<double>() == 0) return "";
  if (v.is_string()) text = v.get<std::string>();
  else if (v.is_boolean()) text = "True";
  else text = core::dump_compact(v);
  return trimmed ? core::trim(text) : text;
}

std::string body_quant(const json& body) {
  const std::string q = body_text(body, "quant");
  return q == "4bit" || q == "8bit" || q == "bf16" ? q : "4bit";
}

int64_t whole_number(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bound lies below the int64_t maximum of about 9.22e18, so the cast stays defined; NaN
    // and infinity also give 0.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    const std::string t = core::trim(value.get<std::string>());
    const std::string digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? t.substr(1) : t;
    // Any 18-digit number fits int64_t, so the length limit keeps stoll from throwing on overflow.
    if (!core::is_ascii_digits(digits) || digits.size() > 18) return 0;
    return std::stoll(t);
  }
  return 0;
}

json _llama_params(const json& body) {
  json p = json::object();
  for (const char* key : {"ctx", "ngl", "threads", "batch", "parallel"}) {
    // A text such as "auto" becomes 0 here, and for ngl the word is put back below.
    p[key] = body.contains(key) ? whole_number(body[key]) : 0;
  }
  // The server's own words for its layer count ("auto" is its default) pass as they are.
  if (const std::string ngl = core::ascii_lower(body_text(body, "ngl")); ngl == "auto" || ngl == "all") p["ngl"] = ngl;
  // Read untrimmed, so " on " matches no word and gives "auto"; so does a JSON true, which arrives
  // as "true".
  const std::string fa = core::ascii_lower(body_text(body, "flash_attn", false));
  p["flash_attn"] = fa == "on" || fa == "off" || fa == "auto" ? fa : "auto";
  const std::string kv = core::ascii_lower(body_text(body, "kv_type", false));
  static const char* const kTypes[] = {"f16", "q8_0", "q4_0", "q5_0", "q5_1", "q4_1"};
  std::string kv_ok = "f16";
  for (const char* t : kTypes) {
    if (kv == t) kv_ok = t;
  }
  p["kv_type"] = kv_ok;
  p["jinja"] = body.contains("jinja") && core::truthy(body["jinja"]);
  p["no_mmap"] = body.contains("no_mmap") && core::truthy(body["no_mmap"]);
  if (body.contains("mmproj")) p["mmproj"] = body_text(body, "mmproj");
  if (body.contains("mmproj_offload")) p["mmproj_offload"] = core::truthy(body["mmproj_offload"]);
  return p;
}

}  // namespace kb::backends
