// kb-server over folders on a small tmpfs that the test fills to the last byte: every
// route that must write answers with the reason and changes nothing, and a conversion that
// meets the full disk waits with its file queued until space returns. Mounting needs the
// right to mount (root); without it these tests are skipped.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// A tmpfs of the given size at the folder, unmounted when the object goes.
class SmallDisk {
 public:
  // Creates the folder first, as a mount needs an existing one. A refused mount does not throw; it
  // is only recorded, and the test must ask mounted() before relying on the size limit. A size of
  // "1m" gives the options "size=1m,mode=0755".
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open. In
    // the tests the disk is declared after TempDir and before the server, so the server goes
    // first, then the mount, then the folder.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes one file until the disk refuses another byte.
  void fill() {
    std::FILE* f = std::fopen((at_ / ".filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Without a buffer each fwrite reaches the disk and reports the shortage at once; a buffered
    // write could seem to succeed on a full disk.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    // Whole 4096-byte blocks fill the disk quickly; a short count means that the next block no
    // longer fits.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // Uses up what is left of the last block byte by byte, so that even a tiny write by the server
    // fails.
    while (std::fwrite("f", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void free_up() { fs::remove(at_ / ".filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define NEED_MOUNT(disk)                                                   \
  if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)"

// A body that is not JSON gives null instead of an exception. Looking up keys in that null gives
// null again, so a polling loop simply tries once more.
json body_of(const HttpReply& r) {
  const auto parsed = core::try_parse_json(r.body);
  return parsed ? *parsed : json();
}

TEST(FullDisk, RoutesThatMustWriteSayWhyAndChangeNothing) {
  TempDir tmp;
  SmallDisk disk(tmp / "disk", "1m");
  NEED_MOUNT(disk);
  KbServerOptions o;
  // Workspace and settings share the one small disk, so filling it hits the accounts, the settings
  // and the pages together.
  o.workspace = tmp / "disk/ws";
  o.config_dir = tmp / "disk/config";
  write_file(o.workspace / "wiki_default/summaries/a.md",
             "---\ntype: summary\nsource: a.txt\ningested: 2026-01-01T00:00:00\n---\n\n# A\n\n## 摘要\n舊的\n");
  write_file(o.workspace / "wiki_default/entities/Acme.md", "---\ntype: entity\nname: Acme\n---\n\n# Acme\n\n舊的\n");
  write_file(o.workspace / "wiki_default/summaries/zorptex.md",
             "---\ntype: summary\nsource: zorptex.txt\ningested: 2026-01-01T00:00:00\n---\n\n# Zorptex 規格\n\n## 摘要\n"
             "Zorptex 的規格與 Zorptex 的用途。\n");
  // No model answers: a report is composed by its fallback, so only its files meet the disk.
  o.env = {{"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}, {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:9"}};
  // Start-up, the new account and both sign-ins happen while there is still room; only then is the
  // disk filled.
  SignedInServer server(o);
  ASSERT_EQ(server.post("/api/auth/users", json{{"username", "amy"}, {"password", "amy-pass-1"}}.dump()).status, 200);
  const std::string amy = server.sign_in("amy", "amy-pass-1");
  // Kept to compare byte for byte after the refused writes.
  const std::string users_before = read_file(o.config_dir / "users.json");
  const std::string page_before = read_file(o.workspace / "wiki_default/summaries/a.md");
  disk.fill();

  // The system's own wording for a full disk, which every error below must contain.
  const std::string full = std::strerror(ENOSPC);
  struct Case {
    std::string path;
    json body;
    std::string cookie;  // empty: the administrator's
    int status;
    std::string error_start;
  };
  // Accounts and document types answer 400, the other routes 500. The password change goes out
  // with amy's cookie, since it gives her current password.
  const std::vector<Case> cases = {
      {"/api/auth/users", {{"username", "bob"}, {"password", "bob-pass-1"}}, "", 400, "帳號資料無法儲存,沒有做任何變更:"},
      {"/api/auth/users/grants", {{"username", "amy"}, {"grants", json::array({"dt:1"})}}, "", 400,
       "帳號資料無法儲存,沒有做任何變更:"},
      {"/api/auth/password", {{"current", "amy-pass-1"}, {"new", "amy-pass-2"}}, amy, 400,
       "帳號資料無法儲存,沒有做任何變更:"},
      {"/api/doc-types/custom", {{"zh", "甲類"}, {"en", "Kind A"}}, "", 400,
       "doc_types.json cannot be written, nothing was changed: "},
      {"/api/wiki/save", {{"file", "a.md"}, {"data", {{"summary", "新的"}}}}, "", 500, "Save failed: "},
      {"/api/wiki/create", {{"title", "Hand made"}, {"body", "x"}}, "", 500, "Save failed: "},
      {"/api/wiki/node/save", {{"kind", "entities"}, {"file", "Acme.md"}, {"note", "新的"}}, "", 500, "Save failed: "},
      {"/api/llm/cloud-config", {{"api_key", "sk-new"}}, "", 500, "The settings could not be written"},
      {"/api/llm/llamacpp/save", {{"model", "tiny.gguf"}}, "", 500, "The settings could not be written"},
      {"/api/llm/pytorch/save", {{"model", "tiny"}}, "", 500, "The settings could not be written"},
      {"/api/web-policy", {{"max_results", 3}}, "", 500, "websearch_policy.json cannot be written, nothing was changed: "},
      {"/api/report", {{"topic", "Zorptex 規格"}, {"files", json::array({"zorptex.md"})}}, "", 500,
       "Failed to generate the report: "},
  };
  for (const auto& c : cases) {
    const HttpReply r = server.post(c.path, c.body.dump(), "application/json",
                                    {{"X-KB-Lang", "en"}, {"Cookie", c.cookie.empty() ? server.cookie() : c.cookie}});
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.raw;
    const std::string error = body_of(r).value("error", "");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.path << ": " << error;
    EXPECT_TRUE(core::contains(error, full)) << c.path << ": " << error;
    // The reason must reach the client without the server's folder in it.
    EXPECT_FALSE(core::contains(error, tmp.path().string())) << c.path << ": " << error;
  }
  // A check that cannot write its report says so too.
  const HttpReply lint = server.get("/api/lint", {{"X-KB-Lang", "en"}, {"Cookie", server.cookie()}});
  EXPECT_EQ(lint.status, 500) << lint.raw;
  const std::string lint_error = body_of(lint).value("error", "");
  EXPECT_EQ(lint_error.rfind("The health report could not be written: ", 0), 0u) << lint_error;
  EXPECT_TRUE(core::contains(lint_error, full)) << lint_error;
  // The idle limit lives in memory only: nothing to write, so nothing fails.
  const HttpReply config = server.post("/api/llm/config", json{{"idle_unload_sec", 5}}.dump(), "application/json",
                                       {{"Cookie", server.cookie()}});
  EXPECT_EQ(config.status, 200) << config.raw;
  // Checks for the files themselves, because a failed write can leave an empty one behind.
  EXPECT_FALSE(fs::exists(o.config_dir / "llamacpp_config.json"));
  EXPECT_FALSE(fs::exists(o.config_dir / "pytorch_config.json"));
  EXPECT_FALSE(fs::exists(o.config_dir / "websearch_policy.json"));
  EXPECT_TRUE(server.get("/api/report/list", {{"Cookie", server.cookie()}}).body.find("Zorptex") == std::string::npos);
  EXPECT_EQ(read_file(o.config_dir / "users.json"), users_before);
  EXPECT_EQ(read_file(o.workspace / "wiki_default/summaries/a.md"), page_before);
  // The name the page titled "Hand made" would have had.
  EXPECT_FALSE(fs::exists(o.workspace / "wiki_default/summaries/Hand_made.md"));

  disk.free_up();
  // The same request as the first case now succeeds, so the refusal left nothing behind that
  // blocks it.
  EXPECT_EQ(server.post("/api/auth/users", json{{"username", "bob"}, {"password", "bob-pass-1"}}.dump()).status, 200);
}

TEST(FullDisk, AConversionThatMeetsAFullDiskWaitsQueuedAndGoesOnOnceThereIsRoom) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  // Only staging is small. The inbox lies outside the mount, so the source file can still be
  // dropped there while its converted text cannot be written.
  SmallDisk disk(ws / "staging", "512k");
  NEED_MOUNT(disk);
  KbServerOptions o;
  o.workspace = ws;
  o.workers = true;
  o.env = {{"KB_AUTH", "0"}, {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}, {"KB_BUILD_BACKEND", "llamacpp"}};
  KbServer server(o);
  // Before the file is dropped: the worker is already running and could otherwise convert it while
  // there is room.
  disk.fill();
  std::string text;
  // Makes about 12 KB, several 4096-byte blocks yet far below 512k, so it fits once the filler is
  // gone.
  for (int i = 0; i < 200; ++i) text += "第 " + std::to_string(i) + " 行的內容,足夠寫滿一頁的 staging 文字。\n";
  write_file(ws / "inbox/notes.txt", text);

  auto status = [&](const std::string& lang) {
    return body_of(server.get("/api/status", {{"X-KB-Lang", lang}}));
  };
  json held;
  // Waits up to 300 × 100 ms = 30 s for the worker to pick up the file and report the hold.
  for (int i = 0; i < 300 && held.is_null(); ++i) {
    held = status("en")["progress"]["convert"]["held"];
    if (held.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(held.is_null()) << server.log();
  EXPECT_EQ(held["file"], "notes.txt");
  // Both languages come in one answer, whatever X-KB-Lang asked for.
  EXPECT_TRUE(core::contains(held["en"].get<std::string>(), "disk is full")) << held.dump();
  EXPECT_TRUE(core::contains(held["zh"].get<std::string>(), "磁碟已滿")) << held.dump();
  EXPECT_TRUE(fs::exists(ws / "inbox/notes.txt"));
  // Being held is not failing: the file stays in the inbox and is not listed under failed.
  EXPECT_TRUE(status("en")["failed"].empty());
  EXPECT_TRUE(core::contains(server.log(), "[auto-convert 暫停]")) << server.log();

  disk.free_up();
  bool converted = false;
  for (int i = 0; i < 300 && !converted; ++i) {
    // Both conditions are needed, as the page may already exist while the source is still in the
    // inbox.
    converted = fs::exists(ws / "staging/notes.md") && !fs::exists(ws / "inbox/notes.txt");
    if (!converted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(converted) << server.log();
  const json after = status("zh");
  EXPECT_TRUE(after["progress"]["convert"]["held"].is_null()) << after.dump();
  EXPECT_TRUE(after["failed"].empty());
  // Number 199 is the last line of the source, so finding it shows that the page was not cut
  // short.
  EXPECT_TRUE(core::contains(read_file(ws / "staging/notes.md"), "第 199 行"));
}

}  // namespace
}  // namespace kb::test
