// The reports folder: slugs and stems, saving with a failing renderer, listing, reading,
// deleting, pruning, download names, the access seam's report decisions, and random
// sections through both renderers.
#include <gtest/gtest.h>

#include <map>

#include <memory>
#include <random>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "fixtures.h"
#include "http/gate.h"
#include "report/docx.h"
#include "report/pdf.h"
#include "report/store.h"
#include "settings/config.h"
#include "support.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;

TEST(Slug, Table) {
  struct Case {
    std::string title;
    std::string slug;
  };
  // Characters not allowed in file names vanish without a substitute, and a run of blanks, the
  // ideographic one included, becomes one underscore: "Q3/Q4: plan?" gives Q3Q4_plan. When nothing
  // is left the name is "report". One hundred letters are cut to 60.
  const std::vector<Case> cases = {
      {"Q3/Q4: plan?", "Q3Q4_plan"},
      {"\\/:*?\"<>|", "report"},
      {"   ", "report"},
      {"  a   b\tc  ", "a_bc"},  // the tab is a control character, dropped
      {"a \u3000 b", "a_b"},
      {"工作表1 採購清單", "工作表1_採購清單"},
      {"tab\x01" "ctl\x7f" "x", "tabctlx"},
      {std::string(100, 'x'), std::string(60, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify_filename(c.title), c.slug) << c.title;
  // Sixty four-byte characters would be 240 bytes: the cap is 180, on a character boundary.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "𠀀";
  const std::string slug = slugify_filename(wide);
  // 180 bytes are 45 of these characters, so here the byte limit applies before the limit of 60
  // characters does.
  EXPECT_EQ(slug.size(), 180u);
  EXPECT_TRUE(core::is_valid_utf8(slug));
}

TEST(DownloadNames, Table) {
  struct Case {
    const char* file;
    const char* lang;
    const char* display;
    const char* ascii;
  };
  // The date moves from the front of the stem to its end and the time is dropped. For the ASCII
  // name each run of other characters becomes one underscore, so "a  b!c" gives a_b_c. Too short a
  // remainder is left out: the single "1" of the Chinese name and "ab" both go, while "notes"
  // stays. The extension keeps its case.
  for (const Case& c : {Case{"20260807_143025_工作表1採購清單.pdf", "zh", "彙整報告_工作表1採購清單_20260807.pdf", "report_20260807.pdf"},
                        Case{"20260807_143025_Sheet_1_list.docx", "en", "Report_Sheet_1_list_20260807.docx",
                             "report_Sheet_1_list_20260807.docx"},
                        Case{"20260807_143025_ .pdf", "en", "Report_20260807.pdf", "report_20260807.pdf"},
                        Case{"notes.pdf", "zh", "彙整報告_notes.pdf", "report_notes_20990101.pdf"},
                        Case{"ab.pdf", "en", "Report_ab.pdf", "report_20990101.pdf"},
                        Case{"20260807_143025_a  b!c.PDF", "en", "Report_a  b!c_20260807.PDF", "report_a_b_c_20260807.PDF"}}) {
    EXPECT_EQ(download_name(c.file, c.lang), c.display) << c.file;
    // The second argument is the date for names without a stamp of their own. The display name has
    // no such fallback and simply carries no date.
    EXPECT_EQ(download_name_ascii(c.file, "20990101"), c.ascii) << c.file;
  }
  test::EnvGuard kb("KB_LANG", std::string("en"));
  settings::reload();
  // No language is passed, so KB_LANG chooses the prefix, here the English one.
  EXPECT_EQ(download_name("notes.pdf", ""), "Report_notes.pdf");
  settings::reload();
}

class Store : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path(); }
  fs::path dir() const { return reports_dir(base()); }
  // Options with a fixed clock, which makes the stamp in the stem predictable and lets two saves
  // fall in the same second. The time is captured by value because the function is called after
  // this one has returned.
  static SaveOptions at(std::time_t when) {
    SaveOptions o;
    o.now = [when] { return when; };
    return o;
  }
  // The smallest report with content; callers vary the title, which decides the stem.
  static ReportDoc titled(const std::string& title, const std::string& lang = "en") {
    ReportFields f;
    f.title = title;
    f.lang = lang;
    f.sections = json::array({json{{"heading", "h"}, {"body", "b"}}});
    return ReportDoc(f);
  }
  // The file time of a whole second (read from one clock only, so it never lands a second
  // early when the wall clock ticks between two readings).
  static fs::file_time_type file_time(std::time_t when) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{when}});
  }
  // Gives the files of one report the same time, passing over those that do not exist. The access
  // file is not touched, and extensions in capitals are not matched where file names are
  // case-sensitive.
  void set_time(const std::string& stem, std::time_t when) {
    for (const char* ext : {".docx", ".pdf", ".json"}) {
      const fs::path p = dir() / (stem + ext);
      if (fs::exists(p))
        fs::last_write_time(p, file_time(when));
    }
  }
  test::TempDir dir_;
};

TEST_F(Store, SavesFourFilesAndTheRecord) {
  const std::time_t when = 1786000000;
  const json r = save_report(base(), test::chinese_fixture(), "dt:4", at(when));
  // The title as a slug: the angle brackets and the slash are dropped, so <b> leaves "b" and </b>
  // too, while & and ; are allowed and stay.
  const std::string stem = core::format_local(when, "%Y%m%d_%H%M%S") + "_資安b韌性b_&amp;_報告";
  EXPECT_EQ(r["stem"], stem);
  EXPECT_EQ(r["title"], "資安<b>韌性</b> &amp; 報告");
  ASSERT_EQ(r["files"].size(), 2u);
  EXPECT_EQ(r["files"][0]["format"], "docx");
  EXPECT_EQ(r["files"][1]["name"], stem + ".pdf");
  // The cast gives the JSON comparison a signed integer to hold against the recorded size.
  EXPECT_EQ(r["files"][1]["size"], static_cast<int64_t>(fs::file_size(dir() / (stem + ".pdf"))));
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(r["preview"], true);
  // The access key is stored exactly as passed, without a line feed.
  EXPECT_EQ(test::read_file(dir() / (stem + ".acl")), "dt:4");
  const std::string stored = test::read_file(dir() / (stem + ".json"));
  EXPECT_EQ(stored.rfind("{\n \"title\": \"資安", 0), 0u);  // indented by one blank, characters as they are
  EXPECT_EQ(read_report(base(), stem), test::chinese_fixture().to_dict());
  EXPECT_EQ(report_acl(base(), stem), "dt:4");
  EXPECT_EQ(report_lang(base(), stem), "zh");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_FALSE(core::is_temp_name(e.path().filename().string()));
}

TEST_F(Store, OneRendererFailingLeavesTheOther) {
  SaveOptions o = at(1786000000);
  // The path is shared through a pointer so that every copy of the renderer function writes to the
  // same place; the test reads it after the save.
  auto written = std::make_shared<fs::path>();
  // Leaves a half-written file and then throws, so the save has to remove the temporary as well as
  // carry on with the other format.
  o.docx = [written](const ReportDoc&, const fs::path& p) {
    test::write_file(p, "half");
    *written = p;
    throw std::runtime_error("writer refused: cannot open " + p.string());
  };
  testing::internal::CaptureStdout();
  const json r = save_report(base(), titled("Failing docx"), "", o);
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string stem = r["stem"];
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["format"], "pdf");
  // The record names the file but not the folder; the console shows the whole path.
  EXPECT_EQ(r["errors"],
            json::array({"docx:RuntimeError writer refused: cannot open " + written->filename().string()}));
  EXPECT_NE(console.find(written->string()), std::string::npos) << console;
  EXPECT_TRUE(r["preview"]);
  EXPECT_FALSE(fs::exists(dir() / (stem + ".docx")));
  EXPECT_TRUE(fs::exists(dir() / (stem + ".pdf")));
  EXPECT_TRUE(fs::exists(dir() / (stem + ".json")));
  // An empty access key is stored as "*".
  EXPECT_EQ(test::read_file(dir() / (stem + ".acl")), "*");
  EXPECT_NE(console.find("  [report] docx 產出失敗 —— 完整堆疊:\n"), std::string::npos) << console;
  EXPECT_NE(console.find("writer refused"), std::string::npos);
  EXPECT_NE(console.find(" 語言=en 章節=1 有對照表=False"), std::string::npos) << console;
  EXPECT_NE(console.find("  [report] 環境:字型="), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_FALSE(core::is_temp_name(e.path().filename().string()));

  // Both failing: no downloadable file, still the access file and the preview.
  o.pdf = o.docx;
  testing::internal::CaptureStdout();
  const json both = save_report(base(), titled("Both fail"), "-", o);
  testing::internal::GetCapturedStdout();
  // With no rendering there is nothing to download, yet the report can still be read by its stem.
  // The listing leaves it out, because an entry needs a rendering as well as the .json.
  EXPECT_TRUE(both["files"].empty());
  EXPECT_EQ(both["errors"].size(), 2u);
  EXPECT_TRUE(read_report(base(), both["stem"]));
  for (const auto& entry : list_reports(base())) EXPECT_NE(entry["stem"], both["stem"]);
}

// The .json is the mark of a whole report: when it cannot be written (a full disk), the
// renderings and the access file go again, so no half report is left to list or remove.
TEST_F(Store, AReportWhoseMarkCannotBeWrittenLeavesNoFileBehind) {
  // The .docx renderer is replaced by one that sabotages a later step of the same save; the PDF is
  // rendered as usual.
  SaveOptions o = at(1786000000);
  o.docx = [this](const ReportDoc&, const fs::path& p) {
    test::write_file(p, "docx");
    // The temporary is ".<stem>.docx.<pid>_<n>.tmp": a folder where the mark must go.
    const std::string name = p.filename().string();
    // Takes the stem out of the temporary's name: for ".S.docx.1_1.tmp" the search finds position
    // 2, and one character from position 1 is "S". A folder named S.json then stands in the way of
    // the file.
    fs::create_directories(dir() / (name.substr(1, name.find(".docx.") - 1) + ".json"));
  };
  testing::internal::CaptureStdout();
  const json r = save_report(base(), titled("No mark"), "dt:4", o);
  testing::internal::GetCapturedStdout();
  const std::string stem = r["stem"];
  // The record must not offer renderings that were removed again, even though both had been
  // written before the .json failed.
  EXPECT_TRUE(r["files"].empty()) << r.dump();
  EXPECT_FALSE(r["preview"]);
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("preview:", 0), 0u) << r.dump();
  for (const char* ext : {".docx", ".pdf", ".acl"}) EXPECT_FALSE(fs::exists(dir() / (stem + ext))) << ext;
  EXPECT_TRUE(list_reports(base()).empty());
}

// A save cut off by a crash leaves a claimed stem (its .acl) without its mark: start-up
// removes every file of it, and leaves whole reports and files placed by hand alone.
TEST_F(Store, PartialReportsOfAnEarlierRunAreRemovedWhole) {
  const json whole = save_report(base(), titled("Whole"), "*", at(1786000000));
  const std::string w = whole["stem"];
  // The three cut stems stand for a save ended after claiming the stem, after the first rendering
  // and after the second.
  const std::map<std::string, std::vector<std::string>> left = {
      {"20260101_000000_cut_after_docx", {".acl", ".docx"}},
      {"20260101_000000_cut_after_pdf", {".acl", ".docx", ".pdf"}},
      {"20260101_000000_cut_at_claim", {".acl"}},
      {"notes", {".pdf"}},  // by hand: no access file
  };
  for (const auto& [stem, exts] : left)
    for (const auto& ext : exts) test::write_file(dir() / (stem + ext), "x");
  // The count is of files, not reports: two, three and one.
  EXPECT_EQ(remove_partial_reports(base()), 6u);
  // Only the stem without an access file may still be there, so the expected value is simply
  // whether this is "notes".
  for (const auto& [stem, exts] : left)
    for (const auto& ext : exts) EXPECT_EQ(fs::exists(dir() / (stem + ext)), stem == "notes") << stem << ext;
  for (const char* ext : {".docx", ".pdf", ".json", ".acl"}) EXPECT_TRUE(fs::exists(dir() / (w + ext))) << ext;
  EXPECT_EQ(list_reports(base()).size(), 1u);
  // A folder that does not exist is an ordinary case and gives zero, not an error.
  EXPECT_EQ(remove_partial_reports(base() / "missing"), 0u);
}

TEST_F(Store, AStemAlreadyTakenGetsASuffix) {
  const SaveOptions o = at(1786000000);
  const json a = save_report(base(), titled("Same"), "*", o);
  const json b = save_report(base(), titled("Same"), "*", o);
  const json c = save_report(base(), titled("Same"), "*", o);
  // All three saves share title and second, so only the suffix can tell them apart; counting
  // begins at 2.
  EXPECT_EQ(b["stem"], a["stem"].get<std::string>() + "_2");
  EXPECT_EQ(c["stem"], a["stem"].get<std::string>() + "_3");
  // A deleted report frees its stem; a stem whose only file left is its .acl counts as taken.
  delete_report(base(), c["stem"]);
  EXPECT_EQ(save_report(base(), titled("Same"), "*", o)["stem"], a["stem"].get<std::string>() + "_3");
  test::write_file(dir() / (a["stem"].get<std::string>() + "_4.acl"), "*");
  // The whole reports hold the plain stem, _2 and _3, and the lone access file holds _4, so _5 is
  // the first one free.
  EXPECT_EQ(save_report(base(), titled("Same"), "*", o)["stem"], a["stem"].get<std::string>() + "_5");
  // Four reports are listed, not five: _4 takes up a stem but has neither a rendering nor a .json.
  EXPECT_EQ(list_reports(base()).size(), 4u);
}

TEST_F(Store, ListingGroupsTitlesAndOrder) {
  fs::create_directories(dir());
  test::write_file(dir() / "20260807_143025_Sheet_1_list.pdf", "pdf");
  // The extension in capitals must be recognised as docx and still be reported under the name it
  // has on disk.
  test::write_file(dir() / "20260807_143025_Sheet_1_list.DOCX", "docx!");
  test::write_file(dir() / "20260807_143025_Sheet_1_list.json", "{}");
  test::write_file(dir() / "only_json.json", "{}");
  test::write_file(dir() / "only_json.acl", "*");
  test::write_file(dir() / "notes.pdf", "n");
  test::write_file(dir() / ".notes.pdf.123.tmp", "half");
  test::write_file(dir() / "20260101_000000_old.pdf", "o");
  test::write_file(dir() / "20260101_000000_old.json", "{}");
  test::write_file(dir() / "20260202_000000_half.docx", "h");  // a save that never wrote its mark
  test::write_file(dir() / "20260202_000000_half.acl", "*");
  // A folder does not count as a rendering despite its name, so the .json beside it does not make
  // a report.
  fs::create_directories(dir() / "folder.pdf");
  test::write_file(dir() / "folder.json", "{}");
  test::write_file(base() / "outside.pdf", "out");
  fs::create_symlink(base() / "outside.pdf", dir() / "escape.pdf");
  set_time("20260807_143025_Sheet_1_list", 1786000000);
  // set_time does not reach this file because of its capitals. It is made five seconds newer than
  // the rest, which shows below that "created" is the latest of the file times.
  fs::last_write_time(dir() / "20260807_143025_Sheet_1_list.DOCX", file_time(1786000005));
  set_time("notes", 1786000005);
  set_time("20260101_000000_old", 1700000000);

  // Only whole reports: a rendering without its .json (notes.pdf placed by hand, the half
  // save) is not listed.
  const json list = list_reports(base());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["stem"], "20260807_143025_Sheet_1_list");
  // The title is won from the stem: the stamp is cut off and the underscores become blanks.
  EXPECT_EQ(list[0]["title"], "Sheet 1 list");
  EXPECT_EQ(list[0]["files"], json::parse(R"([{"format": "docx", "name": "20260807_143025_Sheet_1_list.DOCX", "size": 5},
                                               {"format": "pdf", "name": "20260807_143025_Sheet_1_list.pdf", "size": 3}])"));
  // Five bytes of docx and three of pdf; the .json is not part of the size.
  EXPECT_EQ(list[0]["size"], 8);
  EXPECT_EQ(list[0]["created"], 1786000005);
  EXPECT_EQ(list[0]["preview"], true);
  EXPECT_EQ(list[1]["title"], "old");
  EXPECT_EQ(list_reports(base() / "missing"), json::array());
}

TEST_F(Store, ReadingAclAndLanguage) {
  fs::create_directories(dir());
  // The files cover text that does not parse, JSON that is not an object, languages in several
  // spellings, and an access file holding only white space.
  test::write_file(dir() / "bad.json", "{not json");
  test::write_file(dir() / "list.json", "[1]");
  test::write_file(dir() / "en.json", R"({"lang": "EN-gb"})");
  test::write_file(dir() / "fr.json", R"({"lang": "fr"})");
  test::write_file(dir() / "none.json", R"({"title": "x"})");
  test::write_file(dir() / "blank.acl", " \n");
  test::write_file(dir() / "g.acl", "dt:0,dt:4");
  EXPECT_FALSE(read_report(base(), "bad"));
  // Valid JSON is not enough; the top level must be an object.
  EXPECT_FALSE(read_report(base(), "list"));
  EXPECT_FALSE(read_report(base(), ""));
  // A stem that names no file, such as an empty one or "..", is refused before anything is read.
  EXPECT_FALSE(read_report(base(), ".."));
  EXPECT_TRUE(read_report(base(), "../reports/en"));  // reduced to "en"
  EXPECT_EQ(report_lang(base(), "en"), "en");
  // A stored language other than English is reported as "zh", while a missing field or a missing
  // report gives an empty text, so callers can tell "unknown" apart.
  EXPECT_EQ(report_lang(base(), "fr"), "zh");
  EXPECT_EQ(report_lang(base(), "none"), "");
  EXPECT_EQ(report_lang(base(), "missing"), "");
  EXPECT_EQ(report_acl(base(), "blank"), "*");
  // With no access file, or a blank one, the report has the key "*".
  EXPECT_EQ(report_acl(base(), "missing"), "*");
  // Only the last part of the path is used, so this reads g.acl in the reports folder.
  EXPECT_EQ(report_acl(base(), "x/../g"), "dt:0,dt:4");
}

TEST_F(Store, DeleteRemovesRegularFilesAndLinksNeverFollowed) {
  fs::create_directories(dir());
  for (const char* ext : {".docx", ".pdf", ".json", ".acl"}) test::write_file(dir() / (std::string("r") + ext), "x");
  // The folder part of the stem is dropped, and the names come back in a fixed order with the
  // access file last.
  EXPECT_EQ(delete_report(base(), "sub/r"), (std::vector<std::string>{"r.docx", "r.pdf", "r.json", "r.acl"}));
  EXPECT_FALSE(fs::exists(dir() / "r.acl"));
  EXPECT_TRUE(delete_report(base(), "r").empty());
  fs::create_directories(dir() / "d.pdf");
  test::write_file(base() / "target.pdf", "keep me");
  fs::create_symlink(base() / "target.pdf", dir() / "l.pdf");
  // The folder d.pdf matches by name but is no regular file, so it is neither removed nor
  // reported.
  EXPECT_TRUE(delete_report(base(), "d").empty());
  EXPECT_TRUE(fs::is_directory(dir() / "d.pdf"));
  // The link itself is removed, and the file it points to outside the folder keeps its content.
  EXPECT_EQ(delete_report(base(), "l"), (std::vector<std::string>{"l.pdf"}));
  EXPECT_EQ(test::read_file(base() / "target.pdf"), "keep me");
  EXPECT_TRUE(delete_report(base(), "").empty());
  EXPECT_TRUE(delete_report(base() / "missing", "r").empty());
}

TEST_F(Store, PruneKeepsTheNewestAndTheOneJustSaved) {
  const json a = save_report(base(), titled("Alpha"), "*", at(1786000000));
  const json b = save_report(base(), titled("Beta"), "dt:4", at(1786000100));
  const json c = save_report(base(), titled("Beta"), "dt:4", at(1786000100));  // the same second
  // Pruning goes by the file times, so they are set by hand and the result does not depend on how
  // fast the test runs.
  set_time(a["stem"], 1786000000);
  set_time(b["stem"], 1786000100);
  set_time(c["stem"], 1786000100);
  // A limit of zero or below switches pruning off; it does not mean "remove everything".
  EXPECT_TRUE(prune_reports(base(), 0).empty());
  EXPECT_TRUE(prune_reports(base(), -1).empty());
  // Keep 2 with Beta_2 just saved: it takes one place, the newest other (Beta, first of
  // its second by name) the other; Alpha goes, its access file too.
  const std::string as = a["stem"], bs = b["stem"];
  EXPECT_EQ(prune_reports(base(), 2, c["stem"]),
            (std::vector<std::string>{as + ".docx", as + ".pdf", as + ".json", as + ".acl"}));
  EXPECT_FALSE(fs::exists(dir() / (as + ".acl")));
  EXPECT_EQ(list_reports(base()).size(), 2u);
  // Keep 1 with Beta_2 just saved: the one place is its own, however the times sort.
  EXPECT_EQ(prune_reports(base(), 1, c["stem"]),
            (std::vector<std::string>{bs + ".docx", bs + ".pdf", bs + ".json", bs + ".acl"}));
  ASSERT_EQ(list_reports(base()).size(), 1u);
  EXPECT_EQ(list_reports(base())[0]["stem"], c["stem"]);
  // One report under a limit of one leaves nothing to remove, also when no stem is named as just
  // saved.
  EXPECT_TRUE(prune_reports(base(), 1).empty());
}

// A report another save is still writing is no whole report yet: a prune that runs
// meanwhile neither removes it nor counts it (that save prunes in its turn).
TEST_F(Store, PruneLeavesAloneWhatASaveStillWrites) {
  const json older = save_report(base(), titled("Older"), "*", at(1786000000));
  const json old = save_report(base(), titled("Old"), "*", at(1786000050));
  set_time(older["stem"], 1786000000);
  set_time(old["stem"], 1786000050);
  std::vector<std::string> removed_meanwhile;
  SaveOptions o = at(1786000100);
  // Running the prune from inside the PDF renderer fixes the moment exactly, without threads or
  // waiting.
  o.pdf = [&](const ReportDoc&, const fs::path& p) {
    // The .docx of this save is in place, its .pdf not yet.
    removed_meanwhile = prune_reports(base(), 1);
    test::write_file(p, "pdf");
  };
  const json saving = save_report(base(), titled("Saving"), "*", o);
  const std::string older_stem = older["stem"], old_stem = old["stem"];
  // With a limit of one, Old is kept as the newest whole report and Older goes. Had the unfinished
  // save been counted, Old would have been removed too.
  EXPECT_EQ(removed_meanwhile,
            (std::vector<std::string>{older_stem + ".docx", older_stem + ".pdf", older_stem + ".json", older_stem + ".acl"}));
  EXPECT_EQ(saving["files"].size(), 2u) << saving.dump();
  // The save's own prune afterwards keeps it alone, whole.
  EXPECT_EQ(prune_reports(base(), 1, saving["stem"]),
            (std::vector<std::string>{old_stem + ".docx", old_stem + ".pdf", old_stem + ".json", old_stem + ".acl"}));
  const json listing = list_reports(base());
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["stem"], saving["stem"]);
  EXPECT_EQ(listing[0]["files"].size(), 2u);
}

TEST_F(Store, PruneWithKeepTwoOverThree) {
  const json a = save_report(base(), titled("One"), "*", at(1786000000));
  const json b = save_report(base(), titled("Two"), "*", at(1786000200));
  const json c = save_report(base(), titled("Three"), "*", at(1786000200));
  // Two and Three get the same second and One an earlier one, so One is the report to go whichever
  // way the tie is resolved.
  set_time(a["stem"], 1786000000);
  set_time(b["stem"], 1786000200);
  set_time(c["stem"], 1786000200);
  test::EnvGuard keep("KB_REPORT_KEEP", std::string("2"));
  settings::reload();
  // In this form the second argument is the stem just saved and the limit comes from
  // KB_REPORT_KEEP. The explicit conversion to a string picks this overload over the one that
  // takes a number.
  const std::vector<std::string> removed = prune_reports(base(), c["stem"].get<std::string>());
  settings::reload();
  const std::string as = a["stem"];
  EXPECT_EQ(removed, (std::vector<std::string>{as + ".docx", as + ".pdf", as + ".json", as + ".acl"}));
  EXPECT_FALSE(fs::exists(dir() / (as + ".acl")));
}

// ---- The access seam's stand-in decisions for reports.

TEST(ReportAccess, CanReadReportAndGrantKey) {
  http::AdminOnlyAccess access;
  const json granted = json{{"username", "u"}, {"role", "user"}, {"grants", json::array({"dt:0", "dt:1"})}};
  struct Case {
    std::optional<std::string> acl;
    bool granted;
  };
  // Every key in the list must be among the user's grants: "dt:0,dt:4" fails because dt:4 is
  // missing. Empty parts are skipped. Blanks around the whole text are trimmed but those inside
  // the list are not, so "dt:0, dt:1" looks for a key with a leading blank and fails. "*" or an
  // empty text is closed to ordinary users, "-" is open to them.
  for (const Case& c : {Case{"dt:0", true}, Case{"dt:0,dt:1", true}, Case{"dt:1,,dt:0", true}, Case{"dt:0,dt:4", false},
                        Case{"*", false}, Case{"-", true}, Case{" - ", true}, Case{"", false}, Case{"  ", false},
                        Case{"dt:0, dt:1", false}}) {
    EXPECT_EQ(access.can_read_report(granted, *c.acl), c.granted) << *c.acl;
    EXPECT_TRUE(access.can_read_report(http::local_admin(), *c.acl));
    // A call without a user record is let through, unlike a record that is not an object, which is
    // refused further down.
    EXPECT_TRUE(access.can_read_report(std::nullopt, *c.acl));
  }
  const json none = json{{"username", "n"}, {"role", "user"}, {"grants", json::array()}};
  EXPECT_TRUE(access.can_read_report(none, "-"));
  EXPECT_FALSE(access.can_read_report(none, "dt:0"));
  EXPECT_FALSE(access.can_read_report(json("not a record"), "dt:0"));

  EXPECT_EQ(access.grant_key(json{{"role", "admin"}, {"grants", json::array({"dt:1"})}}), "*");
  EXPECT_EQ(access.grant_key(none), "-");
  // Grants are trimmed, empty ones dropped and the rest sorted, so the same set of grants gives
  // the same key whatever its order.
  EXPECT_EQ(access.grant_key(json{{"role", "user"}, {"grants", json::array({"dt:c2", " dt:0 ", ""})}}), "dt:0,dt:c2");
  // A missing list of grants is not the same as an empty one: it gives "*", which ordinary users
  // cannot read, instead of "-".
  EXPECT_EQ(access.grant_key(json{{"role", "user"}}), "*");
  EXPECT_EQ(access.grant_key(std::nullopt), "*");
  // The base class fails closed.
  struct Bare : http::ReadAccess {
    bool can_read(const std::optional<json>&, const std::string&) override { return true; }
    bool can_read_source(const std::optional<json>&, const std::filesystem::path&, const std::string&) override {
      return true;
    }
  } bare;
  // Bare allows everything in the two methods it must define, so these results come from the base
  // class defaults alone.
  EXPECT_FALSE(bare.can_read_report(granted, "-"));
  EXPECT_EQ(bare.grant_key(none), "*");
}

// ---- Random sections through both renderers: a file or an error, never a crash.

json random_value(std::mt19937& rng, int depth);

// Mixes harmless text with pieces that cause trouble: a control character, a byte that is not
// valid UTF-8, the noncharacter U+FFFE, markup, a four-byte character, and a long run without
// blanks for line breaking. Up to 40 pieces are joined, and none gives an empty text.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a", " ", "\n", "中文", "\x01", "\xff", "\xEF\xBF\xBE", "<b>", "&", "𠀀",
                                                  "\t", "長長長長長長長長長長長長長長長長", "word ", "\r\n", "\u00A0", ""};
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

json random_value(std::mt19937& rng, int depth) {
  // Beyond depth 2 only the four plain cases can be drawn, so lists and objects stop nesting and
  // the recursion always ends.
  switch (rng() % (depth > 2 ? 4 : 6)) {
    case 0: return random_text(rng);
    case 1: return nullptr;
    case 2: return static_cast<int>(rng() % 1000);
    case 3: return rng() % 2 == 0;
    case 4: {
      json a = json::array();
      // The remainder gives zero to five elements, so empty lists occur too.
      for (int i = rng() % 6; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // Uses the key names the section reader looks for, each with an even chance, so that wrong
      // types land where the reader expects texts, lists or tables.
      for (const char* k : {"heading", "body", "bullets", "table", "headers", "rows"})
        if (rng() % 2) o[k] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(RenderFuzz, RandomSectionsGiveAFileOrAnError) {
  // The fixed seed makes a failing round come back on the next run with the same standard library;
  // the distribution used in random_text may draw differently in another one.
  std::mt19937 rng(20261216);
  test::TempDir dir;
  for (int round = 0; round < 25; ++round) {
    ReportFields f;
    f.title = random_text(rng);
    f.summary = random_text(rng);
    f.lang = round % 2 ? "en" : "zh";
    json sections = json::array();
    for (int i = rng() % 5; i > 0; --i) {
      json s = random_value(rng, 0);
      // Purely random values seldom form a table, so about half the sections are rebuilt with
      // headers and rows in the right places and random content inside them.
      if (rng() % 2) {
        json rows = json::array();
        // Starting at depth 1 leaves room for lists nested in a row, and a row may also be a plain
        // value or an object.
        for (int r = rng() % 4; r > 0; --r) rows.push_back(random_value(rng, 1));
        s = json{{"heading", random_value(rng, 2)}, {"body", random_value(rng, 2)}, {"bullets", random_value(rng, 1)},
                 {"table", json{{"headers", random_value(rng, 1)}, {"rows", rows}}}};
      }
      sections.push_back(s);
    }
    f.sections = sections;
    // The sources may be anything here, even a number or null, so the renderers cannot count on a
    // list.
    f.sources = random_value(rng, 1);
    const ReportDoc report(f);
    // One ReportDoc goes through both renderers, so a difference between them cannot come from the
    // input.
    for (const std::string ext : {".docx", ".pdf"}) {
      const fs::path out = dir.path() / (std::to_string(round) + ext);
      try {
        if (ext == ".docx") render_docx(report, out);
        else render_pdf(report, out);
        EXPECT_GT(fs::file_size(out), 100u);
      } catch (const std::exception& e) {
        // An exception is recorded with its round and format and the loop goes on, so a single run
        // shows all the inputs that fail.
        ADD_FAILURE() << "round " << round << ext << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace kb::report
