// The writing side of the document-type store over a temporary configuration folder:
// seeding, migration, numbering, the revive road, name checks, cleaning of request values,
// refusal on an unreadable file, serialised changes and the usage count.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "doctypes/ids.h"
#include "doctypes/profiles.h"
#include "doctypes/store.h"
#include "doctypes/templates.h"
#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;

// Every test starts with an empty folder, so one that needs the built-in types has to call
// ensure_seed first. bytes and doc look at the raw file, while record goes through load and so
// sees cleaned records.
class StoreWrite : public ::testing::Test {
 protected:
  void SetUp() override { settings::reload(); }
  fs::path file() const { return dir_.path() / FILENAME; }
  std::string bytes() const { return kb::test::read_file(file()); }
  // The counter and the _readme block aren't part of any record, so tests read them here and not
  // through load.
  json doc() const { return core::parse_json(bytes()); }
  json record(const std::string& id) const {
    for (const auto& r : load())
      if (r["id"] == id) return r;
    // An unknown id gives JSON null instead of an exception, so a lookup on the result also
    // compares as null.
    return nullptr;
  }
  // Adds customer types until n types are active.
  void fill_to(size_t n) {
    // The start index is read once, and each add must raise the active count by one for the loop
    // to end at n. A generated name that is already in use would throw out of this helper.
    for (size_t i = active().size(); i < n; ++i) add("類型" + std::to_string(i));
  }
  // Returns an empty text when the change goes through, so comparing with an expected message also
  // fails if nothing was refused. An exception that isn't a ValueError passes on and fails the
  // test.
  static std::string taken_error(const std::function<void()>& change) {
    try {
      change();
    } catch (const core::ValueError& e) {
      return e.what();
    }
    return "";
  }

  // Declared before config_, which reads its path during construction.
  TempDir dir_;
  EnvGuard config_{"KB_CONFIG_DIR", (dir_.path()).string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

TEST_F(StoreWrite, SeedWritesTheFactoryRecordsOnceWithoutACounter) {
  EXPECT_TRUE(ensure_seed());
  const std::string first = bytes();
  // The second call finds the file, reports that it wrote nothing and leaves each byte alone.
  EXPECT_FALSE(ensure_seed());
  EXPECT_EQ(bytes(), first);
  EXPECT_EQ(first.substr(0, 17), "{\n  \"_readme\": [\n");  // two-space indent
  EXPECT_NE(first.find("產品規格"), std::string::npos);  // non-ASCII as is
  const json d = doc();
  // The counter first appears with the first customer type; until then its absence counts as zero.
  EXPECT_FALSE(d.contains("next_id"));
  EXPECT_GE(d["_readme"].size(), 10u);
  ASSERT_EQ(d["types"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const json& r = d["types"][i];
    EXPECT_EQ(r["id"], "dt:" + std::to_string(i));
    EXPECT_EQ(r["zh"], BUILTIN_TYPES[i].zh);
    EXPECT_EQ(r["builtin"], true);
    // Not every factory record is complete: dt:0 comes without a profile and dt:4 without
    // guidance.
    EXPECT_EQ(r.contains("profile"), i >= 1) << i;
    EXPECT_EQ(r.contains("guidance"), i <= 3) << i;
  }
  const json& reg = d["types"][4]["profile"]["en"];
  EXPECT_FALSE(reg.contains("description"));
  EXPECT_TRUE(reg.contains("math"));
  EXPECT_EQ(d["types"][1]["guidance"]["triggers"], _GUIDANCE["研究論文"]["triggers"]);
  // dt:4 has no guidance, yet nothing is counted: there is no factory text to fill in. A migration
  // with nothing to do must not rewrite the file.
  EXPECT_EQ(migrate_guidance(), 0);
  EXPECT_EQ(bytes(), first);
}

TEST_F(StoreWrite, MigrationFillsOnlyMissingGuidance) {
  ASSERT_TRUE(ensure_seed());
  json d = doc();
  d["types"][2].erase("guidance");
  // Empty halves are a stored choice, a type whose guidance was cleared, and migration must not
  // bring the factory text back.
  d["types"][1]["guidance"] = json{{"zh", ""}, {"en", ""}};
  // An empty map holds no such choice, so it is filled just like the erased key of dt:2. That
  // makes the count 2.
  d["types"][3]["guidance"] = json::object();
  kb::test::write_file(file(), d.dump(2));
  EXPECT_EQ(migrate_guidance(), 2);
  EXPECT_EQ(record("dt:2")["guidance"], _builtin_records()[2]["guidance"]);
  EXPECT_EQ(record("dt:3")["guidance"], _builtin_records()[3]["guidance"]);
  EXPECT_EQ(record("dt:1")["guidance"], (json{{"zh", ""}, {"en", ""}}));
  EXPECT_EQ(migrate_guidance(), 0);
}

TEST_F(StoreWrite, CustomerNumbersOnlyGrow) {
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(add("甲")["id"], "dt:c1");
  // next_id holds the last number given out, not the one to come: after dt:c1 it is 1.
  EXPECT_EQ(doc()["next_id"], 1);
  EXPECT_TRUE(purge("dt:c1"));
  // Purging doesn't lower the counter. Otherwise 乙 would receive dt:c1 again, and anything still
  // naming the purged type would point to the new one.
  EXPECT_EQ(doc()["next_id"], 1);
  EXPECT_EQ(add("乙")["id"], "dt:c2");
  EXPECT_TRUE(purge("dt:c2"));
  EXPECT_FALSE(purge("dt:c2"));
  EXPECT_EQ(doc()["next_id"], 2);
  EXPECT_EQ(add("丙")["id"], "dt:c3");
  // Built-in and malformed ids are never purged.
  for (const char* id : {"dt:1", "dt:c", "dt:cx", "dt:c3 "}) EXPECT_FALSE(purge(id)) << id;
  // Five built-in types plus dt:c3, the only customer type left.
  EXPECT_EQ(load().size(), 6u);
}

TEST_F(StoreWrite, ACounterThatCannotGrowRefusesNewTypesAndKeepsTheFile) {
  struct Case {
    const char* next_id;  // as written in the file
    const char* in_use;   // the id of a customer record, or null
    const char* want;     // the new id, or null for a refusal
  };
  // The new number is one above the larger of the stored counter and the highest customer id in
  // use. Texts and fractions are read as integers, so 7.9 gives dt:c8. 9223372036854775806 still
  // has one successor, the largest signed 64-bit value; from there on adding one would overflow,
  // so the add is refused.
  const Case cases[] = {
      {"7", nullptr, "dt:c8"},
      {"\"7\"", nullptr, "dt:c8"},
      {"7.9", nullptr, "dt:c8"},
      {"9223372036854775806", nullptr, "dt:c9223372036854775807"},
      {"9223372036854775807", nullptr, nullptr},
      {"18446744073709551615", nullptr, nullptr},
      {"18446744073709551616", nullptr, nullptr},
      {"1e300", nullptr, nullptr},
      {"1", "dt:c9223372036854775807", nullptr},
  };
  for (const auto& c : cases) {
    std::string types = "[]";
    // With a counter of only 1, the record already in use is what exhausts the numbers.
    if (c.in_use) types = std::string(R"([{"id": ")") + c.in_use + R"(", "zh": "舊類型"}])";
    // The file is assembled as text so that each number reaches the parser exactly as written,
    // including those no integer type can hold.
    const std::string text = std::string(R"({"next_id": )") + c.next_id + R"(, "types": )" + types + "}";
    kb::test::write_file(file(), text);
    if (c.want) {
      EXPECT_EQ(add("新類型")["id"], c.want) << c.next_id;
      continue;
    }
    EXPECT_EQ(taken_error([] { add("新類型"); }), "已無可用的編號") << c.next_id;
    // The refusal has to come before any write, so the odd counter stays in the file as it was.
    EXPECT_EQ(bytes(), text) << c.next_id;
  }
}

TEST_F(StoreWrite, AddCutsNamesAndRefusesTakenOnes) {
  ASSERT_TRUE(ensure_seed());
  // The name has 26 characters between its blanks; trimming comes first, then the cut to 24, which
  // ends at the third 四.
  const json r = add("  一二三四五六七八九十一二三四五六七八九十一二三四五六  ", "", json("單一別名"));
  EXPECT_EQ(r["zh"], "一二三四五六七八九十一二三四五六七八九十一二三四");
  EXPECT_EQ(r["en"], r["zh"]);
  EXPECT_EQ(r["aliases"], json::array({"單一別名"}));  // a text is one item
  EXPECT_EQ(taken_error([] { add(""); }), "類型名稱不能是空的");
  EXPECT_EQ(taken_error([] { add("   "); }), "類型名稱不能是空的");
  // 其他 and its English form Other are reserved from the start, before any customer type exists.
  EXPECT_EQ(taken_error([] { add("其他"); }), "「其他」已經有了");
  // Both names are checked: a free Chinese name doesn't help when the English one is taken.
  EXPECT_EQ(taken_error([] { add("新的", "Other"); }), "「Other」已經有了");
  EXPECT_EQ(taken_error([] { add("新的", "regulation"); }), "「regulation」已經有了");  // case ignored
  // A built-in type's factory name stays taken after its names changed.
  ASSERT_TRUE(rename("dt:1", "學術文章", "Academic article"));
  // dt:1 now occupies its factory names and its new ones, so neither set can go to another type.
  EXPECT_EQ(taken_error([] { add("研究論文"); }), "「研究論文」已經有了");
  EXPECT_EQ(taken_error([] { add("ACADEMIC ARTICLE"); }), "「ACADEMIC ARTICLE」已經有了");
}

TEST_F(StoreWrite, RetiredTypesComeBackByNameWhateverTheLimit) {
  ASSERT_TRUE(ensure_seed());
  add("客戶合約", "Customer contract");
  ASSERT_TRUE(remove("dt:c1"));
  // Removing a type that is already retired changes nothing and reports false.
  EXPECT_FALSE(remove("dt:c1"));
  ASSERT_TRUE(remove("dt:4"));
  // Four built-in types are active here, so this adds 36 customer types, dt:c2 to dt:c37.
  fill_to(40);
  // Built-in types count towards the limit: 4 plus 36 makes 40, and a really new name is refused.
  EXPECT_EQ(taken_error([] { add("第四十一"); }), "自訂類型最多 40 個");
  // The name matches the retired dt:c1 without regard to case, so the add turns into a revival:
  // same id, active again, with the aliases cleaned from this request.
  const json revived = add("CUSTOMER CONTRACT", "customer contract", json::array({" 合約 ", ""}));
  EXPECT_EQ(revived["id"], "dt:c1");
  EXPECT_EQ(revived["retired"], false);
  EXPECT_EQ(revived["aliases"], json::array({"合約"}));
  EXPECT_EQ(active().size(), 41u);
  // A retired built-in type comes back under its id; restoring needs no room either.
  EXPECT_EQ(add("法規")["id"], "dt:4");
  ASSERT_TRUE(remove("dt:c2"));
  // Nothing is added here. Reviving dt:c1 and dt:4 brought the count to 42 and the removal left
  // 41, already above 40, so the restore below runs over the limit.
  fill_to(40);
  EXPECT_TRUE(restore("dt:c2"));
  // Restoring an active type or an unknown id reports false and doesn't throw.
  EXPECT_FALSE(restore("dt:c2"));
  EXPECT_FALSE(restore("dt:c999"));
}

TEST_F(StoreWrite, NamesStayUniqueOnEveryRoad) {
  ASSERT_TRUE(ensure_seed());
  add("客戶合約", "Customer contract");
  add("會議記錄", "Meeting minutes");
  ASSERT_TRUE(remove("dt:c2"));
  // Taken after the last successful change, so one comparison further down covers all the refusals
  // in between.
  const std::string before = bytes();
  EXPECT_EQ(taken_error([] { rename("dt:c1", "法規"); }), "「法規」已經有了");
  EXPECT_EQ(taken_error([] { rename("dt:c1", "新名", "Research paper"); }), "「Research paper」已經有了");
  // The new Chinese name is free but the English one is reserved. The change is refused as a
  // whole, so the Chinese name isn't stored either.
  EXPECT_EQ(taken_error([] { update("dt:c1", "zh", json{{"zh", "財報類"}, {"en", "other"}}); }), "「other」已經有了");
  // The revive road: the retired minutes type would take the contract's English name.
  EXPECT_EQ(taken_error([] { add("會議記錄", "customer contract"); }), "「customer contract」已經有了");
  EXPECT_EQ(bytes(), before);
  // A type may keep or re-case its own names.
  EXPECT_EQ((*rename("dt:c1", "客戶合約", "CUSTOMER CONTRACT"))["en"], "CUSTOMER CONTRACT");
  // A type's own current name is left out of the uniqueness check; otherwise saving a form with an
  // unchanged name would fail.
  EXPECT_EQ((*update("dt:4", "zh", json{{"zh", "法規"}}))["zh"], "法規");
  // An unknown id gives an empty result, while a bad name throws, so callers can tell the two
  // apart.
  EXPECT_FALSE(rename("dt:c9", "x"));
  EXPECT_EQ(taken_error([] { rename("dt:c1", " "); }), "類型名稱不能是空的");
}

TEST_F(StoreWrite, UpdateWritesSettingsIntoTheScreenLanguage) {
  ASSERT_TRUE(ensure_seed());
  add("客戶合約");
  // A copy taken before any change, used to show that an English update leaves the Chinese block
  // alone.
  const json zh_fields = record("dt:1")["profile"]["zh"]["fields"];
  update("dt:1", "en", json{{"fields", json::array({" Author ", "", "Year"})}});
  EXPECT_EQ(record("dt:1")["profile"]["en"]["fields"], json::array({"Author", "Year"}));
  EXPECT_EQ(record("dt:1")["profile"]["zh"]["fields"], zh_fields);
  update("dt:1", "zh", json{{"fields", "作者"}});  // a text is one item
  EXPECT_EQ(record("dt:1")["profile"]["zh"]["fields"], json::array({"作者"}));
  const std::string before = bytes();
  // Values that clean to nothing are ignored and don't clear what is stored: an empty list, a
  // number where a list belongs and a blank text.
  update("dt:1", "zh", json{{"fields", json::array()}, {"sections", 5}, {"summary", "  "}});
  EXPECT_EQ(bytes(), before);  // nothing to change: the same content
  // A record without a profile block takes flat settings.
  update("dt:c1", "en", json{{"detect", json::array({"甲方"})}, {"description", "合約"}});
  // The screen language has no effect here: the value lands at the top level of the record and no
  // profile block is created for it.
  EXPECT_EQ(record("dt:c1")["detect"], json::array({"甲方"}));
  EXPECT_FALSE(record("dt:c1").contains("profile"));
  EXPECT_FALSE(update("dt:c9", "zh", json{{"zh", "x"}}));

  struct Case {
    json given;
    json stored;  // null: nothing stored
  };
  // The same cleaning as on reading: 99 ends at 40, 7.9 at 7 and the text 5 is trimmed, while 0,
  // -3 and x store nothing.
  const Case cases[] = {{"12", 12}, {"0", nullptr}, {"x", nullptr}, {99, 40}, {7.9, 7}, {-3, nullptr}, {" 5 ", 5}};
  for (const auto& c : cases) {
    // The value is part of the name, which keeps the names unique across the loop; the text 12 and
    // a number 12 would differ by their quotes.
    add("分數" + core::dump_compact(c.given));
    // New records go to the end of the list, so the last one is the type just added.
    const std::string id = load().back()["id"];
    update(id, "zh", json{{"min_points", c.given}});
    const json rec = record(id);
    if (c.stored.is_null()) {
      EXPECT_FALSE(rec.contains("min_points")) << c.given;
    } else {
      EXPECT_EQ(rec["min_points"], c.stored) << c.given;
    }
  }
}

TEST_F(StoreWrite, GuidanceChangesOnlyTheHalvesItCarries) {
  ASSERT_TRUE(ensure_seed());
  const json factory = record("dt:3")["guidance"];
  // A plain text goes to the half of the screen language. Unlike other settings, an empty text is
  // stored here and clears that half.
  update("dt:3", "en", json{{"guidance", ""}});
  json g = record("dt:3")["guidance"];
  EXPECT_EQ(g["en"], "");
  EXPECT_EQ(g["zh"], factory["zh"]);
  EXPECT_EQ(g["triggers"], factory["triggers"]);
  // The English pool falls back to the Chinese text.
  for (const auto& entry : guidance_pool("en"))
    if (entry.name == "Financial report") EXPECT_EQ(entry.body, factory["zh"]);
  // A map decides by its own keys: the screen language is zh, yet only en and the triggers change.
  update("dt:3", "zh", json{{"guidance", json{{"en", "  Only English  "}, {"triggers", "財報"}}}});
  g = record("dt:3")["guidance"];
  EXPECT_EQ(g["en"], "Only English");
  EXPECT_EQ(g["zh"], factory["zh"]);
  EXPECT_EQ(g["triggers"], json::array({"財報"}));
  update("dt:3", "zh", json{{"guidance", "中文指示"}});
  EXPECT_EQ(record("dt:3")["guidance"]["zh"], "中文指示");
  update("dt:4", "zh", json{{"guidance", nullptr}});
  // A null guidance acts as an empty text for the screen language, so a type without guidance
  // gains an empty Chinese half.
  EXPECT_EQ(record("dt:4")["guidance"], (json{{"zh", ""}}));

  // One half is cut at 4000 characters; with plain ASCII that equals 4000 bytes.
  EXPECT_EQ(_clean_guidance(json(std::string(5000, 'a')), "en")["en"].get<std::string>().size(), 4000u);
  // Inside a map, a null half and triggers with only blanks carry nothing, which leaves an empty
  // map.
  EXPECT_EQ(_clean_guidance(json{{"zh", nullptr}, {"triggers", json::array({"", " "})}}), json::object());
}

TEST_F(StoreWrite, AnUnreadableFileIsNeverReplaced) {
  // Only the closing brackets are missing. The record inside looks usable, but saving what could
  // be recovered would lose the rest, so no part of it is used.
  const std::string broken = "{\"types\": [ {\"id\": \"dt:c1\", \"zh\": \"合約\"} ";
  kb::test::write_file(file(), broken);
  // A broken file still counts as existing, so seeding mustn't put the factory records over it.
  EXPECT_FALSE(ensure_seed());
  EXPECT_EQ(migrate_guidance(), 0);
  // Every changing call is listed, since each has to read the store before it writes. A new one
  // belongs here too.
  const std::vector<std::function<void()>> changes = {
      [] { add("新類型"); },           [] { update("dt:1", "zh", json{{"zh", "x"}}); },
      [] { rename("dt:1", "x"); },     [] { remove("dt:1"); },
      [] { restore("dt:1"); },         [] { purge("dt:c1"); }};
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "a change went through";
    } catch (const StoreUnreadable& e) {
      EXPECT_NE(std::string(e.what()).find("doc_types.json"), std::string::npos) << e.what();
    }
    // Compared after each change, so a failure points at the call that wrote.
    EXPECT_EQ(bytes(), broken);
  }
}

TEST_F(StoreWrite, ConcurrentAddsGetDistinctIds) {
  ASSERT_TRUE(ensure_seed());
  std::vector<std::thread> threads;
  // Sized in advance: each thread writes only its own slot and the vector never reallocates, so
  // the test needs no lock.
  std::vector<std::string> ids(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { ids[i] = add("並行" + std::to_string(i))["id"].get<std::string>(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u);
  // Five seeded plus twenty added. Distinct ids alone wouldn't reveal a lost write, where two
  // threads read the same file and the later save drops the other's record; this count does.
  EXPECT_EQ(load().size(), 25u);
  EXPECT_EQ(doc()["next_id"], 20);
}

TEST_F(StoreWrite, UsageCountsLeadingBlockTypesById) {
  ASSERT_TRUE(ensure_seed());
  add("客戶合約", "Customer contract");
  const fs::path wiki = dir_.path() / "wiki";
  // Writes under summaries, below the folder that is handed to the counter.
  auto page = [&](const std::string& name, const std::string& text) {
    kb::test::write_file(wiki / "summaries" / name, text);
  };
  page("a.md", "---\ntype: summary\ndoc_type: 法規\n---\n\n# A\n");
  page("b.md", "---\r\ndoc_type: Regulation\r\n---\r\n");
  // The first doc_type line wins and its value is trimmed, so this page counts for 會議紀要 and not
  // for 法規.
  page("c.md", "---\ndoc_type:  會議紀要 \ndoc_type: 法規\n---\n");
  page("d.md", "---\ndoc_type: Customer contract\n---\n");
  page("e.md", "---\ntype: summary\n---\n\ndoc_type: 法規\n");  // only in the body
  page("f.md", "# no front matter\ndoc_type: 法規\n");
  page("g.md", "---\ndoc_type:\n---\n");
  page("h.txt", "---\ndoc_type: 法規\n---\n");
  const auto usage = _doctype_usage(wiki);
  // Pages a and b name the same type in two languages and add up under dt:4. A name with no
  // matching type is counted under its own text. Pages e to h add nothing: the line is in the
  // body, there is no leading block, the value is empty, or the file isn't Markdown.
  EXPECT_EQ(usage, (std::map<std::string, int64_t>{{"dt:4", 2}, {"會議紀要", 1}, {"dt:c1", 1}}));
  EXPECT_TRUE(_doctype_usage(dir_.path() / "missing").empty());
}

TEST(Templates, ListingAndPayloadFollowTheTable) {
  ASSERT_EQ(TEMPLATES.size(), 6u);
  const json en = listing("EN-us");
  const json zh = listing("");
  std::vector<std::string> ids;
  for (const auto& t : en) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"contract", "meeting", "sop", "quality", "training", "research_note"}));
  // The listing carries counts in place of the lists themselves; the full content comes from
  // payload.
  EXPECT_EQ(en[4], (json{{"id", "training"}, {"icon", "\U0001F393"}, {"name", "Training material"},
                         {"zh", "教育訓練教材"}, {"en", "Training material"}, {"fields", 8}, {"sections", 5},
                         {"detect", 11}}));
  EXPECT_EQ(zh[4]["name"], "教育訓練教材");
  // Counts follow the language too: this template has 10 Chinese detect words and 11 English ones.
  EXPECT_EQ(zh[4]["detect"], 10);
  EXPECT_EQ(zh[1]["icon"], "\U0001F5D2\uFE0F");

  // Counts exact matches, to prove that a word shared by several source lists ends up in the
  // merged list once.
  auto count = [](const json& list, const std::string& item) {
    return std::count(list.begin(), list.end(), json(item));
  };
  EXPECT_EQ(count((*payload("sop"))["aliases"], "SOP"), 1);
  const json quality = (*payload("quality"))["guidance"]["triggers"];
  EXPECT_EQ(quality.size(), 23u);
  EXPECT_EQ(count(quality, "8D"), 1);
  EXPECT_EQ(count((*payload("research_note"))["guidance"]["triggers"], "EPS"), 1);
  const json meeting = *payload("meeting");
  EXPECT_EQ(meeting["profile"]["en"]["min_points"], 8);
  EXPECT_FALSE(meeting["profile"]["zh"].contains("math"));
  EXPECT_NE(meeting["guidance"]["zh"].get<std::string>().find("會議記錄"), std::string::npos);
  // Lookup takes the exact id only: names, another capital letter or a trailing blank find
  // nothing.
  for (const char* id : {"客戶合約", "Contract", "contract ", ""}) EXPECT_FALSE(payload(id)) << id;
}

TEST_F(StoreWrite, ATemplateTypeWinsItsAliasesOverTheBuiltInTable) {
  ASSERT_TRUE(ensure_seed());
  const json p = *payload("research_note");
  const json added = add(p["zh"], p["en"], p["aliases"]);
  // Names and aliases go in through add, the profile and guidance through this second call. Both
  // blocks are maps that carry their own languages, so the screen language may be empty.
  update(added["id"], "", json{{"profile", p["profile"]}, {"guidance", p["guidance"]}});
  // The alias given with the template resolves to the new type's name in the asked language.
  EXPECT_EQ(normalize_doctype("研究報告", "zh"), "投資研究報告");
  EXPECT_EQ(normalize_doctype("analyst report", "en"), "Investment research note");
  const json rec = record(added["id"]);
  EXPECT_EQ(rec["profile"]["en"]["fields"].size(), 10u);
  EXPECT_EQ(rec["guidance"]["triggers"].size(), 21u);
  // Adding the same template twice is refused by name, because the first copy is active and not
  // retired.
  EXPECT_EQ(taken_error([&] { add(p["zh"], p["en"], p["aliases"]); }), "「投資研究報告」已經有了");
}

}  // namespace
}  // namespace kb::doctypes
