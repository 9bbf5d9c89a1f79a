// kb-convert SRC OUT: converts every regular file directly in SRC into staging markdown in
// OUT, printing one line per file and a closing summary. Exits 1 for a wrong command line or
// an unreadable source folder, and after the summary when any file failed (the others are
// converted all the same).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/console.h"
#include "convert/dispatcher.h"
#include "convert/ocr_hook.h"
#include "convert/pdf_convert.h"
#include "core/errors.h"

namespace fs = std::filesystem;
using kb::convert::say;

int main(int argc, char** argv) {
  if (argc < 3) {
    say("用法:kb-convert <來源資料夾> <輸出資料夾>");
    return 1;
  }
  // Scans are recognised by the worker program in a child process: this command then starts
  // without loading the recognition and image libraries, which most conversions never use.
  kb::convert::set_ocr_pdf_provider(
      [](const fs::path& pdf) { return kb::convert::ocr_pdf_worker(pdf, kb::convert::ocr_worker_path()); });
  const fs::path src_dir = argv[1];
  const fs::path out_dir = argv[2];

  std::vector<fs::path> files;
  try {
    for (const fs::directory_entry& e : fs::directory_iterator(src_dir)) {
      std::error_code ec;
      if (e.is_regular_file(ec)) files.push_back(e.path());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "無法讀取來源資料夾:%s\n", src_dir.c_str());
    return 1;
  }
  say("掃描到 " + std::to_string(files.size()) + " 個檔案於 " + std::string(argv[1]));

  kb::convert::prepare_conversions(files, out_dir);
  int converted = 0, skipped = 0, failed = 0;
  for (const fs::path& file : files) {
    try {
      if (kb::convert::convert_file(file, out_dir)) ++converted;
      else ++skipped;
    } catch (const std::exception& e) {
      say("  [error] " + file.filename().string() + "：" + kb::core::console_text(e));
      ++failed;
    }
  }
  say("");
  say("完成：成功 " + std::to_string(converted) + "、跳過 " + std::to_string(skipped) + "、失敗 " +
      std::to_string(failed));
  return failed > 0 ? 1 : 0;
}
