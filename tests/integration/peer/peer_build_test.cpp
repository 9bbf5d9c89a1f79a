// The build against the real llama.cpp server: real documents built through the extraction
// grammar while chats share the server's slots, a server that wants a key holding the
// queue until the key is given, and a document none of whose chunks can fit failing once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/text.h"
#include "make_docs.h"
#include "peer_rig.h"

namespace kb::test {
namespace {

const char* const DOCX_TEXT =
    "資訊設備管理辦法。本辦法規定機房巡檢、設備盤點與維護的責任。資訊室每日巡檢機房兩次,"
    "檢查溫度、濕度、不斷電系統與消防設備,並將結果寫入巡檢紀錄。設備每年盤點一次,盤點清冊送稽核室備查。";

std::string docx_of(const std::string& text) { return docx_of_pages({{text}}); }

std::string pdf_of(const fs::path& tmp, const std::vector<std::string>& lines) {
  PdfPage page;
  double y = 90;
  for (const auto& l : lines) {
    page.texts.push_back(PdfText{72, y, 12, l});
    y += 20;
  }
  const fs::path file = tmp / "made.pdf";
  make_pdf(file, {page});
  return read_file(file);
}

// The names in a folder, without the ones given.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool built(const KbServer& server, const std::string& slug) {
  if (!fs::exists(server.ws() / "wiki_default" / "summaries" / (slug + ".md"))) return false;
  const auto status = core::try_parse_json(server.get("/api/status").body);
  return status && (*status)["progress"]["ingest"]["current"].is_null();
}

TEST(PeerBuild, RealDocumentsBuildWhileChatsShareTheSlots) {
  PEER_DIR_OR_SKIP(dir);
  // No -np: four slots that share one cache of 8,192 tokens, as the server picks by itself.
  LlamaPeer peer(dir, {"-c", "8192", "--grammar-file", (dir / "extract.gbnf").string()});
  TempDir tmp;
  write_wiki(tmp / "ws", "zh", 13, 2600);
  KbServerOptions o = peer_options(peer.url(), "zh", true);
  o.workspace = tmp / "ws";
  KbServer server(o);
  ASSERT_EQ(upload(server, "equipment_rules.docx", docx_of(DOCX_TEXT)).status, 200);
  ASSERT_EQ(upload(server, "room_checks.pdf",
                   pdf_of(tmp.path(), {"Server room checks.", "The room is inspected twice a day.",
                                       "Fire extinguishers are checked every month.",
                                       "The power supply is tested every quarter."}))
                .status,
            200);
  // Chats beside the build, two at a time, until both documents are in.
  std::atomic<bool> done{false};
  std::vector<std::vector<json>> answers;
  std::mutex answers_mutex;
  auto asker = [&](const std::string& lang, const std::string& question) {
    for (int i = 0; i < 3 && !done; ++i) {
      auto records = chat(server, {{"message", question}, {"lang", lang}, {"max_tokens", 256}});
      std::lock_guard lock(answers_mutex);
      answers.push_back(std::move(records));
    }
  };
  auto first = std::async(std::launch::async, asker, "zh", "機房巡檢的規定是什麼?");
  auto second = std::async(std::launch::async, asker, "en", "What are the 巡檢 rules of the server room?");
  const bool both = eventually([&] { return built(server, "equipment_rules") && built(server, "room_checks"); }, 240);
  done = true;
  first.get();
  second.get();
  EXPECT_TRUE(both) << server.log().substr(0, 6000);
  EXPECT_TRUE(names_in(server.ws() / "failed").empty()) << server.log().substr(0, 6000);
  for (const auto& name : names_in(server.ws() / "staging")) EXPECT_FALSE(name.ends_with(".retry")) << name;
  ASSERT_FALSE(answers.empty());
  for (const auto& records : answers) {
    ASSERT_FALSE(records.empty());
    if (records.back().contains("error")) {
      const std::string error = records.back()["error"];
      EXPECT_TRUE(core::contains(error, "please ask again in a moment")) << error;
    } else {
      EXPECT_EQ(records.back().value("done", false), true) << describe(records);
    }
  }
}

TEST(PeerBuild, AServerThatWantsAKeyHoldsTheQueueUntilTheKeyIsGiven) {
  PEER_DIR_OR_SKIP(dir);
  LlamaPeer peer(dir, {"-c", "8192", "-np", "2", "--api-key", "peer-test-key", "--grammar-file",
                       (dir / "extract.gbnf").string()});
  TempDir tmp;
  KbServerOptions o = peer_options(peer.url(), "zh", true);
  o.workspace = tmp / "ws";
  KbServer server(o);
  ASSERT_EQ(upload(server, "equipment_rules.docx", docx_of(DOCX_TEXT)).status, 200);
  json held;
  ASSERT_TRUE(eventually(
      [&] {
        held = core::parse_json(server.get("/api/status").body)["progress"]["ingest"]["held"];
        return held.is_object();
      },
      60))
      << server.log();
  EXPECT_TRUE(core::contains(held.value("en", ""), "requires an API key")) << held.dump();
  EXPECT_TRUE(core::contains(held.value("en", ""), "cloud API base URL")) << held.dump();
  EXPECT_TRUE(core::contains(held.value("zh", ""), "金鑰")) << held.dump();
  // Held, not failed: nothing in failed/ and no retry counted, also a while later.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(names_in(server.ws() / "failed").empty());
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "equipment_rules.md.retry"));

  const json cloud = {{"base_url", peer.url() + "/v1"}, {"api_key", "peer-test-key"}, {"use_for_build", true}};
  ASSERT_EQ(server.post("/api/llm/cloud-config", cloud.dump()).status, 200);
  EXPECT_TRUE(eventually([&] { return built(server, "equipment_rules"); }, 180)) << server.log();
  EXPECT_TRUE(core::parse_json(server.get("/api/status").body)["progress"]["ingest"]["held"].is_null());
  EXPECT_TRUE(names_in(server.ws() / "failed").empty());
}

TEST(PeerBuild, ADocumentNoChunkOfWhichCanFitFailsAtItsFirstBuild) {
  PEER_DIR_OR_SKIP(dir);
  // One slot of 512 tokens: the extraction prompt alone is more.
  LlamaPeer peer(dir, {"-c", "512", "-np", "1"});
  TempDir tmp;
  KbServerOptions o = peer_options(peer.url(), "zh", true);
  o.workspace = tmp / "ws";
  KbServer server(o);
  std::string text;
  while (core::cp_length(text) < 2500) text += DOCX_TEXT;
  ASSERT_EQ(upload(server, "long_rules.docx", docx_of(text)).status, 200);
  const fs::path error = server.ws() / "failed" / "long_rules.md.error";
  ASSERT_TRUE(eventually([&] { return fs::exists(error) && !fs::exists(server.ws() / "staging" / "long_rules.md"); }, 120))
      << server.log();
  const std::string reason = text_of(error);
  EXPECT_TRUE(core::contains(reason, "exceeds the available context size (512 tokens)")) << reason;
  // At its first build: no retry was counted, and the refusals showed at once that no piece
  // could fit (a chunk and one half of it).
  EXPECT_FALSE(fs::exists(server.ws() / "failed" / "long_rules.md.retry"));
  const std::string log = server.log();
  EXPECT_FALSE(core::contains(log, "[retry ")) << log;
  size_t calls = 0;
  for (const auto& line : core::split(log, "\n")) {
    if (core::contains(line, "段超出模型的上下文") || core::contains(line, "段被後端拒絕")) ++calls;
  }
  EXPECT_LE(calls, 3u) << log;
}

}  // namespace
}  // namespace kb::test
