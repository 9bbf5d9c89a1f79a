#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "core/process.h"
#include "core/text.h"
#include "ocr/ocr_config.h"
#include "ocr/ocr_worker.h"
#include "pages.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ocr {
namespace {

using kb::test::TempDir;

const std::vector<std::string> kLines = {"不斷電系統異常時請通知值班人員", "訂單編號2024-0815"};

// A scanned PDF: page 1 carries two drawn lines, page 2 is an empty scan.
void write_scan(const fs::path& pdf) {
  test::write_scanned_pdf(pdf, {test::draw_lines(kLines, 30, "Noto Sans CJK TC", 1000),
                                cv::Mat(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255))});
}

const std::string kMarkdown =
    "## 第 1 頁（OCR）\n\n不斷電系統異常時請通知值班人員\n訂單編號2024-0815\n\n## 第 2 頁（OCR）\n\n";

// A scanned PDF of `count` pages, each with a line of its own, and the markdown it reads as.
std::string write_numbered_pages(const fs::path& pdf, int count) {
  std::vector<cv::Mat> pages;
  std::string want;
  for (int i = 1; i <= count; ++i) {
    const std::string number = "訂單編號2024-08" + std::to_string(10 + i);
    pages.push_back(test::draw_lines({kLines[0], number}, 30, "Noto Sans CJK TC", 1000));
    want += (i > 1 ? "\n\n" : "") + ("## 第 " + std::to_string(i) + " 頁（OCR）\n\n") + kLines[0] + "\n" + number;
  }
  test::write_scanned_pdf(pdf, pages);
  return want;
}

// Names in a folder (as text: gtest cannot print paths).
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class WorkerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "docs");
  }
  core::ProcessResult run(const std::vector<std::string>& args, const fs::path& model_dir = {}) {
    std::vector<std::string> argv = {kb::test::bin_path("kb-ocr-worker").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(std::move(argv), model_dir);
  }
  // The program on one document, its standard output and error sent as `redirect` says.
  core::ProcessResult run_redirected(const fs::path& doc, const std::string& redirect) {
    return run_argv({"/bin/sh", "-c", "exec \"$0\" \"$1\" " + redirect, kb::test::bin_path("kb-ocr-worker").string(),
                     doc.string()});
  }
  core::ProcessResult run_argv(std::vector<std::string> argv, const fs::path& model_dir = {}) {
    core::ProcessOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"KB_MODEL_DIR", (model_dir.empty() ? tmp_ / "Model" : model_dir).string()},
                 {"KB_CONFIG_DIR", (tmp_ / "Config").string()},
                 {"TMPDIR", (tmp_ / "tmp").string()},
                 {"TEMP", (tmp_ / "tmp").string()}};
    o.cwd = tmp_ / "docs";
    o.timeout = std::chrono::seconds(120);
    return core::run_process(o);
  }
  TempDir tmp_;
};

TEST_F(WorkerProgram, CommandLineErrorsExitTwo) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kb-ocr-worker"), std::string::npos);

  r = run({"--verbose"});  // switches are not paths
  EXPECT_EQ(r.exit_code, 2);

  const std::string missing = (tmp_ / "docs" / "nothing.pdf").string();
  r = run({missing, "other.pdf"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "找不到檔案:" + missing + "\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(WorkerProgram, ScannedPdfGivesOneBlockPerPageOnStandardOutput) {
  const fs::path doc = tmp_ / "docs" / "scan.pdf";
  write_scan(doc);
  auto r = run({doc.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kMarkdown);
  EXPECT_EQ(r.err, "  [ocr] 1/2 頁\n  [ocr] 2/2 頁\n");
  // No page image is left beside the PDF or in the temporary folder.
  EXPECT_EQ(entries(tmp_ / "docs"), std::vector<std::string>{"scan.pdf"});
  EXPECT_EQ(entries(tmp_ / "tmp"), std::vector<std::string>{});
}

// More pages than readers: those rendered while the models load and those rendered by their
// readers later each keep their place.
TEST_F(WorkerProgram, PagesBeyondTheFirstReadersKeepTheirPlaces) {
  const fs::path doc = tmp_ / "docs" / "long.pdf";
  const std::string want = write_numbered_pages(doc, 11);
  auto r = run({doc.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.err.find("[ocr] 11/11 頁"), std::string::npos) << r.err;
}

TEST_F(WorkerProgram, FailuresExitOneWithTheTextOnStandardError) {
  kb::test::write_file(tmp_ / "docs" / "notes.pdf", "this is not a PDF");
  auto r = run({(tmp_ / "docs" / "notes.pdf").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(entries(tmp_ / "tmp"), std::vector<std::string>{});

  // A markdown that cannot be written out is a failure, not a finished OCR.
  const fs::path doc = tmp_ / "docs" / "scan.pdf";
  test::write_scanned_pdf(doc, {test::draw_lines(kLines, 30)});
  r = run_redirected(doc, "> /dev/full");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("寫入標準輸出失敗:"), std::string::npos) << r.err;

  // Without model files the engine cannot be built: the engine-missing text, in full.
  r = run({doc.string()}, tmp_ / "NoModels");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const auto lines = core::split_lines(core::trim_right(r.err));
  ASSERT_GE(lines.size(), 3u);
  const std::string tail = core::join({lines.end() - 3, lines.end()}, "\n");
  EXPECT_EQ(tail, convert::OCR_ENGINE_MISSING);
}

// The processes named kb-ocr-worker with their parents, from /proc; zombies left out.
std::vector<std::pair<pid_t, pid_t>> worker_processes() {
  std::vector<std::pair<pid_t, pid_t>> out;
  // Processes come and go while /proc is read (other tests run beside this one): a step
  // that fails ends this look instead of throwing past the thread the test has running.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(kb-ocr-worker)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z') out.emplace_back(std::stoi(name), ppid);
  }
  return out;
}

// The worker this test started and its page readers, once the readers are running.
std::pair<pid_t, std::vector<pid_t>> started_worker() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const auto all = worker_processes();
    for (const auto& [pid, ppid] : all) {
      if (ppid != ::getpid()) continue;
      std::vector<pid_t> readers;
      for (const auto& [child, parent] : all) {
        if (parent == pid) readers.push_back(child);
      }
      if (!readers.empty()) return {pid, readers};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {-1, {}};
}

bool any_alive(const std::vector<pid_t>& pids) {
  const auto all = worker_processes();
  return std::any_of(pids.begin(), pids.end(), [&](pid_t p) {
    return std::any_of(all.begin(), all.end(), [&](const auto& w) { return w.first == p; });
  });
}

// The worker program reads a document's pages in processes of its own: one that dies fails
// the document with its cause (never a markdown with pages missing), and none outlives the
// program, also when the program is killed.
TEST_F(WorkerProgram, APageReaderThatDiesFailsTheDocumentAndNoneOutlivesTheProgram) {
  if (core::usable_cores() < 2) GTEST_SKIP() << "pages are read in processes only with two cores or more";
  std::vector<std::string> dense;
  for (int i = 0; i < 40; ++i) dense.push_back(kLines[static_cast<size_t>(i) % kLines.size()]);
  const cv::Mat page = test::draw_lines(dense, 30, "Noto Sans CJK TC", 1654);
  const fs::path doc = tmp_ / "docs" / "long.pdf";
  test::write_scanned_pdf(doc, std::vector<cv::Mat>(12, page));

  for (const bool kill_the_program : {false, true}) {
    SCOPED_TRACE(kill_the_program ? "the program killed" : "a reader killed");
    core::ProcessResult r;
    std::thread run_it([&] {
      if (!kill_the_program) {
        r = run({doc.string()});
        return;
      }
      // Its output elsewhere, so that the readers hold no pipe of this test's open and the
      // run ends when the program does.
      r = run_redirected(doc, ">/dev/null 2>&1");
    });
    const auto [worker, readers] = started_worker();
    if (worker > 0) ::kill(kill_the_program ? worker : readers.front(), SIGKILL);
    run_it.join();
    ASSERT_GT(worker, 0) << "no page reader was seen: " << r.err;
    EXPECT_EQ(r.out, "");
    if (kill_the_program) {
      EXPECT_EQ(r.signal, SIGKILL);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("signal 9"), std::string::npos) << r.err;
    }
    // Gone at once, not at the end of the page each was reading.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (any_alive(readers) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(any_alive(readers));
  }
}

TEST_F(WorkerProgram, SelftestRunsWhateverElseIsGiven) {
  auto r = run({"--selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.rfind("OCR 可用,辨識結果:'", 0) == 0) << r.err;
  EXPECT_NE(r.err.find("1234"), std::string::npos);
  EXPECT_EQ(entries(tmp_ / "tmp"), std::vector<std::string>{});  // the test image is gone

  r = run({"missing.pdf", "--selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = run({"--selftest"}, tmp_ / "NoModels");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("OCR 不可用:", 0), 0u) << r.err;
}

// In process: the cached engine, the converter's hook and the same markdown.
class WorkerInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
    settings::reload();
  }
  void TearDown() override {
    config_.reset();
    model_.reset();
    settings::reload();
  }
  TempDir tmp_;
  std::unique_ptr<kb::test::EnvGuard> config_ =
      std::make_unique<kb::test::EnvGuard>("KB_CONFIG_DIR", (tmp_ / "Config").string());
  std::unique_ptr<kb::test::EnvGuard> model_ =
      std::make_unique<kb::test::EnvGuard>("KB_MODEL_DIR", (tmp_ / "Model").string());
};

TEST_F(WorkerInProcess, EngineIsCachedPerChoiceAndRebuiltOnChange) {
  auto first = make_ocr();
  EXPECT_EQ(make_ocr(), first);
  EXPECT_EQ(first->params().det_model_type, "small");

  // Medium requested but absent: still the small engine.
  save("medium");
  EXPECT_EQ(make_ocr(), first);

  // Once its files are present the next call builds a medium engine, then reuses it.
  test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"medium"});
  auto medium = make_ocr();
  EXPECT_NE(medium, first);
  EXPECT_EQ(medium->params().det_model_type, "medium");
  EXPECT_EQ(make_ocr(), medium);

  save("small");
  auto again = make_ocr();
  EXPECT_NE(again, medium);
  EXPECT_EQ(again->params().rec_model_type, "small");
}

TEST_F(WorkerInProcess, ConcurrentCallersShareOneWorkingEngine) {
  std::vector<std::shared_ptr<const Engine>> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = make_ocr(); });
  for (auto& t : threads) t.join();
  const auto cached = make_ocr();
  for (const auto& e : got) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->params().det_model_type, "small");
  }
  // Whoever built last stays cached, and from then on every caller gets that one.
  EXPECT_NE(std::find(got.begin(), got.end(), cached), got.end());
  EXPECT_EQ(make_ocr(), cached);
}

TEST_F(WorkerInProcess, ConverterHookRunsTheSameOcr) {
  const fs::path pdf = tmp_ / "scan.pdf";
  write_scan(pdf);
  install_pdf_ocr();
  testing::internal::CaptureStderr();
  const std::string md = convert::ocr_pdf_in_process(pdf);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(md, kMarkdown);
  EXPECT_EQ(err, "  [ocr] 1/2 頁\n  [ocr] 2/2 頁\n");
  EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"Model", "scan.pdf"}));
}

// Pages are read several at once; each keeps its place in the document, and a conversion
// no longer wanted stops before its remaining pages.
TEST_F(WorkerInProcess, PagesReadSideBySideKeepTheirPlacesAndStopWhenCancelled) {
  const fs::path pdf = tmp_ / "long.pdf";
  const std::string want = write_numbered_pages(pdf, 7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ocr_pdf(pdf), want);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(core::split(core::trim(err), "\n").size(), 7u) << err;
  EXPECT_NE(err.find("[ocr] 7/7 頁"), std::string::npos) << err;

  // No longer wanted from the start: the readers beside this thread (one a usable core, at
  // most eight, no more than the pages) finish the page each has taken and leave the rest.
  int asked = 0;
  const convert::CancelScope scope([&] { return ++asked >= 1; });
  testing::internal::CaptureStderr();
  EXPECT_THROW(ocr_pdf(pdf), convert::Cancelled);
  const std::string cancelled = core::trim(testing::internal::GetCapturedStderr());
  const size_t beside = std::min<size_t>({core::usable_cores(), 8, 7}) - 1;
  EXPECT_LE(cancelled.empty() ? 0u : core::split(cancelled, "\n").size(), beside) << cancelled;
  EXPECT_EQ(asked, 1);
}

// Each road tells its listener the page reading has got to: 1 as it starts, then the one
// after each page read, in turn, however many readers read side by side; a listener that
// fails changes nothing of the reading.
TEST_F(WorkerInProcess, ReadingTellsItsPagesInTurnOnEveryRoad) {
  const fs::path pdf = tmp_ / "long.pdf";
  const std::string want = write_numbered_pages(pdf, 5);
  const std::vector<std::pair<int, int>> in_turn = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
  install_pdf_ocr();
  const struct {
    const char* name;
    std::function<std::string(const convert::PageProgress&)> read;
  } roads[] = {
      {"threads of this process", [&](const convert::PageProgress& p) { return ocr_pdf(pdf, p); }},
      {"forked reading processes", [&](const convert::PageProgress& p) { return ocr_pdf_in_processes(pdf, p); }},
      {"the converter's hook, listening on its thread",
       [&](const convert::PageProgress& p) {
         const convert::PageProgressScope scope(p);
         return convert::ocr_pdf_in_process(pdf);
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::mutex mutex;
    std::vector<std::pair<int, int>> told;
    testing::internal::CaptureStderr();
    const std::string md = road.read([&](int page, int pages) {
      std::lock_guard lock(mutex);
      told.emplace_back(page, pages);
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(md, want);
    EXPECT_EQ(told, in_turn);

    int calls = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(road.read([&](int, int) {
      ++calls;
      throw std::runtime_error("listener gone");
    }), want);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 5);
  }
}

// A document printed mostly in Simplified keeps each page in the script it is printed in:
// its later pages are read in Simplified first, and a Traditional page among them still
// comes out Traditional.
TEST_F(WorkerInProcess, EachPageOfADocumentKeepsItsScript) {
  const std::vector<std::string> simplified = {"本系统让管理员上传公司内部的文件", "服务器会把文件转成文字",
                                               "扫描档则先经过文字识别", "接着由语言模型整理出摘要与重点"};
  const std::vector<std::string> traditional = {"本系統讓管理員上傳公司內部的文件", "伺服器會把文件轉成文字",
                                                "掃描檔則先經過文字辨識", "接著由語言模型整理出摘要與重點"};
  std::vector<cv::Mat> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(test::draw_lines(simplified, 33, "Noto Sans CJK SC", 1654));
  pages.push_back(test::draw_lines(traditional, 33, "Noto Sans CJK TC", 1654));
  const fs::path pdf = tmp_ / "mixed.pdf";
  test::write_scanned_pdf(pdf, pages);
  testing::internal::CaptureStderr();
  const std::string md = ocr_pdf(pdf);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> blocks = core::split(md, "\n\n## ");
  ASSERT_EQ(blocks.size(), 7u) << md;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string text = blocks[i].substr(blocks[i].find("\n\n") + 2);
    const auto& want = i < 6 ? simplified : traditional;
    EXPECT_LE(test::char_error_rate(core::join(want, "\n"), text), 0.02) << "page " << i + 1 << ": " << text;
  }
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The names of this process's threads, for a failure message.
std::string thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return core::join(names, ", ");
}

// Waits, up to 30 seconds, until the condition holds; whether it did.
template <typename Pred>
bool eventually_true(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST_F(WorkerInProcess, IdleEngineIsReleasedWithItsThreadsAndComesBackOnDemand) {
  kb::test::EnvGuard idle("KB_OCR_IDLE_UNLOAD_SEC", "1");
  settings::reload();
  const fs::path png = tmp_ / "line.png";
  cv::imwrite(png.string(), test::draw_lines({"掃描測試 OCR 1234"}, 33));
  // The test starts from no engine: one an earlier test left cached goes with the short
  // period, and the threads it ran are counted out before the count is taken. OpenCV's
  // worker pool belongs to the process, not to the engine, and grows as work comes (less
  // of it on a busy machine): it is made whole first, so the count holds all of it.
  ASSERT_TRUE(eventually_true([] { return !engine_loaded(); }));
  cv::parallel_for_(cv::Range(0, 256), [](const cv::Range&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  int settled = -1;
  eventually_true([&] {
    const int now = thread_count();
    const bool same = now == settled;
    settled = now;
    return same;
  });
  const int before = thread_count();
  const std::string before_names = thread_names();
  EXPECT_FALSE(engine_loaded());
  {
    auto engine = make_ocr();
    EXPECT_TRUE(engine_loaded());
    EXPECT_EQ(ocr_lines(*engine, png), std::vector<std::string>{"掃描測試 OCR 1234"});
    // Held by a caller, it stays however long the caller reads with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(engine_loaded());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine_loaded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(engine_loaded());
  // Its runtime threads go with it (they end on their own, shortly after); only the
  // releasing thread stays.
  while (thread_count() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(thread_count(), before + 1) << "before: " << before_names << "\nnow: " << thread_names();
  auto again = make_ocr();
  EXPECT_TRUE(engine_loaded());
  EXPECT_EQ(ocr_lines(*again, png), std::vector<std::string>{"掃描測試 OCR 1234"});
}

TEST_F(WorkerInProcess, OcrLinesOfAnImageFile) {
  const fs::path png = tmp_ / "line.png";
  cv::imwrite(png.string(), test::draw_lines({kLines[1]}, 30));
  EXPECT_EQ(ocr_lines(*make_ocr(), png), std::vector<std::string>{kLines[1]});
  const fs::path blank = tmp_ / "blank.png";
  cv::imwrite(blank.string(), cv::Mat(200, 300, CV_8UC3, cv::Scalar(255, 255, 255)));
  EXPECT_TRUE(ocr_lines(*make_ocr(), blank).empty());
}

}  // namespace
}  // namespace kb::ocr
