// The LibreOffice helper against a stand-in soffice (a shell script in PATH) that copies
// each input to its output, hangs on a file beginning "HANG", crashes on "CRASH" and
// writes nothing for "NOOUT": a pass's files go in one run, a hung file fails alone with
// the time-out, the files after a crash or a hang go on in a new run, and a prepared result
// is used only for the unchanged file it was made from.
#include <gtest/gtest.h>

#include <thread>

#include "convert/dispatcher.h"
#include "convert/libreoffice.h"
#include "convert/office.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using namespace std::chrono_literals;
using kb::test::TempDir;

class FakeSoffice {
 public:
  FakeSoffice() : path_("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(tmp_ / "bin");
    const fs::path script = tmp_ / "bin" / "soffice";
    kb::test::write_file(script,
                         "#!/bin/sh\n"
                         "echo run >> '" + log().string() + "'\n"
                         "target=; outdir=\n"
                         "while [ $# -gt 0 ]; do\n"
                         "  case \"$1\" in\n"
                         "    --convert-to) target=$2; shift 2 ;;\n"
                         "    --outdir) outdir=$2; shift 2 ;;\n"
                         "    -*) shift ;;\n"
                         "    *) f=$1; shift; stem=$(basename \"$f\"); stem=${stem%.*}\n"
                         "       case \"$(head -c 5 \"$f\")\" in\n"
                         "         HANG*) sleep 30 ;;\n"
                         "         CRASH) echo 'fatal: bad file' >&2; kill -SEGV $$ ;;\n"
                         "         NOOUT) ;;\n"
                         "         *) cp \"$f\" \"$outdir/$stem.$target\" ;;\n"
                         "       esac ;;\n"
                         "  esac\n"
                         "done\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  ~FakeSoffice() { libreoffice::forget_prepared(); }
  fs::path log() const { return tmp_ / "runs.log"; }
  int runs() const {
    std::error_code ec;
    if (!fs::exists(log(), ec)) return 0;
    return static_cast<int>(core::split(core::trim(kb::test::read_file(log())), "\n").size());
  }

 private:
  TempDir tmp_;
  kb::test::EnvGuard path_;
};

// A legacy-named workbook whose bytes are a real one holding the word (the stand-in copies
// it as the converted file).
void workbook(const fs::path& file, const std::string& word) {
  kb::test::make_xlsx(file, {{"S", kb::test::sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + word +
                                                       "</t></is></c></row>")}});
}

std::string error_of(const fs::path& file) {
  try {
    convert_office(file);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LibreOfficeBatch, APassGoesInOneRunAndABadFileFailsAlone) {
  FakeSoffice soffice;
  TempDir dir;
  std::vector<fs::path> files;
  for (const char* name : {"g1", "g2", "hang", "g3", "crash", "g4", "noout", "g5"}) {
    const fs::path f = dir / (std::string(name) + ".xls");
    if (std::string(name) == "hang") kb::test::write_file(f, "HANG!");
    else if (std::string(name) == "crash") kb::test::write_file(f, "CRASH");
    else if (std::string(name) == "noout") kb::test::write_file(f, "NOOUT");
    else workbook(f, std::string("word-") + name);
    files.push_back(f);
  }
  libreoffice::prepare_batch(files, 1500ms);
  // Stopped at the hang (killed after the limit), then at the crash, then to the end.
  EXPECT_EQ(soffice.runs(), 3);

  for (const char* name : {"g1", "g2", "g3", "g4", "g5"})
    EXPECT_EQ(convert_office(dir / (std::string(name) + ".xls")), std::string("## S\n\n| word-") + name + " |\n| --- |")
        << name;
  EXPECT_EQ(error_of(dir / "hang.xls"), "LibreOffice 轉換逾時(超過 2 秒)");
  EXPECT_EQ(soffice.runs(), 3);  // results and the time-out came from the batch
  // A crash or a missing result is found out by a run of the file's own.
  EXPECT_EQ(error_of(dir / "crash.xls"), "LibreOffice 轉換失敗:fatal: bad file");
  EXPECT_EQ(error_of(dir / "noout.xls"), "LibreOffice 轉換失敗:沒有產生 noout.xlsx");
  EXPECT_EQ(soffice.runs(), 5);
  // A result is taken once: the next conversion runs again.
  EXPECT_EQ(convert_office(dir / "g1.xls"), "## S\n\n| word-g1 |\n| --- |");
  EXPECT_EQ(soffice.runs(), 6);
}

TEST(LibreOfficeBatch, APreparedResultServesOnlyTheUnchangedFile) {
  FakeSoffice soffice;
  TempDir dir;
  workbook(dir / "a.xls", "old");
  workbook(dir / "b.xls", "bee");
  libreoffice::prepare_batch({dir / "a.xls", dir / "b.xls", dir / "notes.txt", dir / "deck.pptx"});
  EXPECT_EQ(soffice.runs(), 1);
  std::this_thread::sleep_for(20ms);
  workbook(dir / "a.xls", "new");  // a new version after the batch
  EXPECT_EQ(convert_office(dir / "a.xls"), "## S\n\n| new |\n| --- |");
  EXPECT_EQ(soffice.runs(), 2);
  EXPECT_EQ(convert_office(dir / "b.xls"), "## S\n\n| bee |\n| --- |");
  EXPECT_EQ(soffice.runs(), 2);
}

TEST(LibreOfficeBatch, APassLeavesOutFilesWhoseStagingIsCurrent) {
  FakeSoffice soffice;
  TempDir dir;
  workbook(dir / "in" / "done.xls", "done");
  workbook(dir / "in" / "due.xls", "due");
  ASSERT_TRUE(convert_file(dir / "in" / "done.xls", dir / "out"));
  EXPECT_EQ(soffice.runs(), 1);
  prepare_conversions({dir / "in" / "done.xls", dir / "in" / "due.xls"}, dir / "out");
  EXPECT_EQ(soffice.runs(), 2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(convert_file(dir / "in" / "done.xls", dir / "out"));
  ASSERT_TRUE(convert_file(dir / "in" / "due.xls", dir / "out"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(soffice.runs(), 2);
  EXPECT_TRUE(core::contains(kb::test::read_file(dir / "out" / "due.md"), "| due |"));
  prepare_conversions({}, dir / "out");  // nothing due: no run
  EXPECT_EQ(soffice.runs(), 2);
}

}  // namespace
}  // namespace kb::convert
