/*
 * Holds the web search policy as JSON, judges query texts against it and appends audit records;
 * nothing here sends a query. Loading lays the policy file over the built-in defaults, and the
 * policy_* readers turn raw values into switches and limits, so a value of the wrong type is
 * settled at reading, not at loading. The two query checks are independent: one compares a query
 * with the user's own words, the other applies the length cap, blocklist and patterns, and neither
 * calls the other. Saves and audit appends each have their own mutex; loads take none.
 */
#include "chat/web_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/clock.h"
#include "core/console.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::chat::web_policy {

namespace {

// Used both as the defaults written into a policy and as the fallbacks for unusable values, so the
// two cannot drift apart.
constexpr int64_t kDefaultMaxQueryChars = 200;
constexpr int64_t kDefaultMaxResults = 5;

std::mutex save_mutex;   // guards the read-modify-write of save
std::mutex audit_mutex;  // guards appends to the audit files

const char* const EMPTY_QUERY = "查詢字串是空的。";

fs::path policy_file() { return settings::current()->config_dir / WEB_POLICY_FILE; }

// A missing file and a broken one both give the defaults; the flag tells save_to which it was.
struct ReadPolicy {
  json policy;
  bool broken = false;  // the file exists but could not be read or parsed
};

// The reason a policy file's text is not a policy. A parser's own message quotes the text
// it stopped at, which may be the service key, so the reason names only the place.
std::string parse_failure(const std::string& text, const json::parse_error& e) {
  const size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Does not throw for bad content: a file that cannot be read, parsed or taken as an object yields
// the defaults, with search off, and broken set.
ReadPolicy read_policy(const fs::path& file) {
  ReadPolicy out{default_policy(), false};
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  std::string reason;
  try {
    const std::string text = core::read_file(file);
    json data;
    try {
      data = core::parse_json(text);
    } catch (const json::parse_error& e) {
      throw std::runtime_error(parse_failure(text, e));
    } catch (const json::exception&) {
      throw std::runtime_error("invalid JSON");
    }
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    // Walks the default keys, not the file's, so unknown keys are dropped and a null keeps the
    // default. Types are not checked here.
    for (auto& [key, value] : out.policy.items()) {
      auto it = data.find(key);
      if (it != data.end() && !it->is_null()) value = *it;
    }
    return out;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  core::say("  [web_policy] 讀取 " + file.filename().string() + " 失敗,維持關閉:" + reason);
  return ReadPolicy{default_policy(), true};
}

bool equals_number(const json& value, double n) {
  return value.is_number() && !value.is_boolean() && value.get<double>() == n;
}

bool is_one_of(const json& value, std::initializer_list<const char*> texts) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return std::any_of(texts.begin(), texts.end(), [&](const char* t) { return s == t; });
}

// Returns a reference into the policy, or to a shared null when the key is absent, so readers
// treat missing and null alike. The policy must outlive the reference.
const json& field(const json& policy, const char* key) {
  static const json none;
  if (!policy.is_object()) return none;
  auto it = policy.find(key);
  return it != policy.end() ? *it : none;
}

// Accepts positive whole numbers only: 5 and 5.0 give 5, while 0, -3, 5.5 and "5" give the
// fallback.
int64_t count_or(const json& value, int64_t fallback) {
  if (value.is_number_integer()) {
    const int64_t n = value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                                                 : value.get<int64_t>();
    return n > 0 ? n : fallback;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The 9.0e18 bound stays below the int64_t maximum, about 9.22e18, which keeps the cast
    // defined.
    if (std::isfinite(d) && d >= 1 && d == std::floor(d) && d < 9.0e18) return static_cast<int64_t>(d);
  }
  return fallback;
}

// The texts of a list; nothing when the value is not a list of texts.
std::optional<std::vector<std::string>> text_list(const json& value) {
  // One item that is not a text rejects the whole list. The absent result differs from an empty
  // list: check_query refuses on the first and finds no rule in the second.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_separator(char32_t cp) {
  static const std::u32string SEPARATORS = U"-_—–·、,.。/\\()（）[]「」『』\"'";
  return core::is_white_space(cp) || SEPARATORS.find(cp) != std::u32string::npos;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_cjk(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

// The ASCII words of a text: a letter or digit followed by letters, digits, ".", "_" or "-".
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (is_ascii_alnum(text[j]) || text[j] == '.' || text[j] == '_' || text[j] == '-')) ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The units of the query's CJK runs: overlapping pairs, a one-character run on its own.
std::vector<std::string> cjk_units(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string cps = core::to_u32(text);
  size_t i = 0;
  while (i < cps.size()) {
    if (!is_cjk(cps[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < cps.size() && is_cjk(cps[j])) ++j;
    if (j - i == 1) {
      out.push_back(core::to_utf8(cps.substr(i, 1)));
    } else {
      // Pairs overlap so that each neighbouring couple is tested: 天氣預報 gives 天氣, 氣預 and 預報.
      for (size_t k = i; k + 1 < j; ++k) out.push_back(core::to_utf8(cps.substr(k, 2)));
    }
    i = j;
  }
  return out;
}

QueryCheck refused(std::vector<std::string> rules, std::string message) {
  return QueryCheck{false, std::move(rules), std::move(message)};
}

}  // namespace

// The keys here are the full set of settings: loading and saving iterate over them, so a new
// setting must be added here or it is ignored in both.
json default_policy() {
  return json{{"enabled", false},
              {"backend", "stub"},
              {"endpoint", ""},
              {"api_key", ""},
              {"require_confirm", true},
              {"blocklist", json::array()},
              {"block_patterns", json::array()},
              {"max_query_chars", kDefaultMaxQueryChars},
              {"audit", true},
              {"max_results", kDefaultMaxResults}};
}

json load() { return load_from(policy_file()); }

json load_from(const fs::path& file) { return read_policy(file).policy; }

json save(const json& updates) { return save_to(policy_file(), updates); }

json save_to(const fs::path& file, const json& updates) {
  // Held from the read to the write; otherwise two saves could start from the same old policy and
  // the later would undo the earlier one's change.
  std::lock_guard lock(save_mutex);
  ReadPolicy current = read_policy(file);
  if (updates.is_object()) {
    for (auto& [key, value] : current.policy.items()) {
      auto it = updates.find(key);
      if (it != updates.end() && !it->is_null()) value = *it;
    }
  }
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // Must come before the write below, which replaces the unreadable text with defaults plus the
  // updates.
  if (current.broken) {
    // What an administrator wrote stays readable beside the new file.
    fs::path kept = file;
    kept += ".unreadable";
    core::copy_keeping_times(file, kept);
  }
  core::atomic_write(file, core::dump_pretty(current.policy, 2), /*owner_only=*/true);
  return redacted(current.policy);
}

// Replaces the key with a boolean telling whether one is set. Do not feed the result back to save:
// that boolean is not null and would overwrite the stored key.
json redacted(const json& policy) {
  json out = policy.is_object() ? policy : json::object();
  out["api_key"] = core::truthy(field(policy, "api_key"));
  return out;
}

bool is_enabled_value(const json& value) {
  return (value.is_boolean() && value.get<bool>()) || equals_number(value, 1) ||
         is_one_of(value, {"1", "true", "True"});
}

bool is_disabled_value(const json& value) {
  return (value.is_boolean() && !value.get<bool>()) || equals_number(value, 0) ||
         is_one_of(value, {"0", "false", "False"});
}

// Unrecognised values fall to the cautious side: "yes" leaves search off here, while "no" leaves
// confirmation and auditing on below.
bool policy_enabled(const json& policy) { return is_enabled_value(field(policy, "enabled")); }
bool policy_require_confirm(const json& policy) { return !is_disabled_value(field(policy, "require_confirm")); }
bool policy_audit(const json& policy) { return !is_disabled_value(field(policy, "audit")); }
int64_t policy_max_query_chars(const json& policy) {
  return count_or(field(policy, "max_query_chars"), kDefaultMaxQueryChars);
}
int64_t policy_max_results(const json& policy) { return count_or(field(policy, "max_results"), kDefaultMaxResults); }

// Unset, blank and "1" mean on; any other text, including "true", means off.
bool preview_from(const char* value) {
  const std::string v = value ? core::trim(value) : "";
  return v.empty() || v == "1";
}

bool websearch_preview() {
  // Read once per process, so a later change of the variable has no effect until a restart.
  static const bool preview = preview_from(std::getenv("KB_WEBSEARCH_PREVIEW"));
  return preview;
}

// Drops separators and case, so "Web-Search" and "web search" both become "websearch".
std::string normalize_for_compare(std::string_view text) {
  std::u32string kept;
  for (char32_t cp : core::to_u32(text))
    if (!is_separator(cp)) kept.push_back(cp);
  return core::lower(core::to_utf8(kept));
}

// Lists the query's words and CJK pairs that the user's text lacks. With 今天天氣 typed, the query
// 天氣預報 is refused for 氣預 and 預報.
SourceCheck check_query_source(std::string_view query, std::string_view user_text) {
  const std::string q = core::trim(query);
  if (q.empty()) return SourceCheck{false, {}, EMPTY_QUERY};
  const std::string own = normalize_for_compare(user_text);
  if (own.empty()) return SourceCheck{false, {}, "找不到使用者的原始提問,無法確認查詢來源。"};

  std::vector<std::string> foreign;
  auto add = [&](const std::string& word) {
    if (std::find(foreign.begin(), foreign.end(), word) == foreign.end()) foreign.push_back(word);
  };
  for (const auto& word : ascii_words(q)) {
    if (word.size() < 2) continue;
    if (!core::contains(own, normalize_for_compare(word))) add(word);
  }
  for (const auto& unit : cjk_units(q)) {
    // The unit needs no normalising: CJK characters have no case and none is a separator.
    if (!core::contains(own, unit)) add(unit);
  }
  if (foreign.empty()) return SourceCheck{true, {}, ""};

  // Only the message is cut to eight; the result carries the full list.
  std::vector<std::string> shown(foreign.begin(), foreign.begin() + std::min<size_t>(foreign.size(), 8));
  std::string message = "這個查詢裡有你沒有提到的字,已擋下沒有送出。\n不是你說的:" + core::join(shown, "、");
  if (foreign.size() > 8) message += "…";
  message += "\n上網搜尋只能用你自己輸入的關鍵字 —— 助手不可以拿知識庫裡的內容去搜。要查這些,請自己把關鍵字打出來。";
  return SourceCheck{false, std::move(foreign), std::move(message)};
}

QueryCheck check_query(std::string_view query) { return check_query(query, load()); }

QueryCheck check_query(std::string_view query, const json& policy) {
  const std::string q = core::trim(query);
  if (q.empty()) return refused({}, EMPTY_QUERY);
  const int64_t cap = policy_max_query_chars(policy);
  const size_t length = core::cp_length(q);
  // Measured in characters, not bytes, after trimming: with a cap of 200, 200 pass and 201 are
  // refused before any rule is tried.
  if (length > static_cast<uint64_t>(cap)) {
    return refused({"max_query_chars"}, "查詢字串 " + std::to_string(length) + " 字,超過上限 " + std::to_string(cap) +
                                            " 字。上網查詢請用關鍵字,不要把整段內容貼過去 —— 整段內容最容易夾帶不該外流的細節。");
  }

  std::vector<std::string> rules;
  const std::string lowered = core::lower(q);
  if (auto terms = text_list(field(policy, "blocklist"))) {
    for (const auto& term : *terms) {
      const std::string t = core::trim(term);
      // A blank term is skipped because an empty string is contained in every query and would
      // block them all.
      if (!t.empty() && core::contains(lowered, core::lower(t))) rules.push_back("blocklist:" + t);
    }
  } else {
    // A malformed list counts as a hit, so the query is refused instead of passing without the
    // check.
    rules.push_back("policy:blocklist");
  }
  if (auto patterns = text_list(field(policy, "block_patterns"))) {
    for (const auto& pattern : *patterns) {
      std::optional<core::Regex> re;
      try {
        re.emplace(pattern, core::Regex::kIgnoreCase);
      } catch (const std::invalid_argument&) {
        continue;
      }
      if (re->test(q)) rules.push_back("pattern:" + pattern);
    }
  } else {
    rules.push_back("policy:block_patterns");
  }
  if (rules.empty()) return QueryCheck{true, {}, ""};
  std::string message = "這個查詢命中了敏感詞規則,已擋下沒有送出。\n命中的規則:" + core::join(rules, ", ") +
                        "\n如果確定要查,請自己改寫成不含內部代號的說法再送一次。";
  return refused(std::move(rules), std::move(message));
}

void audit(const fs::path& base_dir, const std::string& event, const std::string& user, const std::string& query,
           const json& detail) {
  // A failed audit is printed and swallowed, so the caller carries on.
  try {
    const json policy = load();
    if (!policy_audit(policy)) return;
    json record = {{"time", core::now_iso()},
                   {"event", event},
                   {"user", user.empty() ? std::string("?") : user},
                   {"query", query},
                   {"backend", field(policy, "backend")}};
    if (detail.is_object()) {
      // Merged last: a detail key such as "backend" replaces the field set above.
      for (auto& [key, value] : detail.items()) record[key] = value;
    }
    const std::string line = core::dump_compact(record) + "\n";
    std::lock_guard lock(audit_mutex);
    core::append_text(base_dir / WEB_AUDIT_FILE, line);
  } catch (const std::exception& e) {
    core::say("  [web_policy] 稽核寫入失敗(" + event + "):" + e.what());
  } catch (...) {
    core::say("  [web_policy] 稽核寫入失敗(" + event + "):unknown error");
  }
}

}  // namespace kb::chat::web_policy
