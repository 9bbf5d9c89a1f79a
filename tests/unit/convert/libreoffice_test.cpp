// The resident LibreOffice, the real one: conversions are handed to one running process,
// a hang (the resident stopped with SIGSTOP) fails that file alone and the next file gets a
// new resident, a resident that died between files is replaced, an idle one ends, and the
// memory limit applies to it. A workbook our reader refuses as too large never reaches
// LibreOffice (a stand-in soffice in PATH records every run).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "convert/dispatcher.h"
#include "convert/libreoffice.h"
#include "convert/office.h"
#include "convert/ooxml.h"
#include "convert/zip.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using namespace std::chrono_literals;
using kb::test::EnvGuard;
using kb::test::TempDir;

fs::path fixture(const std::string& name) { return kb::test::source_path("tests/fixtures/convert/" + name); }

bool alive(int pid) {
  // A process that ended but was not reaped yet counts as gone.
  const std::string stat = core::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

const std::string kDocStart = "# 產品說明書\n\n這是第一段文字";

class ResidentLibreOffice : public testing::Test {
 protected:
  void SetUp() override {
    if (!libreoffice::find()) GTEST_SKIP() << "LibreOffice is installed by setup.sh";
    libreoffice::stop();
  }
  void TearDown() override { libreoffice::stop(); }
  // A copy of the sample under a new name, so each conversion is a file of its own.
  fs::path sample(const std::string& name) {
    const fs::path file = dir_ / name;
    fs::copy_file(fixture("sample" + fs::path(name).extension().string()), file, fs::copy_options::overwrite_existing);
    return file;
  }
  TempDir dir_;
};

TEST_F(ResidentLibreOffice, ConversionsGoThroughOneRunningProcess) {
  EXPECT_EQ(libreoffice::resident_pid(), 0);
  EXPECT_EQ(convert_office(sample("first.doc")).rfind(kDocStart, 0), 0u);
  const int pid = libreoffice::resident_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(convert_office(sample("second.doc")).rfind(kDocStart, 0), 0u);
  EXPECT_EQ(convert_office(sample("third.xls")).rfind("## sample\n\n| 型號 |", 0), 0u);
  EXPECT_EQ(libreoffice::resident_pid(), pid);
  EXPECT_TRUE(alive(pid));

  libreoffice::stop();
  EXPECT_EQ(libreoffice::resident_pid(), 0);
  EXPECT_FALSE(alive(pid));
}

TEST_F(ResidentLibreOffice, AHangFailsThatFileAloneAndTheNextGetsANewProcess) {
  ASSERT_EQ(convert_office(sample("warm.doc")).rfind(kDocStart, 0), 0u);
  const int hung = libreoffice::resident_pid();
  ASSERT_GT(hung, 0);
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  const auto soffice = libreoffice::find();
  try {
    libreoffice::convert(*soffice, sample("stuck.doc"), "docx", 2s);
    FAIL() << "expected the time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "LibreOffice 轉換逾時(超過 2 秒)");
  }
  EXPECT_FALSE(alive(hung));
  EXPECT_EQ(libreoffice::resident_pid(), 0);

  EXPECT_EQ(convert_office(sample("next.doc")).rfind(kDocStart, 0), 0u);
  const int fresh = libreoffice::resident_pid();
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, hung);
}

TEST_F(ResidentLibreOffice, AResidentThatDiedIsReplacedAndAnIdleOneEnds) {
  ASSERT_EQ(convert_office(sample("one.doc")).rfind(kDocStart, 0), 0u);
  const int first = libreoffice::resident_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Seen gone once all its threads have ended.
  ASSERT_TRUE(eventually([&] { return libreoffice::resident_pid() == 0; }));
  EXPECT_EQ(convert_office(sample("two.doc")).rfind(kDocStart, 0), 0u);
  const int second = libreoffice::resident_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // With a one-second idle limit the resident ends by itself after its last file.
  EnvGuard idle("KB_OFFICE_IDLE_SEC", "1");
  EXPECT_EQ(convert_office(sample("three.doc")).rfind(kDocStart, 0), 0u);
  EXPECT_TRUE(eventually([&] { return libreoffice::resident_pid() == 0; }));
  EXPECT_FALSE(alive(second));
}

TEST_F(ResidentLibreOffice, RunsUnderTheMemoryLimit) {
  // Far too little address space for LibreOffice to start at all.
  EnvGuard limit("KB_OFFICE_MEMORY_MB", "64");
  try {
    convert_office(sample("small.doc"));
    FAIL() << "expected LibreOffice to fail under the limit";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LibreOffice 無法啟動:", 0), 0u) << e.what();
  }
  EXPECT_EQ(libreoffice::resident_pid(), 0);
}

// A workbook whose sheet part declares more bytes than the reader inflates: the central
// directory and local header of that entry are patched to say 512 MB.
void claim_huge_sheet(const fs::path& file, const std::string& entry) {
  std::string bytes = kb::test::read_file(file);
  auto patch = [&](const std::string& signature, size_t size_at, size_t name_len_at, size_t name_at) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      const size_t len = static_cast<unsigned char>(bytes[at + name_len_at]) |
                         static_cast<unsigned char>(bytes[at + name_len_at + 1]) << 8;
      if (bytes.compare(at + name_at, len, entry) != 0) continue;
      const uint32_t huge = 512u * 1024 * 1024;
      for (int i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<char>((huge >> (8 * i)) & 0xFF);
    }
  };
  patch(std::string("PK\x01\x02", 4), 24, 28, 46);
  patch(std::string("PK\x03\x04", 4), 22, 26, 30);
  kb::test::write_file(file, bytes);
}

TEST(TooLargeWorkbook, FailsWithItsReasonWithoutLibreOffice) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  const fs::path runs = tmp / "runs.log";
  kb::test::write_file(tmp / "bin" / "soffice", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 1\n");
  fs::permissions(tmp / "bin" / "soffice", fs::perms::owner_all);
  EnvGuard path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");

  kb::test::make_xlsx(tmp / "big.xlsx", {{"S", kb::test::sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}});
  claim_huge_sheet(tmp / "big.xlsx", "xl/worksheets/sheet1.xml");
  try {
    convert_xlsx(tmp / "big.xlsx");
    FAIL() << "expected the reader's refusal";
  } catch (const TooLarge& e) {
    EXPECT_EQ(std::string(e.what()), "zip entry too large: xl/worksheets/sheet1.xml");
  }
  // Through the dispatcher, the refusal is the file's failure, in both languages.
  try {
    convert_file(tmp / "big.xlsx", tmp / "out");
    FAIL() << "expected the reader's refusal";
  } catch (const core::BiError& e) {
    EXPECT_EQ(e.zh(), "文件太大,無法轉換(zip entry too large: xl/worksheets/sheet1.xml)");
    EXPECT_EQ(e.en(), "The document is too large to convert (zip entry too large: xl/worksheets/sheet1.xml)");
  }
  EXPECT_FALSE(fs::exists(runs)) << kb::test::read_file(runs);
  EXPECT_FALSE(fs::exists(tmp / "out" / "big.md"));
}

}  // namespace
}  // namespace kb::convert
