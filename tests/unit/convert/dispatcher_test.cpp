// The dispatcher: the converter table, convert_file's reuse rule and staging bytes, the
// plain-text converter and the tidy step.
#include "convert/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "convert/failures.h"
#include "core/errors.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::read_file;
using kb::test::TempDir;
using kb::test::write_file;

// The extensions are compared as one vector, so adding, removing or moving a row of the table
// fails here. The lookups below it ignore case: is_convertible takes a whole path and looks at its
// extension, while converter_for takes the extension itself with its dot.
TEST(Converters, ElevenExtensionsInOrder) {
  std::vector<std::string> exts;
  for (const ConverterRow& row : CONVERTERS) exts.push_back(row.extension);
  EXPECT_EQ(exts, (std::vector<std::string>{".docx", ".doc", ".pptx", ".ppt", ".xlsx", ".xls", ".pdf", ".txt",
                                            ".md", ".odt", ".ods"}));
  EXPECT_TRUE(is_convertible("a/B.PDF"));
  EXPECT_TRUE(is_convertible("x.Docx"));
  EXPECT_FALSE(is_convertible("x.rtf"));
  // A name without a dot has no extension to look up, and the answer is a plain false, not an
  // error.
  EXPECT_FALSE(is_convertible("noext"));
  EXPECT_EQ(*converter_for(".PPTX"), *converter_for(".pptx"));
  // Loading the unit lets recognition libraries share one OpenMP runtime.
  ASSERT_NE(std::getenv("KMP_DUPLICATE_LIB_OK"), nullptr);
}

TEST(ConvertFile, TextIsCopiedBelowTheHeader) {
  TempDir dir;
  // The source has front matter of its own. It must survive as ordinary text below the added
  // header, and its CRLF must not be turned into LF.
  write_file(dir / "in" / "notes.md", "---\ntitle: own\n---\nbody\r\nline");
  // The length is given because the bytes are raw: c, a, f, 0xE9, space, o, k and newline make 8.
  // In UTF-8, 0xE9 opens a three-byte character, and the space after it cannot continue one.
  write_file(dir / "in" / "latin.txt", std::string("caf\xe9 ok\n", 8));
  write_file(dir / "in" / "empty.txt", "");
  fs::path out = dir / "deep" / "staging";  // created with its parents

  testing::internal::CaptureStdout();
  auto md = convert_file(dir / "in" / "notes.md", out);
  auto latin = convert_file(dir / "in" / "latin.txt", out);
  auto empty = convert_file(dir / "in" / "empty.txt", out);
  std::string console = testing::internal::GetCapturedStdout();

  // Each result may be empty, so the test stops here before the lines below dereference them.
  ASSERT_TRUE(md && latin && empty);
  EXPECT_EQ(*md, out / "notes.md");
  EXPECT_EQ(read_file(*md), "---\nsource: notes.md\n---\n\n---\ntitle: own\n---\nbody\r\nline");
  // The broken byte becomes one U+FFFD (EF BF BD), and the space after it is kept and not
  // swallowed as part of the bad sequence.
  EXPECT_EQ(read_file(*latin), "---\nsource: latin.txt\n---\n\ncaf\xEF\xBF\xBD ok\n");
  // An empty source still gets a staging file, made of the header and its blank line.
  EXPECT_EQ(read_file(*empty), "---\nsource: empty.txt\n---\n\n");
  EXPECT_EQ(console,
            "  [convert] notes.md → notes.md\n  [convert] latin.txt → latin.md\n  [convert] empty.txt → empty.md\n");
  // Nothing but the staging files lands in the output folder (no temporary leftovers).
  size_t n = 0;
  // Each regular file adds 1 and anything else adds 0, so three sources must give exactly 3. A
  // temporary file left beside them would make it 4.
  for (const auto& e : fs::directory_iterator(out)) n += e.is_regular_file();
  EXPECT_EQ(n, 3u);
}

// The extension is matched without regard to case, but the stem keeps its capitals in the output
// name and the header shows the source name exactly as spelled.
TEST(ConvertFile, CapitalExtensionUsesThePdfConverter) {
  TempDir dir;
  kb::test::make_pdf(dir / "REPORT.PDF", {kb::test::text_page({std::string(60, 'z')})});
  auto out = convert_file(dir / "REPORT.PDF", dir / "out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->filename(), "REPORT.md");
  EXPECT_EQ(read_file(*out), "---\nsource: REPORT.PDF\n---\n\n## 第 1 頁\n\n" + std::string(60, 'z'));
}

// An unknown extension is reported by an empty result and a console line, not by an exception. The
// decision comes before the output folder is made, which is why the folder must not exist
// afterwards.
TEST(ConvertFile, UnsupportedExtensionWritesNothing) {
  TempDir dir;
  write_file(dir / "letter.rtf", "{\\rtf1 hi}");
  testing::internal::CaptureStdout();
  auto out = convert_file(dir / "letter.rtf", dir / "out");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(out);
  EXPECT_EQ(console, "  [skip] 不支援的格式：letter.rtf\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A staging file counts as current when it is not older than its source. The test takes the three
// cases in turn: source older, equal and newer.
TEST(ConvertFile, ReuseRuleByModificationTime) {
  TempDir dir;
  fs::path src = dir / "a.txt";
  write_file(src, "one");
  auto first = convert_file(src, dir / "out");
  ASSERT_TRUE(first);
  // The time is read back from the staging file, so the later steps compare with what the file
  // system really stored and not with a clock reading.
  auto written = fs::last_write_time(*first);

  // Unchanged source: reused, not rewritten.
  testing::internal::CaptureStdout();
  auto second = convert_file(src, dir / "out");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  [cached] 已轉換且為最新：a.txt\n");
  EXPECT_EQ(second, first);
  // The content would be the same after a rewrite, so the unchanged time is what shows that
  // nothing was written.
  EXPECT_EQ(fs::last_write_time(*first), written);

  // Equal times count as current.
  fs::last_write_time(src, written);
  EXPECT_EQ(convert_file(src, dir / "out"), first);
  EXPECT_EQ(read_file(*first), "---\nsource: a.txt\n---\n\none");

  // A newer source is converted again and the file replaced.
  write_file(src, "two");
  // The time is set by hand because a write straight after the conversion could get the same time
  // stamp as the staging file on a coarse file system, and equal times mean reuse.
  fs::last_write_time(src, written + std::chrono::seconds(5));
  convert_file(src, dir / "out");
  EXPECT_EQ(read_file(*first), "---\nsource: a.txt\n---\n\ntwo");
}

// The output name comes from the stem alone, so spec.pdf and spec.txt both map to spec.md. The
// first one keeps the name, and the error names that document, not the one being refused.
TEST(ConvertFile, AnotherSourceOfTheSameStemIsRefusedAndKeepsTheStagingFile) {
  TempDir dir;
  kb::test::make_pdf(dir / "spec.pdf", {kb::test::text_page({std::string(60, 'p')})});
  auto out = convert_file(dir / "spec.pdf", dir / "out");
  ASSERT_TRUE(out);
  const std::string pdf_staging = read_file(*out);
  write_file(dir / "spec.txt", "word text");
  // Older or newer, the staging copy is another document's: never taken as cached, never replaced.
  for (const auto shift : {-std::chrono::seconds(60), std::chrono::seconds(60)}) {
    // By time alone, a source 60 seconds older than the staging copy would look cached, and one 60
    // seconds newer would overwrite it. Both passes must end in the same refusal, so ownership has
    // to outweigh the time rule.
    fs::last_write_time(dir / "spec.txt", fs::last_write_time(*out) + shift);
    testing::internal::CaptureStdout();
    // The exception is caught by hand, not with EXPECT_THROW, because the wording in both
    // languages is checked.
    try {
      convert_file(dir / "spec.txt", dir / "out");
      ADD_FAILURE() << "converted over another source's staging copy";
    } catch (const kb::core::BiError& e) {
      EXPECT_EQ(e.zh(), "已有同名文件 spec.pdf,請改檔名後再上傳");
      EXPECT_EQ(e.en(), "A document named spec.pdf already exists; rename the file and upload again");
    }
    // Reading the output also ends the capture, which has to happen in each pass before the next
    // one starts a new capture. The empty text shows that neither a cached nor a convert line came
    // before the refusal.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(*out), pdf_staging);
  }
  // The same source again is still served from its staging copy.
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert_file(dir / "spec.pdf", dir / "out"), out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  [cached] 已轉換且為最新：spec.pdf\n");
}

TEST(ConvertFile, ConverterFailureLeavesTheOldFileAlone) {
  TempDir dir;
  write_file(dir / "out" / "bad.md", "old staging");
  // The staging file is put one hour back so that bad.pdf, written next, is newer. Otherwise the
  // reuse rule could return the old file and the converter would never run.
  fs::last_write_time(dir / "out" / "bad.md", fs::last_write_time(dir / "out" / "bad.md") - std::chrono::hours(1));
  write_file(dir / "bad.pdf", "not a pdf");
  EXPECT_THROW(convert_file(dir / "bad.pdf", dir / "out"), std::exception);
  EXPECT_EQ(read_file(dir / "out" / "bad.md"), "old staging");
  write_file(dir / "worse.pdf", "not a pdf either");
  EXPECT_THROW(convert_file(dir / "worse.pdf", dir / "out2"), std::exception);
  // With no earlier staging file, a failed conversion must not leave a partial one under the final
  // name.
  EXPECT_FALSE(fs::exists(dir / "out2" / "worse.md"));
}

// A password-protected OpenDocument package is told by its manifest, whose entries carry
// encryption data, and refused before any reader sees its scrambled parts; the same
// package without encryption data converts.
TEST(ConvertFile, AnEncryptedSpreadsheetIsRefusedFromItsManifest) {
  TempDir dir;
  // The extra text goes inside the entry for content.xml, so the same manifest serves for both
  // packages: with encryption data for the locked one, with nothing for the open one.
  auto manifest = [](const std::string& entry_extra) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:"
           "opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
           "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/><manifest:file-entry "
           "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" manifest:size=\"1825\">" +
           entry_extra + "</manifest:file-entry></manifest:manifest>";
  };
  const std::string encryption =
      "<manifest:encryption-data manifest:checksum-type=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k\" "
      "manifest:checksum=\"3yU1Tq0ZQ5n0\"><manifest:algorithm manifest:algorithm-name=\"http://www.w3.org/2001/04/"
      "xmlenc#aes256-cbc\" manifest:initialisation-vector=\"cJ1T6lA0\"/><manifest:key-derivation manifest:key-"
      "derivation-name=\"PBKDF2\" manifest:key-size=\"32\" manifest:iteration-count=\"100000\" manifest:salt="
      "\"mK2b9Q\"/></manifest:encryption-data>";
  const std::string content = kb::test::ods_content(
      "<table:table table:name=\"S\"><table:table-row><table:table-cell><text:p>secret</text:p></table:table-cell>"
      "</table:table-row></table:table>");
  // The content is 16 raw bytes that are not XML. A reader that got as far as parsing them would
  // fail with some other error, so the exact message below shows that the manifest decided.
  kb::test::make_zip(dir / "in" / "locked.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                                 {"META-INF/manifest.xml", manifest(encryption)},
                                                 {"content.xml", std::string("\x8f\x11\xc3 scrambled \x02\xfe", 16)}});
  kb::test::make_zip(dir / "in" / "open.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                               {"META-INF/manifest.xml", manifest("")},
                                               {"content.xml", content}});
  try {
    convert_file(dir / "in" / "locked.ods", dir / "out");
    // FAIL leaves the test at once, so the checks after the try block run only when the refusal
    // came.
    FAIL() << "expected a refusal";
  } catch (const core::BiError& e) {
    EXPECT_EQ(e.zh(), "加密的文件,請先移除密碼");
    EXPECT_EQ(e.en(), "The document is encrypted; remove the password first");
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "locked.md"));
  convert_file(dir / "in" / "open.ods", dir / "out");
  // A sheet with one cell becomes a heading with the sheet's name and a table whose first row is
  // the header. The separator row follows even though there are no data rows, and no newline ends
  // the text.
  EXPECT_EQ(read_file(dir / "out" / "open.md"), "---\nsource: open.ods\n---\n\n## S\n\n| secret |\n| --- |");
}

TEST(StagingText, BodyAndEmptiness) {
  // The front matter ends at its first closing line of dashes. The blank line after it belongs to
  // the body, and so does a later line of dashes.
  EXPECT_EQ(staging_body("---\nsource: a.pdf\n---\n\nbody\n---\nmore"), "\nbody\n---\nmore");
  EXPECT_EQ(staging_body("no front matter"), "no front matter");
  struct Case {
    std::string staging;
    bool empty;
  };
  // Page headings, with or without the OCR mark, and white space do not count as content. A slide
  // heading with a title does, and so does a page heading without a number. A body line that looks
  // like a header field is still text.
  const std::vector<Case> cases = {
      {staging_markdown("a.pdf", ""), true},
      {staging_markdown("a.pdf", "## 第 1 頁（OCR）\n\n\n\n## 第 2 頁（OCR）\n\n"), true},
      {staging_markdown("a.pdf", "## 第 12 頁\n\n  \t\n"), true},
      {staging_markdown("a.pdf", "## 第 1 頁（OCR）\n\nword"), false},
      {staging_markdown("a.pptx", "## 投影片 1\n### Title"), false},
      {staging_markdown("a.txt", "## 第 x 頁"), false},
      {staging_markdown("a.txt", "source: b"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_empty_staging(c.staging), c.empty) << c.staging;
}

TEST(ConvertText, BytesAsUtf8WithReplacement) {
  TempDir dir;
  // The 10 bytes are a, FF, FE, space, b, CR, LF and the three bytes of one Chinese character. FF
  // and FE are each replaced on their own, giving two U+FFFD, while the line ending and the valid
  // character pass unchanged.
  write_file(dir / "t.txt", std::string("a\xff\xfe b\r\n\xe4\xb8\xad", 10));
  EXPECT_EQ(convert_text(dir / "t.txt"), "a\xEF\xBF\xBD\xEF\xBF\xBD b\r\n\xE4\xB8\xAD");
}

TEST(TidyMd, Steps) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // A missing input gives an empty text. The backslash goes before an underscore, star, backtick
  // or tilde, but stays before a letter or another backslash. Blanks at line ends are removed
  // while those inside a line stay, and five newlines in a row shrink to two.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"snake\\_case \\*x\\* \\`c\\` \\~t \\a \\\\", "snake_case *x* `c` ~t \\a \\\\"},
      {"line  \t\nnext \n", "line\nnext"},
      {"a\n\n\n\n\nb\n\n\nc\n\nd", "a\n\nb\n\nc\n\nd"},
      {" \n\t \n  ", ""},
      {"  lead\n", "lead"},
      {"a \t b", "a \t b"},
  };
  for (const Case& c : cases) EXPECT_EQ(tidy_md(c.in), c.out) << (c.in ? *c.in : "(none)");
}

// Every reader counts the text it emits: past KB_MAX_CHUNKS chunks of CHUNK_CHARS (here 2 of
// 3,000) a document fails as too large, in both languages, whatever its format and however
// little of it there is on disk; characters are counted, not bytes.
TEST(ConvertFile, ADocumentWhoseTextPassesTheChunkLimitFailsAsTooLarge) {
  test::EnvGuard chunks("KB_MAX_CHUNKS", "2");
  TempDir dir;
  // The text is stored once as a shared string and cited by ten cells, so the file holds 1,000
  // characters but the reader emits 10,000, past the limit of 6,000.
  const std::string cell_text(1000, 'c');
  std::string cells;
  for (int i = 0; i < 10; ++i) cells += "<c t=\"s\"><v>0</v></c>";
  test::make_xlsx(dir / "shared.xlsx", {{"S", test::sheet_xml("<row r=\"1\">" + cells + "</row>")}}, {cell_text});
  // One cell of 100 characters is repeated over 100 columns, which makes 10,000 characters out of
  // a few bytes of XML.
  test::make_odf(dir / "repeated.ods", "application/vnd.oasis.opendocument.spreadsheet",
                 test::ods_content("<table:table table:name=\"S\"><table:table-row><table:table-cell "
                                   "table:number-columns-repeated=\"100\"><text:p>" + std::string(100, 'r') +
                                   "</text:p></table:table-cell></table:table-row></table:table>"));
  std::string blanks;
  // Each element stands for 1,000 blanks, so ten of them pass the limit although the paragraph
  // holds two letters.
  for (int i = 0; i < 10; ++i) blanks += "<text:s text:c=\"1000\"/>";
  test::make_odf(dir / "blanks.odt", "application/vnd.oasis.opendocument.text",
                 test::odt_content("<text:p>a" + blanks + "b</text:p>"));
  test::make_docx(dir / "long.docx", "<w:p><w:r><w:t>" + std::string(7000, 'd') + "</w:t></w:r></w:p>");
  test::make_pptx(dir / "long.pptx", {test::slide_xml("<p:sp><p:txBody><a:p><a:r><a:t>" + std::string(7000, 'p') +
                                                      "</a:t></a:r></a:p></p:txBody></p:sp>")});
  write_file(dir / "long.txt", std::string(7000, 't'));
  for (const char* name : {"shared.xlsx", "repeated.ods", "blanks.odt", "long.docx", "long.pptx", "long.txt"}) {
    SCOPED_TRACE(name);
    try {
      convert_file(dir / name, dir / "out");
      ADD_FAILURE() << "converted";
    } catch (const core::BiError& e) {
      EXPECT_EQ(e.zh(), "文件太大,無法轉換(文字超過 6,000 字)");
      EXPECT_EQ(e.en(), "The document is too large to convert (more than 6,000 characters of text)");
    }
  }
  // All six failed before anything was written, so even the output folder was not created.
  EXPECT_FALSE(fs::exists(dir / "out"));

  // At the limit, and 5,000 Chinese characters (15,000 bytes), a document converts.
  std::string chinese;
  for (int i = 0; i < 5000; ++i) chinese += "字";
  // Exactly 6,000 characters pass, so the limit itself is allowed. The header added to the staging
  // file is not counted, or this file would fail.
  write_file(dir / "edge.txt", std::string(6000, 'e'));
  write_file(dir / "chinese.txt", chinese);
  for (const char* name : {"edge.txt", "chinese.txt"}) EXPECT_TRUE(convert_file(dir / name, dir / "out")) << name;
  // Without a cap on the chunks there is none on the text either.
  test::EnvGuard uncapped("KB_MAX_CHUNKS", "0");
  // This document of 7,000 characters was refused above. That it converts now also shows that the
  // limit is read at each conversion and not once per process.
  EXPECT_TRUE(convert_file(dir / "long.docx", dir / "out"));
}

// Memory that runs out while a document is read means the document is too large: it is
// said so, and never handed to another converter.
TEST(ConvertFile, AnAllocationFailureReadsAsTooLarge) {
  try {
    // The handler is given the exception directly, so no memory has to run out. It must throw, and
    // an ordinary return counts as a failure.
    readable_failure("big.xlsx", std::bad_alloc());
    ADD_FAILURE() << "returned";
  } catch (const core::BiError& e) {
    EXPECT_EQ(e.zh(), "文件太大,無法轉換(讀取時記憶體不足)");
    EXPECT_EQ(e.en(), "The document is too large to convert (memory ran out while reading it)");
  }
}

}  // namespace
}  // namespace kb::convert
