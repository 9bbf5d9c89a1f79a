#include "ocr/ocr_worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <new>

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
#include "core/threads.h"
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

// Page `i` of the document rendered for reading. Grey: the recogniser reads grey pixels, and
// a third of the bytes is rendered, copied and thresholded.
convert::pdf::Bitmap render_for_reading(const convert::pdf::Document& doc, int i) {
  return doc.render_page(i, OCR_DPI / 72.0, convert::pdf::PixelFormat::gray);
}

// The first `count` pages in reading order rendered, while the models load: a reader then
// starts on its first page as soon as it is ready. Several threads render, each with a
// document of its own, but fewer than the cores, which the models' loads share.
std::vector<convert::pdf::Bitmap> render_ahead(const fs::path& src, const std::vector<int>& order, int count) {
  count = std::min(count, static_cast<int>(order.size()));
  std::vector<convert::pdf::Bitmap> pages(static_cast<size_t>(std::max(count, 0)));
  const int threads = std::clamp(static_cast<int>(core::usable_cores()) - 4, 1, std::max(count, 1));
  std::atomic<int> next{0};
  // A page that fails here fails again when its reader renders it, which then reports it:
  // the pages from the first one missing on are left to their readers.
  auto render = [&] {
    try {
      std::optional<convert::pdf::Document> doc;
      for (int k = next++; k < count; k = next++) {
        if (!doc) doc.emplace(convert::pdf::Document::open(src));
        pages[static_cast<size_t>(k)] = render_for_reading(*doc, order[static_cast<size_t>(k)]);
      }
    } catch (...) {
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(render);
  render();
  for (auto& t : others) t.join();
  for (size_t k = 0; k < pages.size(); ++k) {
    if (pages[k].data.empty()) {
      pages.resize(k);
      break;
    }
  }
  return pages;
}

// What a reader reads for the `taken`-th page in reading order (page `i`): the page rendered
// ahead, taken out of `ahead` (each is taken once), else rendered now with `doc`.
convert::pdf::Bitmap taken_page(std::vector<convert::pdf::Bitmap>& ahead, int taken, int i,
                                const convert::pdf::Document& doc) {
  if (taken < static_cast<int>(ahead.size())) return std::move(ahead[static_cast<size_t>(taken)]);
  return render_for_reading(doc, i);
}

// A rendered page read: its lines' texts.
std::vector<std::string> read_page(const Engine& engine, convert::pdf::Bitmap page, DocumentScript& script) {
  std::vector<std::string> lines;
  for (auto& line : engine.run(grey_view(page), &script, OCR_DPI)) lines.push_back(std::move(line.text));
  return lines;
}

// The markdown of the pages read (the first `page_lines.size()` of `count`).
std::string page_blocks(const std::vector<std::vector<std::string>>& page_lines, int count) {
  const int limit = static_cast<int>(page_lines.size());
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

// What reading a document's pages starts with: the engine, the order its pages are read in
// and the first of them rendered (render_ahead).
struct ReadingStart {
  std::shared_ptr<const Engine> engine;
  std::vector<int> order;
  std::vector<convert::pdf::Bitmap> ahead;
};

// The engine from `load` (its models loading) and, on threads of their own meanwhile, the
// order the first `limit` pages of the document `src` are read in and the first `readers`
// of them rendered.
template <class Load>
ReadingStart reading_start(const fs::path& src, const convert::pdf::Document& doc, int limit, int readers,
                           Load&& load) {
  ReadingStart start;
  core::side_by_side(
      [&] {
        start.order = reading_order(doc, limit);
        start.ahead = render_ahead(src, start.order, readers);
      },
      [&] { start.engine = load(); });
  return start;
}

// How many of a document's `count` pages are recognised (KB_OCR_MAX_PAGES).
int pages_to_read(int count) {
  const int cap = max_pages();
  return cap > 0 ? std::min(count, cap) : count;
}

// The `done`th page of `limit` is read: its progress line, and reading has got to the next.
void page_done(int done, int limit, const convert::PageProgress& on_page) {
  err_line("  [ocr] " + std::to_string(done) + "/" + std::to_string(limit) + " 頁");
  if (done < limit) convert::tell_page(on_page, done + 1, limit);
}

}  // namespace

std::string ocr_pdf(const fs::path& src, const convert::PageProgress& on_page) {
  convert::pdf::Document doc = convert::pdf::Document::open(src);
  const int count = doc.page_count();
  const int limit = pages_to_read(count);
  const int reader_count = page_readers(limit);
  // Every reader's models are loaded side by side before the first page is read.
  ReadingStart start = reading_start(src, doc, limit, reader_count, [&] { return make_ocr(reader_count); });
  const std::shared_ptr<const Engine>& engine = start.engine;
  const std::vector<int>& order = start.order;
  // Pages are read side by side, each by one reader taking the next page not yet taken (in
  // reading_order) and rendering it with a document of its own (a document serves one
  // thread), so rendering runs side by side too. The calling thread reads too and alone
  // checks whether the conversion is still wanted (the check is its own); the first failure
  // stops every reader at its next page and is what this call throws.
  std::vector<std::vector<std::string>> page_lines(static_cast<size_t>(limit));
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
    // A reader's own document is opened as it starts, while the file is surely there: one
    // removed meanwhile (its conversion no longer wanted) is then still read from, and the
    // calling thread's check tells that.
    std::optional<convert::pdf::Document> own;
    if (!checks_cancel) {
      try {
        own.emplace(convert::pdf::Document::open(src));
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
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
        page_lines[i] = read_page(*engine, taken_page(start.ahead, taken, i, checks_cancel ? doc : *own), script);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      std::lock_guard lock(mutex);
      page_done(++done, limit, on_page);
    }
  };
  if (limit > 0) convert::tell_page(on_page, 1, limit);
  std::vector<std::thread> readers;
  for (int r = 1; r < reader_count; ++r) readers.emplace_back(read_pages, false);
  read_pages(true);
  for (auto& t : readers) t.join();
  if (failure) std::rethrow_exception(failure);
  return page_blocks(page_lines, count);
}

namespace {

// What the reading processes of one document share, in memory mapped into all of them: the
// next page to take (in reading order) and what the pages read so far tell of the script.
struct SharedReading {
  std::atomic<int> next{0};
  DocumentScript script;
};
static_assert(std::atomic<int>::is_always_lock_free, "the counters are shared between processes");

// A reading process's records on its pipe, one per page read: the page number, 0 and the
// count of lines, each line as its byte length and bytes; or, for a failure, -1, 1 and the
// message as its length and bytes.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

bool write_all(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The body of one reading process: takes the next page until none is left, with a document
// of its own, and sends each page's lines (or its failure) to the parent; never returns.
[[noreturn]] void reading_process(const fs::path& src, ReadingStart& start, int limit, SharedReading& shared,
                                  int out) {
  const Engine& engine = *start.engine;
  int code = 0;
  // A page is read on one core: OpenCV's worker threads would only wake beside the other
  // readers, each process's own.
  cv::setNumThreads(0);
  try {
    const convert::pdf::Document doc = convert::pdf::Document::open(src);
    for (int taken = shared.next++; taken < limit; taken = shared.next++) {
      const int i = start.order[static_cast<size_t>(taken)];
      const std::vector<std::string> lines = read_page(engine, taken_page(start.ahead, taken, i, doc), shared.script);
      std::string record;
      put_u32(record, static_cast<uint32_t>(i));
      put_u32(record, 0);
      put_u32(record, static_cast<uint32_t>(lines.size()));
      for (const auto& line : lines) put_text(record, line);
      if (!write_all(out, record)) break;  // the parent is gone or has stopped reading
    }
  } catch (const std::exception& e) {
    std::string record;
    put_u32(record, static_cast<uint32_t>(-1));
    put_u32(record, 1);
    put_text(record, e.what());
    write_all(out, record);
    code = 1;
  }
  ::_exit(code);
}

// Takes the complete records at the front of `buffer` from one reading process: each page's
// lines go into `page_lines` (a progress line printed for it), a failure's message into
// `failure`. False when a record is malformed.
bool take_records(std::string& buffer, std::vector<std::vector<std::string>>& page_lines, int& done,
                  std::string& failure, const convert::PageProgress& on_page) {
  size_t at = 0;
  auto u32 = [&](size_t pos, uint32_t& v) {
    if (pos + sizeof v > buffer.size()) return false;
    std::memcpy(&v, buffer.data() + pos, sizeof v);
    return true;
  };
  for (;;) {
    uint32_t page = 0, kind = 0, count = 0;
    size_t pos = at;
    if (!u32(pos, page) || !u32(pos + 4, kind) || !u32(pos + 8, count)) break;
    pos += 12;
    std::vector<std::string> texts;
    bool complete = true;
    const uint32_t pieces = kind == 0 ? count : 1;
    if (kind == 1) pos -= 4;  // a failure's third word is its message's length
    for (uint32_t k = 0; k < pieces && complete; ++k) {
      uint32_t length = 0;
      if (!u32(pos, length) || pos + 4 + length > buffer.size()) {
        complete = false;
        break;
      }
      texts.emplace_back(buffer.data() + pos + 4, length);
      pos += 4 + length;
    }
    if (!complete) break;
    at = pos;
    if (kind == 1) {
      if (failure.empty()) failure = texts.empty() ? "OCR failed" : texts[0];
      continue;
    }
    if (kind != 0 || page >= page_lines.size()) return false;
    page_lines[page] = std::move(texts);
    page_done(++done, static_cast<int>(page_lines.size()), on_page);
  }
  buffer.erase(0, at);
  return true;
}

}  // namespace

std::string ocr_pdf_in_processes(const fs::path& src, const convert::PageProgress& on_page) {
  convert::pdf::Document doc = convert::pdf::Document::open(src);
  const int count = doc.page_count();
  const int limit = pages_to_read(count);
  const int reader_count = page_readers(limit);
  if (reader_count <= 1) return ocr_pdf(src, on_page);
  // One model of each script, loaded once: every reading process starts with copies of
  // them, shared with this process until written to.
  ReadingStart start = reading_start(src, doc, limit, reader_count, [] { return make_ocr(1); });
  void* mapped = ::mmap(nullptr, sizeof(SharedReading), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return ocr_pdf(src, on_page);
  auto* shared = new (mapped) SharedReading;
  struct Reader {
    pid_t pid = -1;
    int in = -1;  // the read end of its pipe
    std::string buffer;
  };
  std::vector<Reader> readers;
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  for (int r = 0; r < reader_count; ++r) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) break;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      break;
    }
    if (pid == 0) {
      // A reader ends with the program, however the program ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      for (const Reader& other : readers) ::close(other.in);
      reading_process(src, start, limit, *shared, fds[1]);
    }
    ::close(fds[1]);
    readers.push_back(Reader{pid, fds[0], {}});
  }
  std::vector<std::vector<std::string>> page_lines(static_cast<size_t>(limit));
  int done = 0;
  std::string failure;
  if (!readers.empty()) convert::tell_page(on_page, 1, limit);
  // Every reader's records are taken as they come, so none waits on a full pipe.
  size_t open = readers.size();
  while (open > 0 && failure.empty()) {
    std::vector<pollfd> fds;
    for (const Reader& r : readers) fds.push_back(pollfd{r.in, r.in >= 0 ? short(POLLIN) : short(0), 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    for (size_t k = 0; k < readers.size(); ++k) {
      Reader& r = readers[k];
      if (r.in < 0 || fds[k].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(r.in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        r.buffer.append(chunk, static_cast<size_t>(n));
        if (!take_records(r.buffer, page_lines, done, failure, on_page)) failure = "OCR: a page reader sent a malformed record";
        continue;
      }
      ::close(r.in);
      r.in = -1;
      --open;
    }
  }
  for (Reader& r : readers) {
    if (!failure.empty()) ::kill(r.pid, SIGKILL);
    if (r.in >= 0) ::close(r.in);
    int status = 0;
    while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure.empty() && WIFSIGNALED(status)) {
      failure = "OCR: a page reader ended by signal " + std::to_string(WTERMSIG(status));
    }
  }
  const bool read_all = shared->next.load() >= limit && done == limit;
  shared->~SharedReading();
  ::munmap(mapped, sizeof(SharedReading));
  if (!failure.empty()) throw std::runtime_error(failure);
  if (readers.empty()) return ocr_pdf(src, on_page);
  if (!read_all) throw std::runtime_error("OCR: " + std::to_string(limit - done) + " pages were not read");
  return page_blocks(page_lines, count);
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
    const std::string md = ocr_pdf_in_processes(paths[0]);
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
  convert::set_ocr_pdf_provider([](const fs::path& pdf) { return ocr_pdf(pdf, convert::page_progress()); });
}

}  // namespace kb::ocr
