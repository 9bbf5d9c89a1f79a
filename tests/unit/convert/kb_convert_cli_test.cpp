// The kb-convert program on a folder of mixed files, run as a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::TempDir;
namespace fs = std::filesystem;

core::ProcessResult run_convert(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  core::ProcessOptions opt;
  opt.argv = {kb::test::bin_path("kb-convert").string()};
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.env_set = std::move(env);
  opt.timeout = std::chrono::seconds(120);
  return core::run_process(opt);
}

TEST(KbConvert, MixedFolder) {
  TempDir dir;
  fs::path src = dir / "inbox";
  fs::path out = dir / "staging";
  kb::test::write_file(src / "a.txt", "alpha");
  kb::test::write_file(src / "b.rtf", "{\\rtf1}");
  kb::test::make_pdf(src / "c.pdf", {kb::test::text_page({std::string(80, 'c')})});
  kb::test::write_file(src / "broken.pdf", "not a pdf");
  kb::test::write_file(src / "d.txt", "delta");
  kb::test::write_file(out / "d.md", "already converted");  // newer than its source
  fs::last_write_time(src / "d.txt", fs::last_write_time(out / "d.md") - std::chrono::minutes(5));
  fs::create_directories(src / "folder");
  kb::test::write_file(src / "folder" / "inner.txt", "not scanned");

  core::ProcessResult r = run_convert({src.string(), out.string()});
  // The other files are converted, and the failed one makes the command fail.
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> lines = core::split(r.out, "\n");
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "掃描到 5 個檔案於 " + src.string());
  // Files come in the folder's own order; a failing file has its convert line first.
  std::vector<std::string> per_file(lines.begin() + 1, lines.begin() + 7);
  auto error = std::find_if(per_file.begin(), per_file.end(), [](const std::string& l) { return l.find("[error]") != std::string::npos; });
  ASSERT_NE(error, per_file.end());
  ASSERT_NE(error, per_file.begin());
  EXPECT_EQ(*(error - 1), "  [convert] broken.pdf → broken.md");
  // Console lines are Chinese: a bilingual error shows its Chinese text.
  EXPECT_EQ(*error, "  [error] broken.pdf：PDF 檔已損壞,無法讀取;請用原始程式重新匯出後再上傳");
  std::sort(per_file.begin(), per_file.end());
  EXPECT_EQ(per_file[0], "  [cached] 已轉換且為最新：d.txt");
  EXPECT_EQ(per_file[1], "  [convert] a.txt → a.md");
  EXPECT_EQ(per_file[2], "  [convert] broken.pdf → broken.md");
  EXPECT_EQ(per_file[3], "  [convert] c.pdf → c.md");
  EXPECT_EQ(per_file[5], "  [skip] 不支援的格式：b.rtf");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
            (std::vector<std::string>{"", "完成：成功 3、跳過 1、失敗 1", ""}));

  EXPECT_EQ(kb::test::read_file(out / "a.md"), "---\nsource: a.txt\n---\n\nalpha");
  EXPECT_EQ(kb::test::read_file(out / "c.md"), "---\nsource: c.pdf\n---\n\n## 第 1 頁\n\n" + std::string(80, 'c'));
  EXPECT_EQ(kb::test::read_file(out / "d.md"), "already converted");
  EXPECT_FALSE(fs::exists(out / "broken.md"));
  EXPECT_FALSE(fs::exists(out / "b.md"));
  EXPECT_FALSE(fs::exists(out / "inner.md"));
  for (const char* name : {"a.txt", "b.rtf", "c.pdf", "broken.pdf", "d.txt"}) EXPECT_TRUE(fs::exists(src / name));
}

TEST(KbConvert, ScannedPdfThroughTheWorkerProcess) {
  TempDir dir;
  kb::test::PdfPage page;
  page.images.push_back({40, 40, 300, 300, 32, 32, 5, false});
  kb::test::make_pdf(dir / "in" / "scan.pdf", {page, page});
  fs::path runner = dir / "runner.sh";
  kb::test::write_file(runner,
                       "#!/bin/sh\n"
                       "[ -f \"$1\" ] || { echo \"no worker $1\" >&2; exit 9; }\n"
                       "echo '  [ocr] 1/2 頁' >&2\n"
                       "printf '## 第 1 頁（OCR）\\n\\nscanned words\\n\\n## 第 2 頁（OCR）\\n\\n'\n");
  ::chmod(runner.c_str(), 0755);
  core::ProcessResult r = run_convert({(dir / "in").string(), (dir / "out").string()},
                                      {{"KB_OCR_PYTHON", "\"" + runner.string() + "\""}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  [ocr] 1/2 頁\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(kb::test::read_file(dir / "out" / "scan.md"),
            "---\nsource: scan.pdf\n---\n\n## 第 1 頁（OCR）\n\nscanned words\n\n## 第 2 頁（OCR）\n\n");
}

// A Word document whose main part inflates to 200 MB converts in a child limited to 1 GB of
// address space: the part is streamed, never held whole.
TEST(KbConvert, HugeWordDocumentConvertsInBoundedMemory) {
  TempDir dir;
  size_t paragraphs = 0;
  {
    const std::string body = kb::test::long_word_body(200u << 20, paragraphs) + "<w:p><w:r><w:t>The end.</w:t></w:r></w:p>";
    kb::test::make_docx(dir / "in" / "huge.docx", body);
  }
  core::ProcessOptions opt;
  opt.argv = {"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", kb::test::bin_path("kb-convert").string(),
              (dir / "in").string(), (dir / "out").string()};
  opt.timeout = std::chrono::seconds(300);
  // Its text is far past what the default chunk limit could take (and would fail as too
  // large); without a cap on the chunks the whole text is written, in bounded memory.
  opt.env_set = {{"KB_MAX_CHUNKS", "0"}};
  const core::ProcessResult r = core::run_process(opt);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("成功 1、"), std::string::npos) << r.out;
  const std::string md = kb::test::read_file(dir / "out" / "huge.md");
  const std::string head = "---\nsource: huge.docx\n---\n\nParagraph 0 of the pump manual.\n\nParagraph 1 of";
  EXPECT_EQ(md.substr(0, head.size()), head);
  const std::string tail = "Paragraph " + std::to_string(paragraphs - 1) + " of the pump manual.\n\nThe end.";
  ASSERT_GE(md.size(), tail.size());
  EXPECT_EQ(md.substr(md.size() - tail.size()), tail);
  size_t blocks = 0;
  for (size_t at = md.find("\n\nParagraph "); at != std::string::npos; at = md.find("\n\nParagraph ", at + 1)) ++blocks;
  EXPECT_EQ(blocks, paragraphs);
}

TEST(KbConvert, CommandLineErrors) {
  core::ProcessResult none = run_convert({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 1) << none.out;
  EXPECT_NE(none.out.find("來源資料夾"), std::string::npos);
  EXPECT_EQ(run_convert({"only-one"}).exit_code, 1);

  TempDir dir;
  core::ProcessResult missing = run_convert({(dir / "absent").string(), (dir / "out").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace kb::convert
