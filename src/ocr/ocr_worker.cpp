#include "ocr/ocr_worker.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <opencv2/imgproc.hpp>

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "convert/pdf.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "ocr/ocr_config.h"
#include "ocr/pictures.h"
#include "ocr/polygon.h"
#include "settings/config.h"

namespace kb::ocr {

namespace {

int read_dpi() {
  const char* raw = std::getenv("KB_OCR_DPI");
  if (!raw) return 200;
  try {
    const int64_t v = core::parse_int(raw);
    return v > 0 && v <= 100000 ? static_cast<int>(v) : 200;
  } catch (const std::exception&) {
    return 200;
  }
}

void err_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The cached engine and its key. Never destroyed: the release thread waits on it until
// the process ends.
struct Cache {
  std::mutex mutex;
  std::condition_variable changed;                // wakes the release thread
  std::shared_ptr<const Engine> engine;           // guarded by mutex
  std::string key;                                // guarded by mutex
  std::chrono::steady_clock::time_point last_use; // guarded by mutex
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

std::once_flag release_thread_started;

std::chrono::seconds idle_limit() {
  try {
    return std::chrono::seconds(std::max<int64_t>(0, settings::current()->ocr_idle_unload_sec));
  } catch (const std::exception&) {
    return std::chrono::seconds(60);
  }
}

// Drops the cached engine once nobody has asked for it during the idle period and nobody
// holds it, so its models, its runtime threads and their memory go back to the system.
// Reads the period afresh on every round, so a settings reload takes effect.
[[noreturn]] void release_loop() {
  Cache& c = cache();
  std::unique_lock lock(c.mutex);
  for (;;) {
    const auto limit = idle_limit();
    if (!c.engine || limit.count() == 0) {
      c.changed.wait_for(lock, std::chrono::seconds(5));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (c.engine.use_count() > 1) c.last_use = now;  // a caller is still reading with it
    if (now - c.last_use < limit) {
      // At most five seconds at a time, so a shorter period set meanwhile takes effect.
      c.changed.wait_until(lock, std::min(c.last_use + limit, now + std::chrono::seconds(5)));
      continue;
    }
    std::shared_ptr<const Engine> engine = std::move(c.engine);
    c.key.clear();
    lock.unlock();
    engine.reset();
    ::malloc_trim(0);
    lock.lock();
  }
}

// Draws an ASCII text in black with the TrueType font, `px` pixels high, its baseline
// starting at `origin`, straight through FreeType (the library the PDF reader loads
// anyway). False when the font cannot be read or a glyph not drawn.
bool draw_text(cv::Mat& img, const std::string& text, const fs::path& font, int px, cv::Point origin) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  bool ok = FT_New_Face(library, font.c_str(), 0, &face) == 0 && FT_Set_Pixel_Sizes(face, 0, px) == 0;
  int pen = origin.x;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    ok = FT_Load_Char(face, static_cast<unsigned char>(text[i]), FT_LOAD_RENDER) == 0;
    if (!ok) break;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = origin.y - glyph->bitmap_top + static_cast<int>(row);
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int x = pen + glyph->bitmap_left + static_cast<int>(col);
        if (y < 0 || y >= img.rows || x < 0 || x >= img.cols) continue;
        const int ink = bitmap.buffer[static_cast<long>(row) * bitmap.pitch + col];
        cv::Vec3b& pixel = img.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uchar>(std::min(static_cast<int>(pixel[c]), 255 - ink));
      }
    }
    pen += static_cast<int>(glyph->advance.x >> 6);
  }
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

// The recognised text in single quotes, quotes and backslashes escaped, as the self-test
// prints it.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

const int OCR_DPI = read_dpi();

EngineMissingError::EngineMissingError(std::string cause)
    : std::runtime_error(convert::OCR_ENGINE_MISSING), cause_(std::move(cause)) {}

std::shared_ptr<const Engine> make_ocr(int pages_at_once) {
  std::string key = DEFAULT_MODEL_TYPE;
  try {
    key = resolve().model_type;
  } catch (const std::exception&) {
    key = DEFAULT_MODEL_TYPE;
  }
  std::call_once(release_thread_started, [] { std::thread(release_loop).detach(); });
  Cache& c = cache();
  std::shared_ptr<const Engine> cached;
  {
    std::lock_guard lock(c.mutex);
    if (c.engine && c.key == key) {
      c.last_use = std::chrono::steady_clock::now();
      cached = c.engine;
    }
  }
  if (cached) {
    try {
      cached->prepare(pages_at_once);
    } catch (const std::exception& e) {
      throw EngineMissingError(e.what());
    }
    return cached;
  }
  install();
  EngineParams params;
  try {
    params = engine_params();
  } catch (const std::exception& e) {
    err_line(std::string("  [ocr] 取得模型設定失敗,用預設值:") + e.what());
    params = EngineParams{};
    try {
      params.models_dir = settings::current()->model_dir / "ocr" / "models";
    } catch (const std::exception&) {
    }
  }
  std::shared_ptr<const Engine> engine;
  try {
    EngineOptions options;
    options.pages_at_once = pages_at_once;
    engine = std::make_shared<const Engine>(params, options);
  } catch (const std::exception& e) {
    throw EngineMissingError(e.what());
  }
  std::lock_guard lock(c.mutex);
  c.engine = engine;
  c.key = key;
  c.last_use = std::chrono::steady_clock::now();
  c.changed.notify_all();
  return engine;
}

bool engine_loaded() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.engine != nullptr;
}

std::vector<std::string> ocr_lines(const Engine& ocr, const fs::path& img_path, DocumentScript* document) {
  std::vector<std::string> out;
  for (auto& line : ocr.run_file(img_path, document)) out.push_back(std::move(line.text));
  return out;
}

namespace {

// KB_OCR_MAX_PAGES, 0 for no limit.
int max_pages() {
  try {
    return static_cast<int>(std::clamp<int64_t>(settings::current()->ocr_max_pages, 0, INT_MAX));
  } catch (const std::exception&) {
    return static_cast<int>(settings::Settings{}.ocr_max_pages);
  }
}

std::string pages_left_note(int count, int limit) {
  const std::string total = std::to_string(count);
  const std::string cap = std::to_string(limit);
  const bool one = count == limit + 1;
  const std::string range = one ? total : std::to_string(limit + 1) + "–" + total;
  return "> 這份文件共 " + total + " 頁,超過每份文件的 OCR 上限 " + cap + " 頁(KB_OCR_MAX_PAGES),第 " + range +
         " 頁沒有辨識。\n> This document has " + total + " pages, more than the OCR limit of " + cap +
         " pages per document (KB_OCR_MAX_PAGES); " + (one ? "page " + range + " was" : "pages " + range + " were") +
         " not recognised.";
}

}  // namespace

namespace {

// A rendered grey page as the engine's image: the pixels go to the recogniser in memory,
// with no image file or copy between them (the view lives as long as the bitmap).
cv::Mat grey_view(convert::pdf::Bitmap& page) {
  return cv::Mat(page.height, page.width, CV_8UC1, page.data.data(), static_cast<size_t>(page.stride));
}

// How many pages of one document are read at once: one per core this process may use, at
// most eight, no more than there are pages, and no more than the free memory holds at about
// 150 MB a reader (its Tesseract models and a page being read). Pages differ in how long
// they take (a dense page takes three times a sparse one), so every usable core gets a
// reader even where the pages' count is no multiple of the readers': the readers of quick
// pages take the next ones while the slow ones are still read.
int page_readers(int pages) {
  constexpr int kMost = 8;
  constexpr size_t kReaderBytes = 150u << 20;
  int readers = std::min({static_cast<int>(core::usable_cores()), kMost, std::max(pages, 1)});
  if (const auto free = core::available_memory()) readers = std::min<int>(readers, static_cast<int>(*free / kReaderBytes));
  return std::max(readers, 1);
}

// The order the first `pages` pages are read in: those with the most bytes of pictures
// first (a scan's dense or detailed pages, which take the longest to read), so that no
// reader starts a long page while the others run out of pages; ties in page order. A page
// whose pictures cannot be listed counts as one without.
std::vector<int> reading_order(const convert::pdf::Document& doc, int pages) {
  std::vector<std::pair<size_t, int>> weighed;
  for (int i = 0; i < pages; ++i) {
    size_t bytes = 0;
    try {
      for (const auto& image : doc.page_images(i)) bytes += image.stored.size();
    } catch (const std::exception&) {
    }
    weighed.emplace_back(bytes, i);
  }
  std::stable_sort(weighed.begin(), weighed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int> order;
  for (const auto& [bytes, page] : weighed) order.push_back(page);
  return order;
}

}  // namespace

std::string ocr_pdf(const fs::path& src) {
  convert::pdf::Document doc = convert::pdf::Document::open(src);
  const int count = doc.page_count();
  const int cap = max_pages();
  const int limit = cap > 0 ? std::min(count, cap) : count;
  const int reader_count = page_readers(limit);
  // Every reader's models are loaded side by side before the first page is read.
  auto engine = make_ocr(reader_count);
  const double scale = OCR_DPI / 72.0;
  // Pages are read side by side, each by one reader taking the next page not yet taken (in
  // reading_order) and rendering it with a document of its own (a document serves one
  // thread), so rendering runs side by side too. The calling thread reads too and alone
  // checks whether the conversion is still wanted (the check is its own); the first failure
  // stops every reader at its next page and is what this call throws.
  std::vector<std::vector<std::string>> page_lines(static_cast<size_t>(limit));
  const std::vector<int> order = reading_order(doc, limit);
  DocumentScript script;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards done, failure
  int done = 0;
  std::exception_ptr failure;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!failure) failure = e;
    stop = true;
  };
  auto read_pages = [&](bool checks_cancel) {
    std::optional<convert::pdf::Document> own;
    while (!stop) {
      try {
        if (checks_cancel) convert::throw_if_cancelled();
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      const int taken = next++;
      if (taken >= limit) return;
      const int i = order[static_cast<size_t>(taken)];
      try {
        if (!checks_cancel && !own) own.emplace(convert::pdf::Document::open(src));
        // Rendered grey: the recogniser reads grey pixels, and a third of the bytes is
        // rendered, copied and thresholded.
        convert::pdf::Bitmap page = (checks_cancel ? doc : *own).render_page(i, scale, convert::pdf::PixelFormat::gray);
        for (auto& line : engine->run(grey_view(page), &script, OCR_DPI)) page_lines[i].push_back(std::move(line.text));
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      std::lock_guard lock(mutex);
      err_line("  [ocr] " + std::to_string(++done) + "/" + std::to_string(limit) + " 頁");
    }
  };
  std::vector<std::thread> readers;
  for (int r = 1; r < reader_count; ++r) readers.emplace_back(read_pages, false);
  read_pages(true);
  for (auto& t : readers) t.join();
  if (failure) std::rethrow_exception(failure);

  std::vector<std::string> blocks;
  bool any_text = false;
  for (int i = 0; i < limit; ++i) {
    if (!page_lines[i].empty()) any_text = true;
    blocks.push_back("## 第 " + std::to_string(i + 1) + " 頁（OCR）\n\n" + core::join(page_lines[i], "\n"));
  }
  // A document that gave no text stays one without text (it is refused as such), rather
  // than being built from this note alone.
  if (limit < count && any_text) blocks.push_back(pages_left_note(count, limit));
  return core::join(blocks, "\n\n");
}

int selftest() {
  std::shared_ptr<const Engine> engine;
  try {
    engine = make_ocr();
  } catch (const EngineMissingError& e) {
    err_line(std::string("OCR 不可用:") + e.what());
    err_line("  [ocr] " + e.cause());
    return 1;
  } catch (const std::exception& e) {
    err_line(std::string("OCR 不可用:") + e.what());
    return 1;
  }
  cv::Mat img(180, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::string text = "OCR TEST 1234";
  const char* windir = std::getenv("WINDIR");
  const fs::path win_fonts = fs::path(windir ? windir : "C:\\Windows") / "Fonts";
  const fs::path fonts[] = {win_fonts / "arial.ttf", win_fonts / "segoeui.ttf",
                            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  bool drawn = false;
  for (const auto& font : fonts) {
    std::error_code ec;
    if (!fs::is_regular_file(font, ec)) continue;
    // (40, 55) is the top-left corner of the text; the glyphs are drawn from the baseline.
    if ((drawn = draw_text(img, text, font, 64, cv::Point(40, 55 + 64)))) break;
    img.setTo(cv::Scalar(255, 255, 255));
  }
  if (!drawn) cv::putText(img, text, cv::Point(40, 55 + 50), cv::FONT_HERSHEY_SIMPLEX, 1.8, cv::Scalar(0, 0, 0), 3);

  const char* temp_env = std::getenv("TEMP");
  const fs::path folder = temp_env && *temp_env ? fs::path(temp_env) : fs::current_path();
  std::vector<std::string> lines;
  fs::path path;
  try {
    // A unique name, created exclusively: the folder may be shared with other users.
    std::string templ = (folder / "_kb_ocr_selftest-XXXXXX.png").string();
    const int fd = ::mkstemps(templ.data(), 4);
    if (fd < 0) throw std::runtime_error("cannot create a file in " + folder.string());
    ::close(fd);
    path = templ;
    write_png(img, path);
    lines = ocr_lines(*engine, path);
    std::error_code ec;
    fs::remove(path, ec);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
    err_line("OCR 推論失敗:" + core::type_name(e) + ": " + e.what());
    return 1;
  }
  const std::string joined = core::join(lines, " ");
  if (core::replace_all(joined, " ", "").find("1234") != std::string::npos) {
    err_line("OCR 可用,辨識結果:" + quoted(joined));
    return 0;
  }
  err_line("OCR 跑得動但辨識結果不對:" + quoted(joined));
  return 1;
}

int worker_main(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  bool self = false;
  for (const auto& a : args) {
    if (a.rfind("--", 0) == 0) {
      if (a == "--selftest") self = true;
    } else {
      paths.push_back(a);
    }
  }
  if (self) return selftest();
  if (paths.empty()) {
    err_line("用法:kb-ocr-worker <PDF 檔案>   把掃描的 PDF 辨識成 markdown,寫到標準輸出\n"
             "      kb-ocr-worker --selftest   檢查文字辨識是否可用");
    return 2;
  }
  std::error_code ec;
  if (!fs::is_regular_file(paths[0], ec)) {
    err_line("找不到檔案:" + paths[0]);
    return 2;
  }
  try {
    const std::string md = ocr_pdf(paths[0]);
    // The markdown is the whole answer: a short write must not pass as a finished OCR.
    errno = 0;
    if (std::fwrite(md.data(), 1, md.size(), stdout) != md.size() || std::fflush(stdout) != 0) {
      err_line(std::string("寫入標準輸出失敗:") + std::strerror(errno ? errno : EIO));
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    err_line(e.what());
    return 1;
  }
}

void install_pdf_ocr() {
  convert::set_ocr_pdf_provider([](const fs::path& pdf) { return ocr_pdf(pdf); });
}

}  // namespace kb::ocr
