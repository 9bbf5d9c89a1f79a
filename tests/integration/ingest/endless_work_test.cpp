// Work that would not end on its own: the OCR of a long blank scan stops as soon as its
// item leaves the queue, on both OCR roads, and leaves nothing behind; a scan longer than
// KB_OCR_MAX_PAGES is recognised up to the cap with a note in both languages; a picture
// whose header claims 100000 x 100000 pixels is refused at once, before anything is
// allocated for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "core/json.h"
#include "core/text.h"
#include "ingest_server.h"
#include "make_docs.h"
#include "pages.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

json body(const HttpReply& r) { return core::parse_json(r.body); }

HttpReply upload(const KbServer& server, const std::vector<UploadPart>& parts) {
  const std::string b = "----endlessBoundary";
  return server.post("/api/upload", multipart_body(parts, b), "multipart/form-data; boundary=" + b);
}

// Processes whose command line holds `needle`.
std::vector<int> processes_with(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (core::contains(cmdline, needle)) out.push_back(std::stoi(name));
  }
  return out;
}

// Everything under a folder, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class EndlessWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDir;
    // Twenty thousand blank pages: no text layer, so the whole document goes to OCR.
    make_pdf(shared_->path() / "blank.pdf", std::vector<PdfPage>(20000));
    runner_ = shared_->path() / "runner.sh";
    write_file(runner_, "#!/bin/sh\nexec \"$@\"\n");
    ::chmod(runner_.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  KbServerOptions options(const std::map<std::string, std::string>& more) {
    KbServerOptions o;
    o.env = {{"KB_AUTH", "0"}, {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}, {"TMPDIR", scratch_.string()}};
    for (const auto& [k, v] : more) o.env[k] = v;
    o.workers = true;
    fs::create_directories(scratch_);
    return o;
  }

  static TempDir* shared_;
  static fs::path runner_;
  TempDir tmp_;
  fs::path scratch_ = tmp_ / "scratch";
};

TempDir* EndlessWork::shared_ = nullptr;
fs::path EndlessWork::runner_;

TEST_F(EndlessWork, ALongScanStopsAtOnceWhenItsItemLeavesTheQueueAndLeavesNothing) {
  const struct {
    const char* name;
    bool child;          // the worker program in a child process (KB_OCR_PYTHON names a runner)
    bool clear_route;    // POST /api/clear-queue, else the inbox file is deleted
  } cases[] = {
      {"in process, queue cleared", false, true},
      {"worker child, queue cleared", true, true},
      {"worker child, inbox file deleted", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_);
    KbServer server(options({{"KB_OCR_PYTHON", c.child ? runner_.string() : ""}}));
    const std::string name = "blank" + std::to_string(&c - cases) + ".pdf";
    const HttpReply sent = upload(server, {{name, read_file(shared_->path() / "blank.pdf")}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(body(sent)["saved"], json::array({name})) << sent.body;
    const fs::path inbox_file = server.ws() / "inbox" / name;

    // Recognition is under way: the worker child has started its page readers (its
    // progress lines reach the server only at its end), the server reports its own pages.
    if (c.child) {
      ASSERT_TRUE(eventually([&] {
        for (const int pid : processes_with("kb-ocr-worker " + inbox_file.string())) {
          const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
          const size_t at = status.find("Threads:\t");
          if (at != std::string::npos && std::atoi(status.c_str() + at + 9) > 1) return true;
        }
        return false;
      }, 120s)) << server.log();
    } else {
      ASSERT_TRUE(eventually([&] { return core::contains(server.log(), "[ocr] 2/2000 頁"); }, 120s)) << server.log();
    }

    if (c.clear_route) {
      const HttpReply cleared = server.post("/api/clear-queue", "{}");
      ASSERT_EQ(cleared.status, 200) << cleared.body;
    } else {
      ASSERT_TRUE(fs::remove(inbox_file));
    }
    // Stopped within a page or two, not after the remaining pages.
    ASSERT_TRUE(eventually([&] { return core::contains(server.log(), "[auto-convert 取消] " + name); }, 15s))
        << server.log();
    EXPECT_TRUE(processes_with(inbox_file.string()).empty());
    const HttpReply status = server.get("/api/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const json progress = body(status)["progress"]["convert"];
    EXPECT_TRUE(progress["current"].is_null()) << status.body;
    EXPECT_EQ(progress["pending"], 0) << status.body;
    EXPECT_EQ(body(status)["inbox"], json::array()) << status.body;
    // Nothing half-written, nothing filed as a failure, no page image left behind.
    for (const char* folder : {"inbox", "staging", "failed", "sources"})
      EXPECT_EQ(names_in(server.ws() / folder), std::vector<std::string>{}) << folder;
    EXPECT_EQ(tree_of(scratch_), std::vector<std::string>{});
    EXPECT_FALSE(core::contains(server.log(), "[auto-convert 失敗]")) << server.log();
    // No recognition goes on after the stop.
    const size_t pages = count_of(server.log(), "[ocr] ");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_of(server.log(), "[ocr] "), pages);
  }
}

// While a scan is read, both status forms name the page recognition has got to, of the
// pages it reads (the cap's 2000 of the 20000), moving on; a conversion that ends leaves none.
TEST_F(EndlessWork, AScanBeingReadNamesItsPageInBothStatusForms) {
  const struct {
    const char* name;
    bool child;
  } cases[] = {{"in process", false}, {"worker child", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_);
    KbServer server(options({{"KB_OCR_PYTHON", c.child ? runner_.string() : ""}}));
    const std::string name = "pages" + std::to_string(&c - cases) + ".pdf";
    ASSERT_EQ(body(upload(server, {{name, read_file(shared_->path() / "blank.pdf")}}))["saved"], json::array({name}));
    for (const char* form : {"/api/status", "/api/status?light=1"}) {
      SCOPED_TRACE(form);
      json first, later;
      const auto page_at = [&](json& into, int beyond) {
        return eventually([&] {
          const HttpReply r = server.get(form);
          if (r.status != 200) return false;
          into = body(r)["progress"]["convert"];
          return into["page"].is_number_integer() && into["page"].get<int>() > beyond;
        }, 120s);
      };
      ASSERT_TRUE(page_at(first, 0)) << first.dump() << "\n" << server.log();
      EXPECT_EQ(first["current"], name);
      EXPECT_EQ(first["pages"], 2000);
      EXPECT_LE(first["page"].get<int>(), 2000);
      ASSERT_TRUE(page_at(later, first["page"].get<int>())) << later.dump();
      EXPECT_EQ(later["pages"], 2000);
    }
    ASSERT_EQ(server.post("/api/clear-queue", "{}").status, 200);
    ASSERT_TRUE(eventually([&] { return core::contains(server.log(), "[auto-convert 取消] " + name); }, 15s))
        << server.log();
    const json idle = body(server.get("/api/status?light=1"))["progress"]["convert"];
    EXPECT_TRUE(idle["current"].is_null()) << idle.dump();
    EXPECT_TRUE(idle["page"].is_null()) << idle.dump();
    EXPECT_TRUE(idle["pages"].is_null()) << idle.dump();
  }
}

// The page belongs to the document being read: a viewer who may not see that document's
// name is not told its page either.
TEST_F(EndlessWork, AScansPageIsToldOnlyToViewersWhoMaySeeTheScan) {
  KbServerOptions o = options({});
  o.env.erase("KB_AUTH");
  SignedInServer server(o);
  ASSERT_EQ(server.post("/api/auth/users", json{{"username", "amy"}, {"password", "amy-pass-1"}}.dump()).status, 200);
  ASSERT_EQ(server.post("/api/auth/users/grants", json{{"username", "amy"}, {"grants", json::array()}}.dump()).status, 200);
  const std::string amy = server.sign_in("amy", "amy-pass-1");
  ASSERT_FALSE(amy.empty());
  const std::string b = "----endlessBoundary";
  ASSERT_EQ(server.post("/api/upload", multipart_body({{"secret-scan.pdf", read_file(shared_->path() / "blank.pdf")}}, b),
                        "multipart/form-data; boundary=" + b, {{"Cookie", server.cookie()}}).status, 200);
  const auto convert_for = [&](const std::string& cookie) {
    return body(server.get("/api/status?light=1", {{"Cookie", cookie}}))["progress"]["convert"];
  };
  json admin;
  ASSERT_TRUE(eventually([&] { return (admin = convert_for(server.cookie()))["page"].is_number_integer(); }, 120s))
      << admin.dump() << "\n" << server.log();
  EXPECT_EQ(admin["current"], "secret-scan.pdf");
  const json user = convert_for(amy);
  EXPECT_TRUE(user["current"].is_null()) << user.dump();
  EXPECT_TRUE(user["page"].is_null()) << user.dump();
  EXPECT_TRUE(user["pages"].is_null()) << user.dump();
  ASSERT_EQ(server.post("/api/clear-queue", "{}", "application/json", {{"Cookie", server.cookie()}}).status, 200);
}

TEST_F(EndlessWork, PagesBeyondTheCapAreNotRecognisedAndTheStagingTextSaysSo) {
  const std::vector<std::string> lines = {"Quarterly maintenance report", "Pump station seven"};
  std::vector<cv::Mat> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(ocr::test::draw_lines(lines, 36, "DejaVu Sans", 1000));
  ocr::test::write_scanned_pdf(tmp_ / "scan.pdf", pages);
  KbServer server(options({{"KB_OCR_MAX_PAGES", "2"}, {"KB_LANG", "en"}}));
  ASSERT_EQ(body(upload(server, {{"scan.pdf", read_file(tmp_ / "scan.pdf")}}))["saved"].size(), 1u);
  const fs::path staged = server.ws() / "staging" / "scan.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(staged); }, 120s)) << server.log();
  const std::string text = read_file(staged);
  EXPECT_TRUE(core::contains(text, "## 第 2 頁（OCR）\n\nQuarterly maintenance report")) << text;
  EXPECT_FALSE(core::contains(text, "## 第 3 頁")) << text;
  EXPECT_TRUE(text.ends_with("> 這份文件共 4 頁,超過每份文件的 OCR 上限 2 頁(KB_OCR_MAX_PAGES),第 3–4 頁沒有辨識。\n"
                             "> This document has 4 pages, more than the OCR limit of 2 pages per document "
                             "(KB_OCR_MAX_PAGES); pages 3–4 were not recognised."))
      << text;
  EXPECT_TRUE(core::contains(server.log(), "[ocr] 2/2 頁")) << server.log();
}

TEST_F(EndlessWork, APictureClaimingAHugeSizeIsRefusedBeforeAnythingIsAllocated) {
  KbServer server(options({}));
  // A real 2 x 2 PNG whose header claims 100000 x 100000 pixels (30 GB decoded).
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(255, 255, 255)), png);
  std::string lying(png.begin(), png.end());
  lying.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));
  const std::vector<int> pid = processes_with(server.ws().string());
  ASSERT_EQ(pid.size(), 1u);
  const auto peak_kb = [&] {
    std::ifstream in("/proc/" + std::to_string(pid[0]) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  const long before = peak_kb();
  const struct {
    const char* lang;
    std::string error;
  } cases[] = {
      {"zh", "圖片太大(100000 × 100000 像素),超過 400,000,000 像素的上限,不予處理"},
      {"en", "Image too large (100000 × 100000 pixels); the limit is 400,000,000 pixels"},
  };
  for (const auto& c : cases) {
    const std::string b = "----pictureBoundary";
    const HttpReply r = server.post("/api/ocr-test", multipart_body({{"huge.png", lying}}, b),
                                    "multipart/form-data; boundary=" + b, {{"X-KB-Lang", c.lang}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body(r), json({{"error", c.error}})) << r.body;
  }
  // Not even the recognition engine was built for it.
  EXPECT_LT(peak_kb() - before, 20 * 1024) << before;
  EXPECT_TRUE(tree_of(scratch_).empty());
}

}  // namespace
}  // namespace kb::test
