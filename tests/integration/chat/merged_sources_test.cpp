// A document filed under another entry (a merge marker in enrichments/) against a real
// kb-server with fake-llm as its backend: the raw-source slices of its converted text
// belong to that entry, so a chat source drawn from them links to the entry, whether the
// marker was there when the index was built or came afterwards, and a signed-in viewer
// reads them exactly when the entry's type is granted.
#include <gtest/gtest.h>

#include <string>

#include "chat_server.h"
#include "core/text.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

// A word of the question that stands only in the merged copy's converted text, and a
// phrase of that text the question does not hold.
const char* const LEAVE_MARK = "QUIVERLEAVE";
const char* const LEAVE_TEXT = "經主管核准後生效";
const char* const ENTRY_FILE = "summaries/掃描請假辦法.md";
const char* const MERGED_TITLE = "請假辦法 · 第四條 請假程序";

json script() {
  return {{"health", 200},
          {"rules", json::array({{{"path", "/v1/chat/completions"},
                                  {"replies", json::array({{{"content", "好的"}, {"pieces", 1}}})}}})}};
}

// The clean copy's merge marker under the scan's entry, as the ingest writes it.
void write_marker(const fs::path& ws) {
  write_file(ws / "wiki_default/enrichments/掃描請假辦法__from_請假辦法.md",
             "---\ntype: enrichment\nparent: 掃描請假辦法\nsource: 請假辦法.docx\nadded: 2026-01-02T00:00:00\n"
             "doc_type: 法規\n---\n\n# 補充來源:請假辦法.docx\n\n與掃描本內容相同。\n");
}

// The scanned copy as the entry, its kept upload and converted text, and the clean copy's
// converted text; the clean copy's merge marker only when `marker`.
void write_merged_documents(const fs::path& ws, bool marker) {
  const fs::path wiki = ws / "wiki_default";
  write_file(wiki / "summaries/掃描請假辦法.md",
             "---\ntype: summary\nsource: 掃描請假辦法.pdf\ningested: 2026-01-01T00:00:00\ndoc_type: 法規\n---\n\n"
             "# 請假辦法\n\n*文件類型:法規*\n\n公司員工請假的規定。\n");
  write_file(ws / "sources/掃描請假辦法.pdf", "%PDF-1.4 scan");
  write_file(ws / "staging/掃描請假辦法.md",
             "---\nsource: 掃描請假辦法.pdf\n---\n\n## 第 1 頁（OCR）\n\n請假辦法 掃描本\n");
  write_file(ws / "staging/請假辦法.md",
             "---\nsource: 請假辦法.docx\n---\n\n## 第四條 請假程序\n\n員工請假應於 " + std::string(LEAVE_MARK) +
                 " 系統填寫假單," + LEAVE_TEXT + "。\n");
  if (marker) write_marker(ws);
}

// The source of the merged copy's slice among a chat answer's sources, or null.
json merged_source(const json& sources) {
  for (const auto& s : sources)
    if (s["title"] == MERGED_TITLE) return s;
  return nullptr;
}

TEST(MergedSources, ARawSliceOfAMergedCopyLinksToItsEntry) {
  FakeLlm fake(script());
  ChatServer server(fake.url(), {{"KB_WIKI_CHECK_MS", "0"}});
  write_merged_documents(server.root(), false);
  const json ask = {{"message", std::string(LEAVE_MARK) + " 假單"}, {"stream", false}};

  // Before the copy is filed anywhere its slice has no owner and no link.
  HttpReply r = server.post("/api/chat", ask);
  ASSERT_EQ(r.status, 200) << r.body;
  json source = merged_source(json::parse(r.body)["sources"]);
  ASSERT_FALSE(source.is_null()) << r.body;
  EXPECT_EQ(source["file"], "");

  // Filed under the scan's entry after the index was built: the next chat links there,
  // with the entry's upload and converted text.
  write_marker(server.root());
  r = server.post("/api/chat", ask);
  ASSERT_EQ(r.status, 200) << r.body;
  source = merged_source(json::parse(r.body)["sources"]);
  ASSERT_FALSE(source.is_null()) << r.body;
  EXPECT_EQ(source, json({{"title", MERGED_TITLE},
                          {"file", ENTRY_FILE},
                          {"source_file", "掃描請假辦法.pdf"},
                          {"staging", "掃描請假辦法.md"}}));
  EXPECT_TRUE(core::contains(fake.requests_to("/v1/chat/completions").back()["body"].dump(), LEAVE_TEXT));

  // The entry's page gone: the slice has no owner again rather than a dead link.
  fs::remove(server.root() / "wiki_default" / ENTRY_FILE);
  r = server.post("/api/chat", ask);
  ASSERT_EQ(r.status, 200) << r.body;
  source = merged_source(json::parse(r.body)["sources"]);
  ASSERT_FALSE(source.is_null()) << r.body;
  EXPECT_EQ(source["file"], "");
}

TEST(MergedSources, ViewersReadAMergedCopysSlicesAsTheEntrys) {
  FakeLlm fake(script());
  KbServerOptions o;
  TempDir tmp;
  o.workspace = tmp / "ws";
  write_fixture_wiki(o.workspace);
  // Marked before the start: the first build and the saved index hold the owner.
  write_merged_documents(o.workspace, true);
  o.env = {{"KB_PYTORCH_LLM_URL", fake.url()}, {"KB_LLM_SERVER_URL", dead_url()}, {"KB_CHAT_BACKEND", "pytorch"},
           {"KB_LANG", "zh"}};
  SignedInServer server(o);
  auto account = [&](const std::string& name, const json& grants) {
    EXPECT_EQ(server.post("/api/auth/users", json{{"username", name}, {"password", name + "-pw"}}.dump()).status, 200);
    const auto set = server.post("/api/auth/users/grants", json{{"username", name}, {"grants", grants}}.dump());
    EXPECT_EQ(set.status, 200) << set.body;
    return server.sign_in(name, name + "-pw");
  };
  // What a viewer's chat about the copy cites and sends to the model.
  struct Seen {
    json source;
    bool sent = false;
  };
  auto chat_as = [&](const std::string& cookie) {
    const auto r = server.post("/api/chat", json{{"message", std::string(LEAVE_MARK) + " 假單"}, {"stream", false}}.dump(),
                               "application/json", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string sent = fake.requests_to("/v1/chat/completions").back()["body"].dump();
    return Seen{merged_source(json::parse(r.body)["sources"]), core::contains(sent, LEAVE_TEXT)};
  };

  const struct {
    const char* name;
    json grants;
    bool reads;
  } viewers[] = {
      {"lawyer", json::array({"dt:4"}), true},         // the entry's type
      {"buyer", json::array({"dt:0"}), false},         // another type only
      {"unsorted", json::array({"dt:none"}), false},   // documents without a type
      {"nobody", json::array(), false},
  };
  for (const auto& v : viewers) {
    const Seen seen = chat_as(account(v.name, v.grants));
    EXPECT_EQ(seen.sent, v.reads) << v.name;
    if (v.reads) {
      ASSERT_FALSE(seen.source.is_null()) << v.name;
      EXPECT_EQ(seen.source["file"], ENTRY_FILE) << v.name;
    } else {
      EXPECT_TRUE(seen.source.is_null()) << v.name << ": " << seen.source.dump();
    }
  }
  const Seen admin = chat_as(server.cookie());
  EXPECT_TRUE(admin.sent);
  ASSERT_FALSE(admin.source.is_null());
  EXPECT_EQ(admin.source["file"], ENTRY_FILE);
}

}  // namespace
}  // namespace kb::test
