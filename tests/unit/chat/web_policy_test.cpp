// The web-search policy in process: the comparison form of a text, the own-words check,
// the content check, the fail-safe readings of stored values and the preview switch, and
// the policy file and audit file in a temporary configuration folder and workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat/web_policy.h"
#include "core/text.h"
#include "kb_workspace.h"

namespace kb::chat::web_policy {
namespace {

using test::KbWorkspace;

// Shared by the source check and the content check, which must refuse a blank query with the same
// text.
const std::string EMPTY_QUERY = "查詢字串是空的。";

TEST(WebPolicyNormalize, RemovesBlanksAndSeparatorsAndLowerCases) {
  // Separators are removed rather than replaced by a blank, so "ZT-450" and "zt 450" both become
  // "zt450" and compare as equal. A text made only of separators becomes empty, which the source
  // check has to treat as no text at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ZT-450", "zt450"},
      {"zt 450", "zt450"},
      {"A_b.c/d\\e", "abcde"},
      {"「機房」（規範）『甲』(乙)[丙]", "機房規範甲乙丙"},
      {"a—b–c·d、e,f。g", "abcdefg"},
      {"\"quoted\" 'single'", "quotedsingle"},
      {"tab\tnew\nline\u3000wide", "tabnewlinewide"},
      {"Café STRASSE", "caféstrasse"},
      {"，！", "，！"},  // full-width comma and exclamation are not separators
      {" - _ ", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_for_compare(text), expected) << text;
}

TEST(WebPolicySource, AllowsOnlyTheUsersOwnWords) {
  struct Case {
    std::string name, query, user_text;
    bool allowed;
    std::vector<std::string> foreign;
  };
  // The query is cut into ASCII words and, for each CJK run, overlapping pairs of characters.
  // "機房消防規定" gives 機房, 房消, 消防, 防規 and 規定; the user's "機房巡檢規定" contains the first and the last, so
  // the middle three are foreign. The order of the foreign units is part of the result: ASCII
  // words first, then CJK units, without repeats.
  const std::vector<Case> cases = {
      {"code typed with a blank, queried with a hyphen", "ZT-450 price", "what is the price of zt 450?", true, {}},
      {"ASCII word the user never typed", "ZT450 datasheet", "ZT450 的價格", false, {"datasheet"}},
      {"one-character ASCII words are ignored", "x 價格", "價格", true, {}},
      {"a dotted version is one word", "v2.1.3 release", "release of v2.1.3", true, {}},
      {"CJK pairs the user never typed", "機房消防規定", "機房巡檢規定", false, {"房消", "消防", "防規"}},
      {"CJK compared with the user's blanks removed", "機房巡檢", "機房 巡檢", true, {}},
      {"a one-character run is its own unit", "價", "查價格", true, {}},
      {"a foreign one-character run", "貴 價格", "價格", false, {"貴"}},
      {"each foreign unit once", "消防消防", "查詢 ok", false, {"消防", "防消"}},
      {"ASCII words before CJK units, each once", "消防 alpha alpha", "查詢", false, {"alpha", "消防"}},
      {"case of the user's text is ignored", "Quarterly REPORT", "quarterly report please", true, {}},
  };
  for (const auto& c : cases) {
    const SourceCheck r = check_query_source(c.query, c.user_text);
    EXPECT_EQ(r.allowed, c.allowed) << c.name;
    EXPECT_EQ(r.foreign, c.foreign) << c.name;
    EXPECT_EQ(r.message.empty(), c.allowed) << c.name;
  }
}

TEST(WebPolicySource, RefusalTexts) {
  EXPECT_EQ(check_query_source("  \t", "hello").message, EMPTY_QUERY);
  // The user's text is not empty as typed but has nothing left once blanks and separators are
  // gone. It gets its own message, because no word of the query could be compared with it.
  const SourceCheck no_user = check_query_source("hello", " -- 、 ");
  EXPECT_FALSE(no_user.allowed);
  EXPECT_EQ(no_user.message, "找不到使用者的原始提問,無法確認查詢來源。");

  // The pair 房消 spans the known and the new word, so it is listed as foreign too, ahead of 消防.
  const SourceCheck one = check_query_source("機房消防", "機房");
  EXPECT_EQ(one.message,
            "這個查詢裡有你沒有提到的字,已擋下沒有送出。\n不是你說的:房消、消防\n"
            "上網搜尋只能用你自己輸入的關鍵字 —— 助手不可以拿知識庫裡的內容去搜。要查這些,請自己把關鍵字打出來。");

  // More than eight: the message names the first eight and an ellipsis, the result all.
  const SourceCheck many = check_query_source("aa bb cc dd ee ff gg hh ii", "hello");
  ASSERT_EQ(many.foreign.size(), 9u);
  EXPECT_NE(many.message.find("不是你說的:aa、bb、cc、dd、ee、ff、gg、hh…\n"), std::string::npos) << many.message;
  EXPECT_EQ(many.message.find("ii"), std::string::npos);
  // Exactly eight is the edge: all are named and the line ends directly after the last one,
  // without an ellipsis.
  const SourceCheck eight = check_query_source("aa bb cc dd ee ff gg hh", "hello");
  EXPECT_NE(eight.message.find("gg、hh\n"), std::string::npos) << eight.message;
}

// Lays the changes over the defaults without the filtering that load does, so values of a wrong
// type and nulls reach the functions under test just as given.
json policy_with(const json& changes) {
  json p = default_policy();
  for (auto& [k, v] : changes.items()) p[k] = v;
  return p;
}

TEST(WebPolicyQuery, LengthTermsAndPatterns) {
  struct Case {
    std::string name, query;
    json changes;
    std::vector<std::string> rules;  // empty and allowed unless `refused`
    bool allowed;
  };
  // One character on each side of the default cap of 200: the cap itself is still allowed.
  const std::string a200(200, 'a'), a201(201, 'a');
  // A hundred of these characters take 300 bytes in UTF-8, so a check that counted bytes would
  // refuse a text that is well within the cap.
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "機";
  // A cap that is not a positive whole number falls back to 200, which is why the text "500" still
  // refuses 201 characters. A list of the wrong shape refuses the query instead of being ignored,
  // whereas a single pattern that does not compile is skipped and the others still apply. Blank
  // terms have to be dropped, since an empty term would be found in every query. All hits are
  // collected, terms before patterns.
  const std::vector<Case> cases = {
      {"200 characters pass", a200, json::object(), {}, true},
      {"201 characters", a201, json::object(), {"max_query_chars"}, false},
      {"length in code points, not bytes", cjk100, json::object(), {}, true},
      {"a set cap", "abcdefghijk", {{"max_query_chars", 10}}, {"max_query_chars"}, false},
      {"cap 0 counts as 200", a200, {{"max_query_chars", 0}}, {}, true},
      {"cap as text counts as 200", a201, {{"max_query_chars", "500"}}, {"max_query_chars"}, false},
      {"fractional cap counts as 200", a200, {{"max_query_chars", 2.5}}, {}, true},
      {"negative cap counts as 200", a200, {{"max_query_chars", -1}}, {}, true},
      {"capitalised term against lower case", "project-x roadmap", {{"blocklist", {"PROJECT-X"}}},
       {"blocklist:PROJECT-X"}, false},
      {"terms are trimmed, blank ones ignored", "alpha plan", {{"blocklist", {"  ", " Alpha "}}}, {"blocklist:Alpha"},
       false},
      {"a term not in the query", "beta plan", {{"blocklist", {"alpha"}}}, {}, true},
      {"pattern without case", "ZT-450 specs", {{"block_patterns", {"zt-\\d{3}"}}}, {"pattern:zt-\\d{3}"}, false},
      {"a pattern that does not compile is skipped", "ZT-450 specs", {{"block_patterns", {"([", "specs$"}}},
       {"pattern:specs$"}, false},
      {"terms before patterns", "secret ZT-450", {{"blocklist", {"Secret"}}, {"block_patterns", {"\\d+"}}},
       {"blocklist:Secret", "pattern:\\d+"}, false},
      {"a blocklist that is not a list", "anything", {{"blocklist", "secret"}}, {"policy:blocklist"}, false},
      {"a pattern list with a non-text", "anything", {{"block_patterns", {1}}}, {"policy:block_patterns"}, false},
  };
  for (const auto& c : cases) {
    const QueryCheck r = check_query(c.query, policy_with(c.changes));
    EXPECT_EQ(r.allowed, c.allowed) << c.name;
    EXPECT_EQ(r.rules, c.rules) << c.name;
    EXPECT_EQ(r.message.empty(), c.allowed) << c.name;
  }
}

TEST(WebPolicyQuery, RefusalTexts) {
  EXPECT_EQ(check_query(" ", default_policy()).message, EMPTY_QUERY);
  // A blank query is refused without naming a rule, so a caller cannot take an empty rule list to
  // mean that the query was allowed.
  EXPECT_TRUE(check_query(" ", default_policy()).rules.empty());
  EXPECT_EQ(check_query(std::string(201, 'a'), default_policy()).message,
            "查詢字串 201 字,超過上限 200 字。上網查詢請用關鍵字,不要把整段內容貼過去 —— "
            "整段內容最容易夾帶不該外流的細節。");
  EXPECT_EQ(check_query("secret ZT-450", policy_with({{"blocklist", {"secret"}}, {"block_patterns", {"zt-\\d+"}}})).message,
            "這個查詢命中了敏感詞規則,已擋下沒有送出。\n命中的規則:blocklist:secret, pattern:zt-\\d+\n"
            "如果確定要查,請自己改寫成不含內部代號的說法再送一次。");
}

TEST(WebPolicyValues, StoredFormsReadFailSafe) {
  // Search is on only for the few stored forms listed as true here. Everything else, such as
  // "yes", "TRUE", 2 or null, leaves it off, so an unclear value never opens the way to the web.
  const std::vector<std::pair<json, bool>> enabled = {
      {true, true},   {1, true},      {1.0, true},     {"1", true},   {"true", true}, {"True", true},
      {false, false}, {"yes", false}, {"TRUE", false}, {2, false},    {"on", false},  {nullptr, false},
      {json::array({true}), false},
  };
  for (const auto& [value, on] : enabled) {
    EXPECT_EQ(policy_enabled(policy_with({{"enabled", value}})), on) << value.dump();
    EXPECT_EQ(is_enabled_value(value), on) << value.dump();
  }
  // The opposite default from the switch above: confirmation and audit stay on unless the value is
  // one of the listed false forms. Even "no", "off" and null keep them on, because here the
  // protective reading is true.
  const std::vector<std::pair<json, bool>> flags = {
      {false, false}, {0, false},    {"0", false},    {"false", false}, {"False", false},
      {true, true},   {"no", true},  {"off", true},   {nullptr, true},  {"FALSE", true},
  };
  for (const auto& [value, on] : flags) {
    EXPECT_EQ(policy_require_confirm(policy_with({{"require_confirm", value}})), on) << value.dump();
    EXPECT_EQ(policy_audit(policy_with({{"audit", value}})), on) << value.dump();
  }
  // Only a positive whole number counts, and 4.0 passes as 4. Zero, negatives, fractions, text and
  // booleans give the default of 5.
  const std::vector<std::pair<json, int64_t>> results = {
      {3, 3}, {0, 5}, {-2, 5}, {"3", 5}, {1.5, 5}, {4.0, 4}, {true, 5}, {nullptr, 5},
  };
  for (const auto& [value, n] : results) EXPECT_EQ(policy_max_results(policy_with({{"max_results", value}})), n) << value.dump();
}

// A null or blank value means on. Any other text is trimmed and must be exactly "1", so "true"
// turns the preview off although policy_enabled accepts that same word.
TEST(WebPolicyValues, PreviewSwitch) {
  EXPECT_TRUE(preview_from(nullptr));
  EXPECT_TRUE(preview_from(""));
  EXPECT_TRUE(preview_from("  "));
  EXPECT_TRUE(preview_from(" 1 "));
  EXPECT_FALSE(preview_from("0"));
  EXPECT_FALSE(preview_from("true"));
  EXPECT_FALSE(preview_from("2"));
}

TEST(WebPolicyFile, LoadTakesKnownNonNullKeys) {
  KbWorkspace ws;
  // Nothing has been written yet, so this also shows that a missing file reads as the defaults.
  EXPECT_EQ(load(), default_policy());
  test::write_file(ws.config() / WEB_POLICY_FILE,
                   R"({"enabled": null, "backend": "searx", "extra": 1, "max_results": "7", "blocklist": ["甲"]})");
  const json p = load();
  // A stored null counts as not given, so the default stays in place.
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["backend"], "searx");
  EXPECT_EQ(p["max_results"], "7");  // kept as stored
  EXPECT_EQ(p["blocklist"], json::array({"甲"}));
  EXPECT_FALSE(p.contains("extra"));
  // The keys come out in the order of the defaults, not of the file, which puts max_results before
  // blocklist. The unknown key "extra" must not appear among them.
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "backend", "endpoint", "api_key", "require_confirm", "blocklist",
                                            "block_patterns", "max_query_chars", "audit", "max_results"}));
}

TEST(WebPolicyFile, BrokenFileGivesTheDefaultsAndALineWithoutTheKey) {
  KbWorkspace ws;
  // Two ways to be broken: a text cut off in the middle of the key, and valid JSON that is a list
  // instead of an object. The first matters for the printed line, since a JSON parser's error text
  // may quote the last piece it read, which here is the key.
  for (const std::string text : {std::string("{\"enabled\": true,\n \"api_key\": \"sk-SECRET-123"),
                                 std::string("[\"enabled\", true]")}) {
    test::write_file(ws.config() / WEB_POLICY_FILE, text);
    testing::internal::CaptureStdout();
    const json p = load();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, default_policy()) << text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(out.rfind("  [web_policy] 讀取 websearch_policy.json 失敗,維持關閉:", 0), 0u) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

TEST(WebPolicyFile, SaveIsOwnerOnlyRedactedAndKeepsABrokenFile) {
  KbWorkspace ws;
  // The folder "sub" is not created by the test, so save_to has to make it.
  const fs::path file = ws.config() / "sub" / WEB_POLICY_FILE;
  // The answer is the redacted policy: api_key becomes true or false for set or not set. The null
  // leaves "enabled" at its default and the unknown key is dropped, as in load.
  const json answer = save_to(file, {{"api_key", "sk-SECRET"}, {"blocklist", {"甲"}}, {"enabled", nullptr}, {"x", 1}});
  EXPECT_EQ(answer["api_key"], true);
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_FALSE(answer.contains("x"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others, because the file holds the key in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::read_file(file);
  EXPECT_NE(text.find("\n  \"blocklist\": [\n    \"甲\"\n  ]"), std::string::npos) << text;
  // Redaction concerns the answer only. The file has to keep the real key, or the next save would
  // lose it.
  EXPECT_EQ(load_from(file)["api_key"], "sk-SECRET");
  // A later save keeps what it does not change.
  EXPECT_EQ(save_to(file, {{"max_results", 3}})["blocklist"], json::array({"甲"}));
  EXPECT_EQ(redacted(load_from(file))["api_key"], true);
  EXPECT_EQ(redacted(default_policy())["api_key"], false);

  // Saving starts from what is stored, and a broken file gives only the defaults. The old text is
  // therefore kept beside it under ".unreadable" before the new policy takes its place, so
  // hand-written settings can still be recovered.
  test::write_file(file, "{broken");
  testing::internal::CaptureStdout();
  save_to(file, {{"backend", "stub2"}});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::read_file(fs::path(file.string() + ".unreadable")), "{broken");
  EXPECT_EQ(load_from(file)["backend"], "stub2");
}

std::vector<std::string> audit_lines(const fs::path& base) {
  std::vector<std::string> out;
  // Blank lines are skipped, so the line break that ends the last record does not count as a
  // record.
  for (auto& line : core::split_lines(test::read_file(base / WEB_AUDIT_FILE)))
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(WebPolicyAudit, OneLinePerRecordAndFailuresAreOnlyPrinted) {
  KbWorkspace ws;
  // The folder must exist beforehand, because audit does not create it; the last part of this test
  // depends on that.
  fs::create_directories(ws.base());
  audit(ws.base(), "sent", "alice", "ZT450 價格", {{"results", 2}});
  // The extra fields are applied after the fixed ones, so a "user" among them replaces the one
  // passed as an argument.
  audit(ws.base(), "blocked", "", "", {{"rules", {"max_query_chars"}}, {"user", "override"}});
  const auto lines = audit_lines(ws.base());
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // The fixed fields come first and the extra ones follow, which keeps the lines of the file
  // uniform to read.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "user", "query", "backend", "results"}));
  EXPECT_EQ(first["user"], "alice");
  EXPECT_EQ(first["backend"], "stub");
  EXPECT_EQ(first["time"].get<std::string>().size(), 19u);
  EXPECT_NE(lines[0].find("ZT450 價格"), std::string::npos);  // non-ASCII as is
  EXPECT_EQ(json::parse(lines[1])["user"], "override");
  EXPECT_EQ(json::parse(lines[1])["query"], "");

  // The text "false" is one of the forms that policy_audit reads as off. The following call takes
  // the stored policy into account, so the count stays at two.
  save({{"audit", "false"}});
  audit(ws.base(), "sent", "alice", "q");
  EXPECT_EQ(audit_lines(ws.base()).size(), 2u);

  // Auditing must be on again before the failure is tried; switched off, the call would write
  // nothing and never reach the missing folder.
  save({{"audit", true}});
  testing::internal::CaptureStdout();
  // The write fails, yet audit returns normally and only prints a line with the event name, so a
  // full or missing disk folder does not break the search that is being recorded.
  audit(ws.base() / "missing" / "folder", "sent", "alice", "q");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  [web_policy] 稽核寫入失敗(sent):", 0), 0u) << out;
}

TEST(WebPolicyAudit, AnEmptyUserIsAQuestionMark) {
  KbWorkspace ws;
  fs::create_directories(ws.base());
  audit(ws.base(), "confirm", "", "q");
  // The whole file can be parsed as one value because it holds a single record, and JSON allows
  // the line break after it.
  EXPECT_EQ(json::parse(test::read_file(ws.base() / WEB_AUDIT_FILE))["user"], "?");
}

}  // namespace
}  // namespace kb::chat::web_policy
