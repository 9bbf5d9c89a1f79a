/*
 * Checks the ingest helpers one by one: language detection, title and duplicate matching, figure
 * descriptions, the metrics file, intake of uploads, the conversion and retry steps, and progress.
 * Tests that touch disk first build a Workspace or TempDir, whose temporary folder stands in for
 * the real one, then seed files with write_file, call the helper and read the folders back. The
 * stage folders carry the state between helpers: inbox for waiting uploads, staging for converted
 * markdown, sources for kept originals, wiki for finished entries. Progress and the ingest roads
 * live outside the workspace, so a test that uses them resets them itself.
 */
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "ingest/filing.h"
#include "ingest/ingested.h"
#include "ingest/intake.h"
#include "ingest/loops.h"
#include "ingest/metrics.h"
#include "ingest/orchestrator.h"
#include "ingest/progress.h"
#include "settings/config.h"
#include "support.h"
#include "workspace.h"

using namespace kb;
using namespace kb::ingest;
using kb::test::EnvGuard;
using kb::test::TempDir;
using kb::test::Workspace;
using kb::test::write_file;

// The answer is "en" only when Latin letters clearly dominate. The long English sentence holds 51
// Latin letters and 2 CJK characters, about 4 percent, so it stays English; "The 晶圓製程 report" has
// 4 CJK against 9 Latin, about 31 percent, and turns to "zh". Text without letters, such as digits
// and punctuation, falls back to "zh".
TEST(DetectLang, ShareOfCjkAboveTwelvePercent) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "zh"},
      {"12345 !!! ---", "zh"},
      {"Hello world", "en"},
      {"這是中文", "zh"},
      {"A report about the TSMC wafer process with many English words 晶圓", "en"},
      {"The 晶圓製程 report", "zh"},
      {"ＡＢＣ full width", "zh"},  // full-width forms count as CJK
  };
  for (const auto& c : cases) EXPECT_EQ(detect_lang(c.text), c.want) << c.text;
}

// The second argument decides whether bracketed text counts: true drops it, false keeps it. The
// result is a comparison key, not something to show, since blanks and case are gone from it.
TEST(TitleKey, BracketsWhiteSpaceAndCase) {
  // Full-width brackets must work like ASCII ones here, and the double blank must not matter: both
  // sides lose their revision and compare as the same product.
  EXPECT_EQ(_normalize_title("ZT450 Edge (Rev B)", true), _normalize_title("zt450  edge（Rev A）", true));
  // With false the year stays in the key, so two editions of one rule are not taken for each
  // other.
  EXPECT_NE(_normalize_title("Rule (2020)", false), _normalize_title("Rule (2021)", false));
  // Dropping the brackets would leave an empty key, which would make unrelated titles equal, so a
  // title that is nothing but brackets keeps its content even with true.
  EXPECT_EQ(_normalize_title("(only bracket)", true), _normalize_title("(onlybracket)", false));
  // Case folding goes beyond lower case, as ß becomes ss, and the ideographic space U+3000 is
  // removed like an ordinary blank.
  EXPECT_EQ(_normalize_title("Straße\u3000A", false), "strassea");
  EXPECT_EQ(_normalize_title("", true), "");
}

// A match needs two things: an equal title key among the summaries, and enough shared text between
// the new markdown and the staged markdown of the entry found. The third argument is the stem of
// the page being built, which must not match itself.
TEST(FindDuplicate, MatchesFirstHeadingSkippingOwnPage) {
  Workspace w;
  const auto wiki = w.paths().wiki;
  const std::string minutes = "---\nsource: x.txt\n---\n\n甲方與乙方於三月五日開會,決定預算調整為一百二十萬元,並由採購部負責。\n";
  write_file(wiki / "summaries/a.md", "---\ntype: summary\nsource: a.txt\n---\n\n# Same Title\n");
  write_file(wiki / "summaries/b.md", "---\ntype: summary\nsource: b.txt\n---\n\n# same title\n");
  write_file(w.paths().staging / "a.md", "---\nsource: a.txt\n---\n\n甲方與乙方於三月五日開會,決定預算調整為一百二十萬元,並由採購部負責。\n");
  // This body has extra blanks and lacks the last clause, so matching it shows that the texts need
  // not be equal, only largely shared.
  write_file(w.paths().staging / "b.md", "---\nsource: b.txt\n---\n\n甲方與乙方於 三月五日 開會,決定預算調整為一百二十萬元。\n");
  // Stem "a" excludes a.md although its text fits perfectly, which leaves b.md.
  EXPECT_EQ(_find_duplicate(wiki, "SAME  title", "a", false, minutes).value().filename(), "b.md");
  // With a stem that belongs to neither page both would match, and the first one is returned.
  EXPECT_EQ(_find_duplicate(wiki, "Same Title", "x", false, minutes).value().filename(), "a.md");
  // An empty title is no evidence of a duplicate, even when the body matches.
  EXPECT_FALSE(_find_duplicate(wiki, "", "x", false, minutes));
  EXPECT_FALSE(_find_duplicate(wiki, "Other", "x", false, minutes));
  // Same title over other content, or over an entry whose source text is gone: no match.
  EXPECT_FALSE(_find_duplicate(wiki, "Same Title", "x", false, "---\nsource: x.txt\n---\n\n丙公司的年度報告列出十項新產品與三個新市場。\n"));
  // The summaries stay in place; only the staged texts go, so the title alone is left to compare
  // and must not be enough.
  fs::remove(w.paths().staging / "a.md");
  fs::remove(w.paths().staging / "b.md");
  EXPECT_FALSE(_find_duplicate(wiki, "Same Title", "x", false, minutes));
}

// The share is measured from the first text, so the order of arguments matters. The base has 87
// characters and the added sentence 42, so about 87 / 129 = 0.67 of the longer text is found in
// the base, hence the bounds 0.6 and 0.8. White space differences cost nothing, and very short
// texts still give 1 when equal and 0 when not.
TEST(SharedShingles, ShareOfTheNewTextFoundInTheOld) {
  const std::string base = "The committee met on 5 March and moved the budget to 1.2 million, purchasing to follow.";
  struct Case {
    std::string a, b;
    double low, high;
  } cases[] = {
      {base, base, 1.0, 1.0},
      {base, "The  committee met on 5 March\nand moved the budget to 1.2 million, purchasing to follow.", 1.0, 1.0},
      {base + " One more line was added at the end of it.", base, 0.6, 0.8},
      {"Quarterly sales rose in every region but the north, where two stores closed.", base, 0.0, 0.05},
      {"short", "short", 1.0, 1.0},
      {"short", "other", 0.0, 0.0},
  };
  // Bounds instead of exact values leave room for the shingles that span the join between old and
  // new text.
  for (const auto& c : cases) {
    const double share = shared_shingles(c.a, c.b);
    EXPECT_GE(share, c.low) << c.a;
    EXPECT_LE(share, c.high) << c.a;
  }
}

// Describing figures is optional for a document: no folder, no figures or a failing describer each
// give an empty string, so the caller can append the result without a check.
TEST(FigureText, HeadingAndBlocksPerLanguageAndNothingOnFailure) {
  Workspace w;
  std::vector<std::string> asked;
  // The describer holds a reference to the local list asked, so it must be taken out again before
  // this test returns.
  set_ingest_roads(IngestRoads{{}, {}, [&](const std::string& source, const std::string& lang) {
                                 asked.push_back(source + "/" + lang);
                                 // The exception stands for a vision model that is down; it must
                                 // end as a log line and not reach the caller.
                                 if (source == "boom.pdf") throw std::runtime_error("vision down");
                                 if (source == "none.pdf") return std::vector<std::pair<std::string, std::string>>{};
                                 return std::vector<std::pair<std::string, std::string>>{{"p1.png", "A pump."},
                                                                                         {"p2.png", "A valve."}};
                               }});
  // Without an image folder the describer is not even asked.
  EXPECT_EQ(_figure_text("doc.pdf", "zh"), "");
  // The folder check comes before the describer call, which spares a model call for documents
  // without images.
  EXPECT_TRUE(asked.empty());
  // The folder is named after the source's stem, so doc.pdf looks in images/doc. An empty folder
  // is enough to get the describer asked.
  for (const char* stem : {"doc", "boom", "none"}) std::filesystem::create_directories(w.paths().sources / "images" / stem);
  // The leading blank line lets the block follow the document text directly, and the heading is in
  // the entry's language while the descriptions pass through as they came.
  EXPECT_EQ(_figure_text("doc.pdf", "zh"),
            "\n\n## 文件中的圖片(由模型讀圖產生的描述)\n\n### p1.png\nA pump.\n\n### p2.png\nA valve.");
  EXPECT_EQ(_figure_text("doc.pdf", "en"),
            "\n\n## Figures in this document (descriptions produced by reading the images)\n\n### p1.png\nA pump."
            "\n\n### p2.png\nA valve.");
  // An empty list must not leave a heading with nothing under it.
  EXPECT_EQ(_figure_text("none.pdf", "zh"), "");
  // Capturing starts only here, so the captured text holds the output of the failing call alone.
  testing::internal::CaptureStdout();
  EXPECT_EQ(_figure_text("boom.pdf", "zh"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  [vision] 略過圖片:std::runtime_error: vision down\n");
  // Each call that finds a folder asks exactly once, in order; the second language for doc.pdf is
  // a fresh request and not an answer kept from the first.
  EXPECT_EQ(asked, (std::vector<std::string>{"doc.pdf/zh", "doc.pdf/en", "none.pdf/zh", "boom.pdf/zh"}));
  // Empty roads replace the lambda, so later tests in this process do not call into a dead stack
  // frame.
  set_ingest_roads({});
}

// Logging to an older file first rewrites it to the current columns, matching values by column
// name, and then appends. The views are computed from that same file afterwards.
TEST(Metrics, RowsHeaderMigrationAndMeans) {
  Workspace w;
  const auto wiki = w.paths().wiki;
  const auto file = metrics_file_for(wiki);
  // An older file without ttft_sec and with a column that is gone.
  write_file(file,
             "\xEF\xBB\xBFtimestamp,model_tag,source,out_chars,completion_tokens,prompt_tokens,elapsed_sec,tok_per_sec,"
             "finish_reason,old\r\n2026-01-01T00:00:00,default,a.pdf,10,100,50,10.0,10.00,stop,x\r\n");
  llm::CallMeta meta;
  meta.elapsed = 20.0;
  meta.completion_tokens = 400;
  meta.prompt_tokens = 0;
  meta.ttft = 1.234;
  meta.finish_reason = "length";
  // The source name holds a comma and quotes, so the row survives only if the writer quotes it the
  // way parse_csv reads it.
  log_metrics(wiki, "b, \"q\".pdf", 42, meta);
  const auto rows = parse_csv(core::read_file(file));
  // ASSERT stops the test here, because the lines below index into these rows.
  ASSERT_EQ(rows.size(), 3u);
  // The header is now exactly the current field list: ttft_sec has been added and the column "old"
  // is gone.
  EXPECT_EQ(rows[0], METRICS_FIELDS);
  EXPECT_EQ(rows[1][0], "2026-01-01T00:00:00");
  EXPECT_EQ(rows[1][7], "");  // ttft_sec did not exist
  EXPECT_EQ(rows[2][2], "b, \"q\".pdf");
  EXPECT_EQ(rows[2][5], "");  // zero prompt tokens are empty
  EXPECT_EQ(rows[2][6], "20.0");
  EXPECT_EQ(rows[2][7], "1.23");
  // The speed is derived: 400 completion tokens in 20.0 seconds give 20.00 per second.
  EXPECT_EQ(rows[2][8], "20.00");
  const std::string text = core::read_file(file);
  // The byte order mark and the CRLF line ends must survive the rewrite along with the data.
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // Migrating again changes nothing.
  _migrate_metrics_header(file);
  // The comparison is byte for byte, so running the migration before each write costs no change in
  // the file.
  EXPECT_EQ(core::read_file(file), text);

  // The migrated row counts with the new one: (10.0 + 20.0) / 2 = 15.0.
  EXPECT_EQ(avg_ingest_sec(file).value(), 15.0);
  {
    // The mean covers only rows of the current model tag. No row carries "other", so there is no
    // value instead of 0; the guard's scope then ends and the earlier setting is back.
    EnvGuard other("MODEL_TAG", "other");
    EXPECT_FALSE(avg_ingest_sec(file).has_value());
  }
  json m = build_metrics(file);
  ASSERT_EQ(m["models"].size(), 1u);
  const json& g = m["models"][0];
  EXPECT_EQ(g["tag"], "default");
  EXPECT_EQ(g["docs"], 2);
  // Only the row whose finish reason is "length" counts as truncated.
  EXPECT_EQ(g["truncated"], 1);
  EXPECT_EQ(g["avg_elapsed"], 15.0);
  // (100 + 400) / 2 = 250.
  EXPECT_EQ(g["avg_completion_tokens"], 250);
  // Empty cells are left out of a mean and not read as zero: the only prompt count is 50, while
  // counting the empty one would give 25.
  EXPECT_EQ(g["avg_prompt_tokens"], 50);
  // (10 + 42) / 2 = 26.
  EXPECT_EQ(g["avg_out_chars"], 26);
  // The older row has no ttft, so the mean is the second row's value alone.
  EXPECT_EQ(g["avg_ttft"], 1.23);
  EXPECT_EQ(g["last"], rows[2][0]);
  // A missing file is an ordinary state before the first build and gives an empty list.
  EXPECT_EQ(build_metrics(w.dir / "none.csv"), (json{{"models", json::array()}}));
}

TEST(Metrics, AFileWithoutAHeaderYetGetsOne) {
  Workspace w;
  const auto wiki = w.paths().wiki;
  const auto file = metrics_file_for(wiki);
  // Two starts are covered: a file of zero bytes and one that holds only the byte order mark. Both
  // exist, so testing for the file's presence would not show that the header is missing.
  for (const std::string start : {"", "\xEF\xBB\xBF"}) {
    write_file(file, start);
    log_metrics(wiki, "a.pdf", 6, llm::CallMeta{});
    log_metrics(wiki, "b.pdf", 6, llm::CallMeta{});
    const std::string text = core::read_file(file);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF" + core::join(METRICS_FIELDS, ",") + "\r\n")) << text;
    // The search begins at byte 1, past the mark at the start, so it would find a second mark
    // written in front of the header.
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 1), std::string::npos);
    const auto rows = parse_csv(text);
    // One header and two rows: the second call must not write the header again.
    ASSERT_EQ(rows.size(), 3u) << text;
    EXPECT_EQ(rows[1][2], "a.pdf");
    EXPECT_EQ(rows[2][2], "b.pdf");
    EXPECT_EQ(build_metrics(file)["models"][0]["docs"], 2);
  }
}

// A CallMeta left at its defaults gives a row that adds nothing to the mean, so with such a row
// alone there is no mean at all, where a 0 would mislead an estimate.
TEST(Metrics, ChunkedBuildsDoNotCountInTheMean) {
  Workspace w;
  const auto wiki = w.paths().wiki;
  log_metrics(wiki, "a.pdf", 6, llm::CallMeta{});
  EXPECT_FALSE(avg_ingest_sec(metrics_file_for(wiki)).has_value());
  EXPECT_EQ(round_to(2.5, 0), 2.0);  // halves to the even neighbour
  EXPECT_EQ(round_to(3.5, 0), 4.0);
}

TEST(Metrics, RoundingFollowsTheStoredValueWithTrueHalvesToEven) {
  struct Case {
    double value;
    int digits;
    double want;
  } cases[] = {
      {0.45, 1, 0.5},    // stored just above the half: 0.45 * 10 is exactly 4.5
      {0.15, 1, 0.1},    // stored just below the half
      {0.35, 1, 0.3},
      {0.25, 1, 0.2},    // a true half goes to the even neighbour
      {2.675, 2, 2.67},
      {-0.45, 1, -0.5},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {12.34, 1, 12.3},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.value, c.digits), c.want) << c.value << " to " << c.digits;

  // The same rule reaches the views: builds of 0.4 s and 0.5 s average 0.45 s.
  Workspace w;
  const auto file = metrics_file_for(w.paths().wiki);
  // The empty cells stand for token counts, ttft, speed and finish reason, so only the elapsed
  // times enter the result.
  write_file(file, "\xEF\xBB\xBF" + core::join(METRICS_FIELDS, ",") +
                       "\r\n2026-01-01T00:00:00,default,a.pdf,10,,,0.4,,,\r\n"
                       "2026-01-01T00:00:01,default,b.pdf,10,,,0.5,,,\r\n");
  EXPECT_EQ(avg_ingest_sec(file).value(), 0.5);
  EXPECT_EQ(build_metrics(file)["models"][0]["avg_elapsed"], 0.5);
}

// The content decides before the name does: known bytes are "same" under whatever name they come,
// and only then does a known name with other bytes make an "updated".
TEST(Intake, ClassificationContentFirstThenName) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.sources / "kept.pdf", "PDF-BYTES");
  write_file(p.staging / "kept.md", "---\nsource: kept.pdf\n---\n\n");
  // No original is kept for this one; the source name in the staged front matter is all that ties
  // it to an upload.
  write_file(p.staging / "onlystaged.md", "---\nsource: onlystaged.docx\n---\n\n");
  write_file(p.inbox / "waiting.txt", "waiting");
  // The index is read from disk once, here, so files written later are not in it.
  ImportIndex index = _import_index();
  struct Case {
    std::string name, data, kind;
  } cases[] = {
      {"copy.pdf", "PDF-BYTES", "same"},          // known content under another name
      {"kept.pdf", "NEW-BYTES", "updated"},       // same name, other content
      {"onlystaged.docx", "X", "updated"},        // only the converted markdown is left
      {"waiting.txt", "waiting", "same"},
      {"fresh.txt", "fresh", "new"},
  };
  for (const auto& c : cases) EXPECT_EQ(_import_kind(c.name, c.data, index).first, c.kind) << c.name;
  // The second half of the result is the note for the user, which names the file that already
  // holds these bytes.
  EXPECT_EQ(_import_kind("copy.pdf", "PDF-BYTES", index).second, "內容與既有檔案相同(kept.pdf)");
  EXPECT_EQ(_import_kind("kept.pdf", "NEW", index).second, "同名檔案的內容已變更,將取代舊版並重新分析");

  // A kept upload whose document left staging and the wiki no longer blocks its bytes.
  std::filesystem::remove(p.staging / "kept.md");
  // The index is built anew after the removal. The bytes still lie in sources, but with no
  // document made from them they must not stop the user from uploading the file again.
  EXPECT_EQ(_import_kind("copy.pdf", "PDF-BYTES", _import_index()).first, "new");
}

// One index and one set of lists serve a whole batch, so each file is judged against those taken
// in before it.
TEST(Intake, TakeInListsAndRemembersTypeAndLanguage) {
  Workspace w;
  const auto p = w.paths();
  ImportIndex index = _import_index();
  IntakeLists lists;
  take_in("a.txt", "same bytes", index, lists, "", "en");
  // The index was built before a.txt arrived, so skipping b.txt shows that files taken in earlier
  // in the batch count as known.
  take_in("b.txt", "same bytes", index, lists, "", "en");
  take_in("c.exe", "x", index, lists, "", "en");
  take_in(" lead.txt\u3000", "lead", index, lists, "", "en");  // blanks around a name are dropped
  EXPECT_EQ(lists.saved, json::array({"a.txt", "lead.txt"}));
  EXPECT_TRUE(std::filesystem::exists(p.inbox / "lead.txt"));
  EXPECT_EQ(lists.skipped.size(), 1u);
  EXPECT_EQ(lists.rejected, json::array({"c.exe"}));
  EXPECT_EQ(core::read_file(p.inbox / "a.txt"), "same bytes");
  auto r = _take_doctype("a");
  // The type was passed empty and reads back as no type, while the language given with it is kept.
  // The key is the stem, not the file name.
  EXPECT_FALSE(r.doc_type);
  EXPECT_EQ(r.lang.value_or(""), "en");
  _forget_doctype("a");
  EXPECT_FALSE(_take_doctype("a").lang);
  // An older bare-text value is the type without a language.
  write_file(pending_file(), "{\"old\": \"規格書\"}");
  EXPECT_EQ(_take_doctype("old").doc_type.value_or(""), "規格書");
  EXPECT_FALSE(_take_doctype("old").lang);
  // A broken file reads as empty.
  write_file(pending_file(), "{broken");
  EXPECT_FALSE(_take_doctype("old").doc_type);
}

// Side files, hidden temporary files and subfolders would otherwise be taken for documents. The
// result is sorted, and a folder that does not exist lists as empty.
TEST(Intake, ListNamesSkipsSideFilesFoldersAndTemporaryFiles) {
  TempDir d;
  write_file(d / "b.pdf", "");
  write_file(d / "a.md", "");
  write_file(d / "a.md.retry", "1");
  write_file(d / "x.error", "");
  write_file(d / ".a.md.1-2-3.tmp", "");
  std::filesystem::create_directories(d / "sub");
  EXPECT_EQ(list_names(d.path()), (std::vector<std::string>{"a.md", "b.pdf"}));
  EXPECT_EQ(list_names(d.path(), ".md"), (std::vector<std::string>{"a.md"}));
  EXPECT_TRUE(list_names(d / "missing").empty());
}

// Removing an entry drops its lines from the pages that link to it. A page that still has another
// backlink is rewritten; one left with none is deleted and reported by its path relative to the
// wiki.
TEST(Intake, StripBacklinksRewritesOrDeletesAndBacksUp) {
  Workspace w;
  const auto wiki = w.paths().wiki;
  write_file(wiki / "entities/shared.md",
             "---\nname: Shared\n---\n\n# Shared\n\n## 出現於\n- [[summaries/doc]] — doc.pdf\n- [[summaries/other]] — o.pdf\n");
  write_file(wiki / "entities/lonely.md", "---\nname: Lonely\n---\n\n# Lonely\n\n## 出現於\n- [[summaries/doc]] — doc.pdf\n");
  write_file(wiki / "concepts/untouched.md", "# U\n- [[summaries/other]]\n");
  const auto backup = w.dir / "backup";
  auto orphans = _strip_backlinks("doc", "reanalyze", backup);
  EXPECT_EQ(orphans, (std::vector<std::string>{"entities/lonely.md"}));
  EXPECT_FALSE(std::filesystem::exists(wiki / "entities/lonely.md"));
  const std::string shared = core::read_file(wiki / "entities/shared.md");
  EXPECT_EQ(shared.find("[[summaries/doc]]"), std::string::npos);
  EXPECT_NE(shared.find("[[summaries/other]]"), std::string::npos);
  // Both the deleted and the rewritten page are in the backup under their own subfolder, so the
  // step can be undone by hand.
  EXPECT_TRUE(std::filesystem::exists(backup / "entities/lonely.md"));
  EXPECT_TRUE(std::filesystem::exists(backup / "entities/shared.md"));
}

// A reset backs up the entry, removes what it produced and puts the kept original back in the
// inbox, so the document goes through conversion again.
TEST(Intake, ReanalyzePrepareResetsAnEntry) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.wiki / "summaries/doc.md", "---\ntype: summary\nsource: doc.pdf\ndoc_type: 規格書\n---\n\n# Doc\n\n## 關鍵知識點\n\n- a\n");
  write_file(p.wiki / "enrichments/doc__1.md", "---\ntype: enrichment\nparent: doc\n---\n");
  write_file(p.wiki / "enrichments/other__from_doc.md", "---\nparent: other\n---\n");
  write_file(p.sources / "doc.pdf", "bytes");
  write_file(p.staging / "doc.md.retry", "2");
  const auto backup = p.base / "deleted/reanalyze_x";
  // The name arrives with a folder part, and only its last component is used: ../doc.md resolves
  // to the entry doc.md.
  json r = _reanalyze_prepare("../doc.md", true, backup, false);
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["stage"], "convert");
  EXPECT_EQ(r["doc_type"], "規格書");
  EXPECT_FALSE(std::filesystem::exists(p.wiki / "summaries/doc.md"));
  // The marker in another entry's name goes, as it records that doc was merged there. The entry's
  // own enrichment doc__1.md stays in place below, though a copy of it is backed up too.
  EXPECT_FALSE(std::filesystem::exists(p.wiki / "enrichments/other__from_doc.md"));
  EXPECT_TRUE(std::filesystem::exists(p.wiki / "enrichments/doc__1.md"));
  EXPECT_TRUE(std::filesystem::exists(backup / "doc.md"));
  EXPECT_TRUE(std::filesystem::exists(backup / "doc__1.md"));
  EXPECT_TRUE(std::filesystem::exists(backup / "other__from_doc.md"));
  EXPECT_EQ(core::read_file(p.inbox / "doc.pdf"), "bytes");
  // The copy keeps the original's modification time.
  EXPECT_EQ(std::filesystem::last_write_time(p.inbox / "doc.pdf"), std::filesystem::last_write_time(p.sources / "doc.pdf"));
  // Exactly one file is in the inbox, so the copy left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.inbox), std::filesystem::directory_iterator()), 1);
  // A leftover count of 2 would bring the new attempt closer to being given up.
  EXPECT_FALSE(std::filesystem::exists(p.staging / "doc.md.retry"));
  EXPECT_EQ(_take_doctype("doc").lang.value_or(""), "zh");
  // A kept upload whose name is near the file-name limit is requeued all the same.
  const std::string long_name = std::string(246, 'l') + ".pdf";
  write_file(p.wiki / "summaries/long.md", "---\nsource: " + long_name + "\n---\n\n# Long\n");
  // The name is 246 + 4 = 250 characters long. With the common limit of 255 bytes, a temporary
  // name made by adding a longer suffix would not fit.
  write_file(p.sources / long_name, "long bytes");
  json requeued = _reanalyze_prepare("long.md", true, backup, false);
  EXPECT_TRUE(requeued["ok"].get<bool>()) << requeued.dump();
  EXPECT_EQ(requeued["stage"], "convert");
  EXPECT_EQ(core::read_file(p.inbox / long_name), "long bytes");

  EXPECT_EQ(_reanalyze_prepare("missing.md", true, backup, false)["reason"], "entry_missing");
  write_file(p.wiki / "summaries/nosrc.md", "---\nsource: gone.pdf\n---\n\n# X\n");
  // The entry exists here, but there is neither an original nor staged markdown to build it from
  // again.
  EXPECT_EQ(_reanalyze_prepare("nosrc.md", true, backup, false)["reason"], "no_source");
}

// A document merged into another entry has no summary of its own, only a marker, and still has to
// be reset before its new version comes in.
TEST(Intake, PrepareUpdateWithoutAnEntryAndWithOnlyAMarker) {
  Workspace w;
  const auto p = w.paths();
  json none = _prepare_update("new.pdf");
  EXPECT_EQ(none, (json{{"entry", ""}, {"prepared", false}, {"prep_note", "no_entry_yet"}}));
  write_file(p.wiki / "enrichments/main__from_dup.md", "---\nparent: main\n---\n");
  write_file(p.staging / "dup.md", "---\nsource: dup.pdf\n---\n\n");
  json marker = _prepare_update("dup.pdf");
  EXPECT_TRUE(marker["prepared"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(p.wiki / "enrichments/main__from_dup.md"));
  EXPECT_FALSE(std::filesystem::exists(p.staging / "dup.md"));
  // The record carries only the name of the backup folder, which lies under deleted.
  EXPECT_TRUE(std::filesystem::exists(p.base / "deleted" / marker["backup"].get<std::string>() / "main__from_dup.md"));
}

// An update may skip its reset but must never lose the upload, nor remove old pages it could not
// back up first.
TEST(Intake, AResetWhoseBackupFolderCannotBeMadeStillTakesTheNewBytes) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.wiki / "summaries/doc.md", "---\nsource: doc.pdf\n---\n\n# Doc\n");
  write_file(p.wiki / "enrichments/main__from_dup.md", "---\nparent: main\n---\n");
  write_file(p.sources / "doc.pdf", "old bytes");
  write_file(p.sources / "dup.pdf", "old dup");
  // A plain file with this name makes creating any folder below it fail.
  write_file(p.base / "deleted", "a file where the backup folders would go");
  ImportIndex index = _import_index();
  IntakeLists lists;
  take_in("doc.pdf", "new bytes", index, lists, "", "en");
  take_in("dup.pdf", "new dup", index, lists, "", "en");
  ASSERT_EQ(lists.updated.size(), 2u) << lists.rejected.dump();
  EXPECT_TRUE(lists.rejected.empty());
  for (const auto& record : lists.updated) {
    EXPECT_FALSE(record["prepared"].get<bool>()) << record.dump();
    EXPECT_TRUE(record["prep_note"].get<std::string>().starts_with("backup_failed: ")) << record.dump();
    EXPECT_TRUE(record["backup"].get<std::string>().starts_with("reimport_")) << record.dump();
  }
  // The new bytes wait in the inbox even though the old entry was left as it was.
  EXPECT_EQ(core::read_file(p.inbox / "doc.pdf"), "new bytes");
  EXPECT_EQ(core::read_file(p.inbox / "dup.pdf"), "new dup");
  EXPECT_TRUE(std::filesystem::exists(p.wiki / "summaries/doc.md"));
  EXPECT_TRUE(std::filesystem::exists(p.wiki / "enrichments/main__from_dup.md"));
}

// Finishing a conversion must remove only the version it read. If the file changed meanwhile, the
// new one has to stay in the inbox for the next pass.
TEST(Loops, AVersionLandingDuringItsConversionIsConvertedNotDropped) {
  Workspace w;
  const auto p = w.paths();
  // Progress is shared by the whole process, and the uploader below waits on it, so a value left
  // by another test would release it too early.
  reset_progress();
  // A large old version, so its conversion is still running when the new one lands; no
  // chunk cap, which would refuse so long a text before reading it.
  EnvGuard no_cap{"KB_MAX_CHUNKS", "0"};
  // 64u << 20 is 67,108,864 characters after the first line.
  write_file(p.inbox / "big.txt", "old version\n" + std::string(64u << 20, 'x'));
  std::thread uploader([&] {
    while (!progress_snapshot().convert.current) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The atomic write replaces the file as a whole, so the converter cannot read a mix of both
    // versions.
    core::atomic_write(p.inbox / "big.txt", "new version\n");
  });
  convert_pass();
  // Joining before the second pass makes sure that the new version has landed when that pass
  // looks.
  uploader.join();
  convert_pass();
  EXPECT_NE(core::read_file(p.staging / "big.md").find("new version"), std::string::npos);
  EXPECT_EQ(core::read_file(p.sources / "big.txt"), "new version\n");
  EXPECT_TRUE(list_names(p.inbox).empty());
}

// The calls follow each other so fast that a name built from the time alone would repeat; the set
// would then hold fewer than five.
TEST(Intake, BackupFoldersOfOneSecondGetSuffixes) {
  Workspace w;
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) names.insert(new_backup_dir("reimport").filename().string());
  EXPECT_EQ(names.size(), 5u);
  for (const auto& n : names) EXPECT_TRUE(std::filesystem::is_directory(w.paths().base / "deleted" / n)) << n;
}

TEST(Loops, RetryCountAndMoveToFailed) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.staging / "doc.md", "---\nsource: doc.pdf\n---\n\n");
  write_file(p.staging / "doc.md.retry", "not a number");
  // An unreadable count is taken as zero, so the first bump gives 1 instead of an error.
  EXPECT_EQ(_bump_retry(p.staging / "doc.md"), 1);
  EXPECT_EQ(_bump_retry(p.staging / "doc.md"), 2);
  EXPECT_EQ(core::read_file(p.staging / "doc.md.retry"), "2");
  _move_to_failed(p.staging / "doc.md", "boom");
  EXPECT_TRUE(std::filesystem::exists(p.failed / "doc.md"));
  // The side file with the count moves along with the document, and the error text is written
  // beside it.
  EXPECT_EQ(core::read_file(p.failed / "doc.md.retry"), "2");
  EXPECT_EQ(core::read_file(p.failed / "doc.md.error"), "boom");
}

// A document counts as ingested when it has a summary or when a marker says it was merged into
// another entry.
TEST(Ingested, SummaryOrMergeMarker) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.staging / "a.md", "---\nsource: A File.pdf\n---\n\nsource: other\n");
  // Only the front matter is read; the "source:" line in the body must not win.
  EXPECT_EQ(source_name_of(p.staging / "a.md"), "A File.pdf");
  // Without a readable file the file name itself stands in for the source.
  EXPECT_EQ(source_name_of(p.staging / "missing.md"), "missing.md");
  EXPECT_FALSE(is_ingested(p.staging / "a.md", p.wiki));
  // The blank in "A File" becomes an underscore in the marker's name.
  write_file(p.wiki / "enrichments/main__from_A_File.md", "");
  EXPECT_TRUE(is_ingested(p.staging / "a.md", p.wiki));
}

// WikiHoldings reads the wiki folders once so that many documents can be checked cheaply. It has
// to agree with already_ingested, which answers for one document at a time.
TEST(Ingested, HoldingsReadOnceAnswerAsTheTestOfEachDocument) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.wiki / "summaries/built.md", "---\nsource: built.pdf\n---\n");
  const struct {
    const char* marker;
    const char* front;
  } markers[] = {
      {"main__from_merged.md", ""},                           // no parent: counts
      {"main__from_kept.md", "---\nparent: main\n---\n"},      // its own parent: counts
      {"main__from_foreign.md", "---\nparent: other\n---\n"},  // another entry's: does not
      {"a__from_b__from_c.md", "---\nparent: a__from_b\n---\n"},  // only the split its parent names
      {"__from_nobody.md", ""},                               // no entry
  };
  for (const auto& m : markers) write_file(p.wiki / "enrichments" / m.marker, m.front);
  const WikiHoldings holdings(p.wiki);
  for (const char* source : {"built.pdf", "merged.docx", "kept.txt", "foreign.pdf", "c.pdf", "b__from_c.pdf",
                             "nobody.pdf", "absent.pdf", "..", ""}) {
    // The odd names ".." and "" are in the list so that both ways also agree on sources without a
    // usable stem.
    EXPECT_EQ(holdings.holds(source), already_ingested(source, p.wiki)) << source;
  }
  EXPECT_TRUE(holdings.holds("merged.docx"));
  // The extension plays no part: merged.docx matches through its stem.
  EXPECT_TRUE(holdings.holds("c.pdf"));
  EXPECT_FALSE(holdings.holds("foreign.pdf"));
  // The marker a__from_b__from_c could be split in two places. Its parent is a__from_b, so the
  // source is c and not b__from_c.
  EXPECT_FALSE(holdings.holds("b__from_c.pdf"));
  write_file(p.staging / "kept.md", "---\nsource: kept.txt\n---\n\ntext\n");
  EXPECT_TRUE(holdings.holds_staging(p.staging / "kept.md"));
}

// The session counter keeps growing, while the list of recent durations is capped at 20.
TEST(Progress, ConversionDurationsAndChunk) {
  reset_progress();
  convert_started("a.pdf");
  EXPECT_EQ(progress_snapshot().convert.current.value_or(""), "a.pdf");
  convert_finished(true, 0.1);
  for (int i = 0; i < 25; ++i) convert_finished(true, 1.0 + i);
  auto s = progress_snapshot();
  EXPECT_FALSE(s.convert.current);
  EXPECT_EQ(s.convert.done_session, 26);
  ASSERT_EQ(s.convert.recent.size(), 20u);
  // The durations are 0.1 and then 1.0 to 25.0, 26 in all. The last 20 are 6.0 to 25.0, so the
  // oldest one kept is 6.0.
  EXPECT_EQ(s.convert.recent.front(), 6.0);
  ingest_started("a.md");
  ingest_chunk(2, 5);
  EXPECT_EQ(chunk_json(progress_snapshot().ingest.chunk), (json{{"idx", 2}, {"total", 5}}));
  ingest_finished();
  // Finishing clears the chunk, so a view does not go on showing 2 of 5 for a document that is
  // done.
  EXPECT_TRUE(chunk_json(progress_snapshot().ingest.chunk).is_null());
}
