// A program that saves reports opens the PDF layout module beside it on its first PDF;
// without the module the report is still saved, its Word file whole, and the record says
// in both languages why the PDF is missing.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

json save_with(const fs::path& program, const fs::path& base, const fs::path& input) {
  core::ProcessOptions o;
  o.argv = {program.string(), base.string(), input.string()};
  o.timeout = 60s;
  const auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The record is the last line; a failed format's console lines come before it.
  const std::string out = core::trim(r.out);
  return core::parse_json(out.substr(out.rfind('\n') + 1));
}

TEST(PdfModule, AReportIsSavedWithoutItsPdfWhenTheModuleIsMissingAndSaysWhy) {
  TempDir tmp;
  const fs::path input = tmp / "report.json";
  write_file(input, json{{"title", "Module check"},
                         {"summary", "summary"},
                         {"sections", json::array({json{{"heading", "h"}, {"body", "body text"}}})},
                         {"lang", "en"}}
                        .dump());
  // The program in a folder of its own, without the module beside it.
  fs::create_directories(tmp / "bin");
  fs::copy_file(bin_path("kb-report-save"), tmp / "bin" / "kb-report-save");
  fs::permissions(tmp / "bin" / "kb-report-save", fs::perms::owner_all);

  const struct {
    const char* name;
    fs::path program;
    bool pdf;
  } cases[] = {{"module beside the program", bin_path("kb-report-save"), true},
               {"module missing", tmp / "bin" / "kb-report-save", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp / c.name;
    const json record = save_with(c.program, base, input);
    std::vector<std::string> formats;
    for (const auto& f : record["files"]) formats.push_back(f["format"].get<std::string>());
    EXPECT_EQ(formats, c.pdf ? std::vector<std::string>({"docx", "pdf"}) : std::vector<std::string>({"docx"}))
        << record.dump();
    if (c.pdf) {
      EXPECT_EQ(record["errors"], json::array()) << record.dump();
      continue;
    }
    ASSERT_EQ(record["errors"].size(), 1u) << record.dump();
    const std::string error = record["errors"][0].get<std::string>();
    EXPECT_TRUE(error.starts_with("pdf:")) << error;
    EXPECT_TRUE(core::contains(error, "The PDF layout module kb-report-pdf.so could not be loaded")) << error;
    EXPECT_FALSE(core::contains(error, tmp.path().string())) << error;
  }
}

}  // namespace
}  // namespace kb::test
