// Profiles, entry localisation with a scripted model call, the comparison table and the
// composer's budgets, table attachment and reading of the model's answer.
#include <gtest/gtest.h>

#include "core/text.h"
#include "report/compose.h"
#include "report/localize.h"
#include "report/profiles.h"

namespace kb::report {
namespace {

// A profile is found by its Chinese or its English name, with blanks around the name trimmed, and
// comes back with _name, _lang and sections in the requested language. pick() answers with the
// Chinese name even for English document types.
TEST(ReportProfiles, GetLocalizeAndPick) {
  const json en = profiles::get(" Product spec ", "en");
  EXPECT_EQ(en["_name"], "Product spec");
  EXPECT_EQ(en["_lang"], "en");
  EXPECT_EQ(en["sections"][1], "Specification comparison");
  EXPECT_EQ(en["section_hint"], profiles::GENERIC()["section_hint_en"]);  // the generic hint is carried along
  const json zh = profiles::get("產品規格", "zh");
  EXPECT_EQ(zh["_name"], "產品規格");
  // The zh cases of _attach_table below expect this same heading as the target for the profile, so
  // a change of wording here breaks them too.
  EXPECT_EQ(zh["sections"][1], "規格對照");
  EXPECT_EQ(profiles::get("產品規格", "en-us")["_lang"], "en");
  // An empty name and an unknown one are treated alike: both give the generic profile, which has
  // no sections and has table set to false.
  for (const char* other : {"", "會議記錄"}) {
    const json g = profiles::get(other, "zh");
    EXPECT_EQ(g["_name"], "通用") << other;
    EXPECT_TRUE(g["sections"].empty());
    EXPECT_EQ(g["table"], false);
  }
  EXPECT_EQ(profiles::get("", "en")["_name"], "General");
  // An empty object stays empty; it is not filled from the generic profile the way an unknown name
  // is.
  EXPECT_EQ(profiles::localize(json::object(), "en"), json::object());
  EXPECT_EQ(profiles::options().size(), 5u);
  EXPECT_EQ(profiles::options()[4], (json{{"id", "法規"}, {"zh", "法規"}, {"en", "Regulation"}}));

  // These entries carry doc_type and nothing else, so pick() can base its choice on no other
  // field.
  auto entries = [](std::vector<std::string> types) {
    json out = json::array();
    for (auto& t : types) out.push_back({{"doc_type", t}});
    return out;
  };
  struct Case {
    std::vector<std::string> types;
    std::string want;
  };
  // The two names of one profile count together, so the first case is 2 against 1. The second is a
  // 1 to 1 tie, and the type seen first in the list is expected. Types without a profile do not
  // count, and blanks around a type are trimmed, so " 法規 " still wins over 會議記錄.
  for (const auto& c : std::vector<Case>{{{"產品規格", "Product spec", "研究論文"}, "產品規格"},
                                         {{"Research paper", "產品規格"}, "研究論文"},
                                         {{"會議記錄", "採購單"}, ""},
                                         {{}, ""},
                                         {{"會議記錄", " 法規 "}, "法規"}})
    EXPECT_EQ(profiles::pick(entries(c.types)), c.want);
  // Every skeleton holds exactly one comparison section.
  for (const auto& [id, p] : profiles::PROFILES().items())
    for (const char* key : {"sections", "sections_en"}) {
      int n = 0;
      for (const auto& s : p[key])
        for (const char* k : {"對照", "規格", "指標", "比較", "comparison", "spec", "metrics"})
          if (core::contains(core::lower(s.get<std::string>()), k)) {
            ++n;
            // One heading can hold several keywords, as 規格對照 holds both 對照 and 規格; leaving at the
            // first hit counts it once.
            break;
          }
      EXPECT_EQ(n, 1) << id << " " << key;
    }
}

// Builds an entry with the full set of keys. The file follows from the title (A gives
// summaries/A.md), which the source lists below rely on, and doc_type is fixed to 產品規格.
json entry(const std::string& title, const json& attrs, const std::string& summary = "",
           const std::vector<std::string>& points = {}) {
  return {{"title", title}, {"file", "summaries/" + title + ".md"}, {"doc_type", "產品規格"}, {"summary", summary},
          {"attributes", attrs}, {"key_points", points}, {"outline", json::array()}};
}

// CPU, 處理器 and processor are three spellings of one field and must share a row, one cell per
// entry, with an empty string where an entry lacks the field. 空白 is empty in both entries that
// have it, so its row goes away.
TEST(ReportTable, CanonicalFieldsMergeSynonymsAndDropEmptyRows) {
  const json entries = json::array({entry("A", {{"CPU", "i5"}, {"重量", "1kg"}, {"空白", ""}}),
                                    entry("B", {{"處理器", "i7"}, {"產品名稱", "B"}, {"空白", ""}}),
                                    entry("C", {{"processor", "Atom"}, {"Operating temp", "0~60"}})});
  const auto zh = _attr_table(entries, profiles::get("產品規格", "zh"));
  ASSERT_TRUE(zh);
  EXPECT_EQ((*zh)["headers"], (json{"欄位", "A", "B", "C"}));
  // Known fields come first in the profile's order, not in the order met: 產品名稱 leads although only
  // B has it. 重量 has no canonical field and follows at the end under its own name.
  EXPECT_EQ((*zh)["rows"], (json{{"產品名稱", "", "B", ""},
                                 {"處理器", "i5", "i7", "Atom"},
                                 {"工作溫度", "", "", "0~60"},
                                 {"重量", "1kg", "", ""}}));
  const auto en = _attr_table(entries, profiles::get("產品規格", "en"));
  ASSERT_TRUE(en);
  // The English table keeps the same row order, so index 1 is still the processor row. 重量 has no
  // fixed English label and stays as it was written.
  EXPECT_EQ((*en)["rows"][1][0], "Processor");
  EXPECT_EQ((*en)["rows"][3][0], "重量");
  // Three ways to get no table at all: a profile that wants none, no entries, and entries without
  // attributes.
  EXPECT_FALSE(_attr_table(entries, profiles::get("", "zh")));
  EXPECT_FALSE(_attr_table(json::array(), profiles::get("產品規格", "zh")));
  EXPECT_FALSE(_attr_table(json::array({entry("A", json::object())}), profiles::get("產品規格", "zh")));
  const auto one = _attr_table(json::array({entry("A", {{"CPU", "i5"}})}), profiles::get("產品規格", "zh"));
  ASSERT_TRUE(one);
  // The arrays are spelled out because the json library reads a braced list of pairs that start
  // with a string as an object; {{"處理器", "i5"}} would become one key with a value instead of one
  // row with two cells.
  EXPECT_EQ((*one)["rows"], json::array({json::array({"處理器", "i5"})}));
}

// A model call that answers by the system text and counts its calls.
struct ScriptedModel {
  // Replies are plain members, so a test can change them between calls. Labels are answered as an
  // object and prose as an array; the empty defaults translate nothing.
  std::string labels = "{}";
  std::string prose = "[]";
  int label_calls = 0, prose_calls = 0;
  std::vector<std::string> users;
  // The returned function holds a pointer to this object, so the model must outlive each use of
  // it.
  CallLlm fn() {
    return [this](const std::string& system, const std::string& user, const llm::CallOptions&) {
      llm::CallResult r;
      // Prompts of both kinds go into one list, so users.back() is the latest prompt whichever
      // kind it was.
      users.push_back(user);
      // The word "field" in the system text is what tells a label request from a prose request;
      // rewording either prompt can send the wrong reply.
      if (core::contains(system, "field")) {
        ++label_calls;
        r.content = labels;
      } else {
        ++prose_calls;
        r.content = prose;
      }
      return r;
    };
  }
};

// The label cache outlives a single call and is shared by the whole process, so it is emptied
// first; otherwise the call counts below would depend on which tests ran before.
TEST(ReportLocalize, LabelsFromProfilesCacheAndModelNeverMerging) {
  clear_label_cache_for_tests();
  ScriptedModel model;
  // The reply has chatter around the JSON, which must be skipped. Cooling is usable, 保固期 is still
  // Chinese and the blank one is empty, so the last two are refused. Processor for 重量 is a valid
  // label but collides with a name the entry already has.
  model.labels = R"(前言 {"散熱": "Cooling", "重量": "Processor", "保固": "保固期", "顏色": "  "} 結尾)";
  const json entries = json::array({entry("A", {{"處理器", "i5"}, {"散熱", "無風扇"}, {"重量", "1kg"}, {"保固", "3年"},
                                                {"顏色", "黑"}, {"Processor", "dup"}})});
  const json out = _localize_entries(model.fn(), entries, "en");
  EXPECT_EQ(model.label_calls, 1);
  // 處理器 is not asked for because the profiles have a label for it, and Processor is English
  // already. The other four go out in one request, in the entry's order.
  EXPECT_EQ(model.users[0], R"(["散熱", "重量", "保固", "顏色"])");
  std::vector<std::string> names;
  for (const auto& [k, v] : out[0]["attributes"].items()) names.push_back(k);
  // 處理器 would become Processor, a name the entry already has: both stay apart.
  EXPECT_EQ(names, (std::vector<std::string>{"處理器", "Cooling", "重量", "保固", "顏色", "Processor"}));
  EXPECT_EQ(entries[0]["attributes"].begin().key(), "處理器");  // the given entries are untouched
  // Accepted answers are cached: a second report asks only for what was refused.
  model.labels = "not json";
  // The unreadable reply still counts as a call, and it must not cause an error.
  _localize_entries(model.fn(), entries, "en");
  EXPECT_EQ(model.label_calls, 2);
  // 重量 is not asked again: its answer was accepted and cached, although the collision kept it from
  // being applied to this entry.
  EXPECT_EQ(model.users.back(), R"(["保固", "顏色"])");
  // Chinese reports: English fields from the static labels.
  const json zh = _localize_entries(model.fn(), json::array({entry("B", {{"Processor", "i5"}, {"CPU", "x"}})}), "zh");
  EXPECT_EQ(zh[0]["attributes"].begin().key(), "處理器");
}

// The strings of all entries go out in one array and the answers are matched by position, so a
// reply of another length cannot be assigned and is dropped whole. With the right length each
// answer is judged by itself.
TEST(ReportLocalize, ProseIsTranslatedWholeOrNotAtAll) {
  ScriptedModel model;
  const json entries = json::array({entry("A", json::object(), " 中文摘要 ", {"重點一", "重點二", "重點一"}),
                                    entry("B", json::object(), "English summary", {"已是中文"})});
  model.prose = R"(["Chinese summary", "Point one", "Point two"])";
  const json out = _localize_entries(model.fn(), entries, "en");
  // Strings are trimmed, 重點一 is sent once although it occurs twice, and the English summary is
  // left out. That makes four strings against the three answers above.
  EXPECT_EQ(model.users.back(), R"(["中文摘要", "重點一", "重點二", "已是中文"])");
  // Wrong count: nothing is translated.
  EXPECT_EQ(out[0]["summary"], " 中文摘要 ");
  // Four answers now fit. The third is still Chinese, so only 重點二 keeps its original, while the
  // single answer for 重點一 fills both places where it stood.
  model.prose = R"(["Chinese summary", "Point one", "重點", "Point four"])";
  const json ok = _localize_entries(model.fn(), entries, "en");
  EXPECT_EQ(ok[0]["summary"], "Chinese summary");
  EXPECT_EQ(ok[0]["key_points"], (json{"Point one", "重點二", "Point one"}));  // a foreign answer is not taken
  EXPECT_EQ(ok[1]["summary"], "English summary");
  EXPECT_EQ(ok[1]["key_points"], (json{"Point four"}));
  // No model: untouched, no call.
  const int calls = model.prose_calls;
  EXPECT_EQ(_localize_entries(nullptr, entries, "en")[0]["summary"], " 中文摘要 ");
  EXPECT_EQ(model.prose_calls, calls);
}

TEST(ReportContext, BudgetsInCharacters) {
  // One entry gets the whole budget, twenty get 800 each.
  json attrs = json::object();
  // Long values make the attribute lines alone exceed the budget, so that the cut is certain to
  // happen. 欄 and 位 take three bytes each in UTF-8 but count as one character.
  for (int i = 0; i < 100; ++i) attrs["欄位" + std::to_string(i)] = std::string(100, 'v');
  const std::string one = _fmt_entry(entry("A", attrs), 14000, false);
  // The product is 14000 again. A single entry passed through build_context comes out exactly as
  // _fmt_entry writes it, with no heading added around it.
  const std::string twenty = build_context({}, json::array({entry("A", attrs)}), 14000 * 20 / 20);
  EXPECT_EQ(one, twenty);
  // 0.6 × 14000 = 8400 characters of attribute lines; each line here is 108 or 109.
  size_t taken = 0, length = 0;
  for (const auto& line : core::split_lines(one))
    if (line.starts_with("  - 欄位")) ++taken, length += core::cp_length(line);
  // 8400 / 109 is about 77 lines, so the count must lie between these bounds; 100 would mean that
  // nothing was cut.
  EXPECT_GT(taken, 70u);
  EXPECT_LT(taken, 100u);
  // The entry's title and type lines are charged to the same share as the attribute lines.
  EXPECT_LE(length + core::cp_length("### 條目:A\n類型:產品規格"), 8400u);
  EXPECT_TRUE(core::contains(one, "  -（另有 " + std::to_string(100 - taken) + " 個欄位未列出）"));
  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back(entry("E" + std::to_string(i), attrs));
  const std::string all = build_context({}, many);
  // An even split of 14000 over twenty entries would be 700 each; the block found here is the one
  // made for 800.
  EXPECT_TRUE(core::contains(all, _fmt_entry(many[0], 800, false)));
  // 0.6 × 800 = 480 characters: four lines of 108 take 432 and a fifth would make 540, so 96 of
  // the 100 are left out. The last argument selects the English wording.
  EXPECT_TRUE(core::contains(_fmt_entry(many[0], 800, true), "  - (96 more fields not listed)"));

  // Fragments: the first line over the share ends the block, though a later one would fit.
  auto chunk = [](const std::string& text) {
    chat::WikiChunk c;
    c.file = "summaries/x.md";
    c.title = "X";
    c.kind = "知識點";
    c.text = text;
    return c;
  };
  const std::string frag = build_context({chunk("short"), chunk(std::string(5000, 'y')), chunk("fits")}, json::array(),
                                         14000, "", false, "en");
  EXPECT_EQ(frag, "### Retrieved fragments\n[X | key point] short");
  // A single fragment that is too long leaves an empty context, without even the heading. 4667 is
  // the first whole number above 14000 / 3.
  EXPECT_EQ(build_context({chunk(std::string(4667, 'y'))}), "");
  // The conversation: cut to 2500 characters with "…", its head by scope and language.
  const std::string conv = build_context({}, json::array(), 14000, std::string(3000, 'c'), true, "en");
  EXPECT_EQ(conv, "### Conclusion already reached in the conversation (**the topic and scope of this report follow this "
                  "section**)\n" + std::string(2500, 'c') + "…");
}

// _attach_table changes the section list in place: it puts the table into the section whose
// heading matches, or inserts a new section at the front when none does.
TEST(ReportAttach, TheTableFindsItsSection) {
  const json table = {{"headers", {"欄位", "A"}}, {"rows", {{"處理器", "i5"}}}};
  auto headings = [](std::vector<std::string> hs) {
    json out = json::array();
    for (auto& h : hs) out.push_back({{"heading", h}, {"body", ""}});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> headings;
    std::string profile, lang;
    int want;  // index of the receiving section; -1: a new first section
    std::string new_heading;
  };
  // Headings are compared trimmed and without regard to case, and containment counts in both
  // directions, which is why an empty heading matches. The generic profile has no target heading,
  // so there a keyword such as "metrics" decides.
  const std::vector<Case> cases = {
      {"exact", {"概述", " 規格對照 ", "規格對照"}, "產品規格", "zh", 1, ""},
      {"contains the target", {"概述", "二、規格對照表"}, "產品規格", "zh", 1, ""},
      {"an empty heading is contained in the target", {"概述", ""}, "產品規格", "zh", 1, ""},
      {"no match", {"概述", "結論"}, "產品規格", "zh", -1, "規格對照"},
      {"english target", {"Overview", "specification comparison"}, "Product spec", "en", 1, ""},
      {"generic: by keyword", {"Overview", "Key metrics"}, "", "en", 1, ""},
      {"generic: nothing", {"Overview"}, "", "en", -1, "Comparison table"},
      {"generic chinese", {"概述"}, "", "zh", -1, "對照表"},
  };
  for (const auto& c : cases) {
    json sections = headings(c.headings);
    _attach_table(sections, table, profiles::get(c.profile, c.lang), c.lang);
    if (c.want < 0) {
      ASSERT_EQ(sections.size(), c.headings.size() + 1) << c.name;
      EXPECT_EQ(sections[0]["heading"], c.new_heading) << c.name;
      EXPECT_EQ(sections[0]["table"], table) << c.name;
    } else {
      ASSERT_EQ(sections.size(), c.headings.size()) << c.name;
      // Looking at each section, not just the wanted one, shows that the table is attached once
      // and nowhere else.
      for (size_t i = 0; i < sections.size(); ++i)
        EXPECT_EQ(sections[i].contains("table"), static_cast<int>(i) == c.want) << c.name << " " << i;
    }
  }
}

// When the report is scoped to the conversation, the title in the model's answer may replace the
// given one, provided it passes the checks; otherwise the given title stays.
TEST(ReportCompose, ModelTitleInConversationScope) {
  const std::string conversation(60, 'c');
  auto with_title = [&](const json& title) {
    ComposeRequest r;
    r.topic = "上面";
    r.title = "給定標題";
    r.conversation = conversation;
    r.scope_to_conversation = true;
    r.lang = "zh";
    r.entries = json::array({entry("A", {{"CPU", "i5"}}, "摘要")});
    // The title is captured by value, so the stored function does not depend on the caller's
    // argument. The expectations inside run while compose_report makes the call.
    r.call_llm = [title](const std::string& system, const std::string&, const llm::CallOptions& o) {
      EXPECT_EQ(o.max_tokens, 6000);
      EXPECT_TRUE(core::contains(system, "「上面」"));
      llm::CallResult res;
      // The sections array holds one object and the bare number 5, which stands for malformed
      // model output.
      res.content = core::dump_compact(json{{"title", title}, {"summary", "s"}, {"sections", {{{"heading", "h"}}, 5}}});
      return res;
    };
    return compose_report(r);
  };
  EXPECT_EQ(with_title("「ZX100 分析」").title(), "ZX100 分析");
  // A single character is refused as a title, and 60 is the longest length accepted: 61 falls back
  // to the given title.
  EXPECT_EQ(with_title("x").title(), "給定標題");
  EXPECT_EQ(with_title(std::string(61, 't')).title(), "給定標題");
  EXPECT_EQ(with_title(std::string(60, 't')).title(), std::string(60, 't'));
  // A line break inside the title becomes a space, so the title stays on one line.
  EXPECT_EQ(with_title("兩行\n標題").title(), "兩行 標題");
  const ReportDoc doc = with_title("t2");
  // Non-object sections are dropped; the appendix follows.
  ASSERT_EQ(doc.sections().size(), 2u);
  EXPECT_EQ(doc.sections()[1]["heading"], "附錄:A");
  EXPECT_EQ(doc.sources(), (json{{{"title", "A"}, {"file", "summaries/A.md"}}}));
}

// Only an entry with attributes or key points gets an appendix section, in the model's
// document and in the one built without it.
TEST(ReportCompose, AppendixSectionsOnlyForEntriesWithFacts) {
  const json entries = json::array({entry("只有摘要", json::object(), "一段摘要"),
                                    entry("有欄位", {{"CPU", "i5"}}, " 摘要 "),
                                    entry("空的", json::object()),
                                    entry("有重點", json::object(), "", {"重點一", "重點二"})});
  // Attributes turn into "name:value" bullets, and key points serve as bullets where there are no
  // attributes. The body is the trimmed summary, and the entries' order is kept.
  const json want = {{{"heading", "附錄:有欄位"}, {"body", "摘要"}, {"bullets", {"CPU:i5"}}},
                     {{"heading", "附錄:有重點"}, {"body", ""}, {"bullets", {"重點一", "重點二"}}}};
  EXPECT_EQ(_appendix_sections(entries, "zh"), want);
  EXPECT_EQ(_appendix_sections(json::array({entry("只有摘要", json::object(), "一段摘要")}), "en"), json::array());

  ComposeRequest r;
  r.topic = "採購";
  r.title = "T";
  r.lang = "zh";
  r.entries = entries;
  // Without a model the appendix sections are the whole body of the report.
  const json fallback_sections = compose_report(r).sections();  // no model
  EXPECT_EQ(fallback_sections, want);
  // The same request is used again with only the model added, so any difference in the sections
  // comes from the model's answer.
  r.call_llm = [](const std::string&, const std::string&, const llm::CallOptions&) {
    llm::CallResult res;
    res.content = core::dump_compact(json{{"summary", "s"}, {"sections", {{{"heading", "h"}, {"body", "b"}}}}});
    return res;
  };
  const json sections = compose_report(r).sections();
  // One section from the model plus two from the appendix; the count is asserted first because
  // both appendix sections are read by index.
  ASSERT_EQ(sections.size(), 3u) << sections;
  EXPECT_EQ(sections[1], want[0]);
  EXPECT_EQ(sections[2], want[1]);
}

// With neither a model nor entries, the raw search hits make up the report: one section per title
// in the order first seen, with the hits' texts as bullets.
TEST(ReportCompose, FallbackWithoutEntriesGroupsHitsByTitle) {
  ComposeRequest r;
  r.topic = "t";
  r.title = "T";
  r.lang = "en";
  r.conversation = "a conversation that is not used without entries";
  auto chunk = [](const std::string& title, const std::string& text) {
    chat::WikiChunk c;
    // A hit without a title also gets no file, so it appears under Untitled but adds no source.
    c.file = title.empty() ? "" : "entities/" + title + ".md";
    c.title = title;
    c.kind = "實體";
    c.text = text;
    return c;
  };
  r.hits = {chunk("X", "one"), chunk("", "raw"), chunk("X", "two")};
  const ReportDoc doc = compose_report(r);  // no model
  EXPECT_EQ(doc.summary(),
            "(This report was not composed by the model; below are the raw excerpts from the knowledge base related to “t”.)");
  EXPECT_EQ(doc.sections(), (json{{{"heading", "X"}, {"body", ""}, {"bullets", {"實體:one", "實體:two"}}},
                                  {{"heading", "Untitled"}, {"body", ""}, {"bullets", {"實體:raw"}}}}));
  // Both X hits point to the same file, which is listed once.
  EXPECT_EQ(doc.sources(), (json{{{"title", "X"}, {"file", "entities/X.md"}}}));
}

TEST(ReportCompose, SystemPromptRulesAndLanguage) {
  const std::string en = _system_prompt("T", "en", profiles::get("法規", "en"), false);
  EXPECT_TRUE(core::contains(en, "“T”"));
  EXPECT_TRUE(core::contains(en, "\"summary\": \"Executive summary"));
  // In this raw string the backslashes are literal: the prompt itself must show two of them before
  // the n.
  EXPECT_TRUE(core::contains(en, R"(separate paragraphs with \\n")"));
  EXPECT_TRUE(core::contains(en, "7. Write the entire report in English; this has the highest priority. Translate material that is in Chinese. Keep numbers"));
  EXPECT_TRUE(core::contains(en, "This report is of type “Regulation”"));
  EXPECT_TRUE(core::contains(en, "Scope and authorities comparison -> Core obligations"));
  // No doubled brace may be left in the finished prompt text.
  EXPECT_FALSE(core::contains(en, "{{"));
  EXPECT_FALSE(core::contains(en, "\"title\" field"));
  // With en-gb the profile and the prompt's wording are English, but the language rule is the
  // general one, written in Chinese, and not the strict rule that plain en gets.
  const std::string other = _system_prompt("T", "en-gb", profiles::get("", "en-gb"), true);
  EXPECT_TRUE(core::contains(other, "以繁體中文撰寫;若材料以英文為主,則以英文撰寫。"));
  EXPECT_TRUE(core::contains(other, "This report is of type “General”"));
  // The generic profile has no section list, so a general instruction stands where the chain
  // joined by "->" would be.
  EXPECT_TRUE(core::contains(other, "· Sections: Order by topic"));
  // The last argument decides whether the model is asked for a title: it is true here and false
  // for the first prompt, which must not mention the field.
  EXPECT_TRUE(core::contains(other, "\"title\" field"));
  const std::string zh = _system_prompt("主題", "zh", profiles::get("產品規格", "zh"), false);
  EXPECT_TRUE(core::contains(zh, "「主題」"));
  EXPECT_TRUE(core::contains(zh, "不可出現簡體字"));
  EXPECT_TRUE(core::contains(zh, "對照表由系統自動產生"));
}

}  // namespace
}  // namespace kb::report
