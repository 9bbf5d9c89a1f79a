// The read views of the queues (staging markdown, kept uploads, folders) and what every
// ingest route answers to bad input: wrong or incomplete content types, files it does not
// take, bodies that are not JSON, names that try to leave their folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Looks only at the body; a test that cares about the status checks it separately.
json body_of(const HttpReply& r) { return core::parse_json(r.body); }

TEST(IngestRoutes, StagingAndSourceViews) {
  FakeLlm fake(json{{"rules", json::array()}});
  // With --no-ingest the uploads are converted but not built, so both pages stay in staging for
  // the views to read.
  IngestServer server(fake.url(), {}, {"--no-ingest"});
  const std::string zh_text = "機房巡檢規範\n\n每日兩次巡檢。\n";
  ASSERT_EQ(server.upload({{"規範.txt", zh_text}, {"plan.docx", docx_bytes({"Quarterly plan"})}}).status, 200);
  // The upload is answered before conversion has finished, so the test waits for both pages.
  ASSERT_TRUE(eventually([&] { return server.status()["staging"].size() == 2; })) << server.log();

  // The list counts characters, not bytes.
  const HttpReply list = server.get("/api/staging");
  ASSERT_EQ(list.status, 200);
  const json items = body_of(list);
  ASSERT_EQ(items.size(), 2u) << list.body;
  // The list is in name order, not upload order: 規範.txt was sent first but comes second.
  EXPECT_EQ(items[0]["file"], "plan.md");
  EXPECT_EQ(items[1]["file"], "規範.md");
  const std::string staged = read_file(server.ws() / "staging" / "規範.md");
  // The expected count is taken from the staged file itself, so it covers whatever the conversion
  // put around the text.
  EXPECT_EQ(items[1]["chars"].get<size_t>(), core::cp_length(staged));
  // Each Chinese character takes three bytes in UTF-8. This makes sure the check above would
  // notice a byte count.
  EXPECT_LT(items[1]["chars"].get<size_t>(), staged.size());

  const HttpReply page = server.get("/api/staging/page?f=" + url_encode("規範.md"));
  ASSERT_EQ(page.status, 200);
  // Comparing the whole object also fails on an extra key.
  EXPECT_EQ(body_of(page), json({{"file", "規範.md"}, {"content", staged}}));
  // A path is reduced to its last component.
  EXPECT_EQ(body_of(server.get("/api/staging/page?f=" + url_encode("../../x/plan.md")))["file"], "plan.md");

  // Kept uploads with their content types, shown inline and saved under their own names.
  const HttpReply txt = server.get("/api/source?f=" + url_encode("規範.txt"));
  ASSERT_EQ(txt.status, 200);
  EXPECT_EQ(txt.body, zh_text);
  EXPECT_TRUE(txt.header("Content-Type").starts_with("text/plain")) << txt.header("Content-Type");
  // The plain filename is the ASCII fallback, one underscore for each of the two characters.
  // filename* carries the real name percent-encoded: 規 is E8 A6 8F and 範 is E7 AF 84.
  EXPECT_EQ(txt.header("Content-Disposition"), "inline; filename=\"__.txt\"; filename*=UTF-8''%E8%A6%8F%E7%AF%84.txt");
  const HttpReply docx = server.get("/api/source?f=plan.docx");
  ASSERT_EQ(docx.status, 200);
  EXPECT_EQ(docx.body, read_file(server.ws() / "sources" / "plan.docx"));
  EXPECT_EQ(docx.header("Content-Disposition"), "inline; filename=\"plan.docx\"; filename*=UTF-8''plan.docx");
  EXPECT_TRUE(docx.header("Content-Type")
                  .starts_with("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));

  // Anything else is "not found", in the UI language; nothing outside the folder is read.
  write_file(server.ws() / "secret.md", "workspace file");
  // This file and secret.md above really exist, so a 404 for a path that leads to them shows that
  // the route refused it, not that nothing was there. It also makes "images" a real folder inside
  // sources.
  write_file(server.ws() / "sources" / "images" / "plan" / "a.md", "an image folder's file");
  // The values go into the query as written, so the percent forms reach the server encoded once.
  // "plan" and "plan.md.retry" check that only the exact page name finds the page.
  for (const std::string f : {"", "nothere.md", "..", "%2e%2e", "..%2Fsecret.md", "..%5Csecret.md", "plan.md.retry",
                              "plan", "../pending_doctypes.json", "%2Fetc%2Fpasswd"}) {
    const HttpReply r = server.get("/api/staging/page?f=" + f);
    EXPECT_EQ(r.status, 404) << f;
    EXPECT_EQ(body_of(r)["error"], "Page not found") << f;
  }
  // The last entry points at a page that exists in staging, but this route must look only among
  // the kept uploads. "images" exists there, yet a folder is not a file to serve.
  for (const std::string f : {"", "nothere.txt", "..", "..%2Fsecret.md", "..%5C..%5Csecret.md", "images", "%2Fetc%2Fpasswd",
                              "..%2Fstaging%2Fplan.md"}) {
    const HttpReply r = server.get("/api/source?f=" + f);
    EXPECT_EQ(r.status, 404) << f;
    EXPECT_EQ(body_of(r)["error"], "Original file not found") << f;
  }
  EXPECT_EQ(body_of(server.get("/api/staging/page?f=nothere.md", "zh"))["error"], "頁面不存在");
  EXPECT_EQ(body_of(server.get("/api/source?f=nothere.txt", "zh"))["error"], "原始檔不存在");
}

TEST(IngestRoutes, UploadRefusesBadRequestsAndForeignFiles) {
  FakeLlm fake(json{{"rules", json::array()}});
  // The 1 MB cap keeps the oversized request small, and with conversion off the saved files stay
  // in the inbox, where their names can be checked.
  IngestServer server(fake.url(), {{"KB_MAX_UPLOAD_MB", "1"}}, {"--no-auto-convert", "--no-ingest"});
  // The body is well formed for the boundary XyZ, so in the cases below only the content type is
  // at fault.
  const std::string part = multipart_body({{"a.txt", "A"}}, "XyZ");

  struct Case {
    std::string content_type;
    std::string en, zh;
  };
  // The text/plain case carries the right boundary and is still refused for its type; the charset
  // case shows that some other parameter does not stand in for the boundary.
  for (const Case& c : std::vector<Case>{
           {"application/json", "multipart/form-data required", "需要 multipart/form-data"},
           {"", "multipart/form-data required", "需要 multipart/form-data"},
           {"text/plain; boundary=XyZ", "multipart/form-data required", "需要 multipart/form-data"},
           {"multipart/form-data", "Missing boundary", "缺少 boundary"},
           {"multipart/form-data; charset=utf-8", "Missing boundary", "缺少 boundary"},
       }) {
    for (const char* lang : {"en", "zh"}) {
      const HttpReply r = server.post("/api/upload", part, lang, c.content_type);
      EXPECT_EQ(r.status, 400) << c.content_type;
      EXPECT_EQ(body_of(r)["error"], std::string(lang) == "en" ? c.en : c.zh) << c.content_type;
    }
  }
  // A body over the upload cap is refused before it is read.
  const HttpReply big = parse_reply(raw_exchange(
      server.port(), "POST /api/upload HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: 2097152\r\n\r\n" + part));
  // The header announces 2 x 1024 x 1024 = 2097152 bytes but only the short part is sent. A server
  // that waited for the rest would not answer 413, so the decision must come from Content-Length
  // alone.
  EXPECT_EQ(big.status, 413) << big.raw;
  // Covers all the requests above: none of the refused uploads left a file behind.
  EXPECT_TRUE(names_in(server.ws() / "inbox").empty());

  // Files it does not take are rejected; sent paths are reduced to the last component;
  // a name that reduces to nothing is rejected saying so (the order: unreadable names as
  // the body is split, then the classification); an empty name and plain fields are fields.
  const std::string boundary = "b0undary";
  const std::string body = multipart_body({{"evil.exe", "MZ"},
                                           {"noext", "x"},
                                           {"archive.tar.gz", "x"},
                                           {"../../escape.txt", "escape"},
                                           {"C:\\Users\\me\\win.md", "win"},
                                           {"..", "dots"},
                                           {"", "nameless"},
                                           {"UPPER.TXT", "upper"}},
                                          boundary, {{"note", "a plain field"}});
  const HttpReply r = server.post("/api/upload?doc_type=regulation", body, "en", "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = body_of(r);
  // The name ".." comes first although it was sent sixth; the other three keep the order they were
  // sent in.
  EXPECT_EQ(j["rejected"], json::array({"..(file name cannot be read)", "evil.exe", "noext", "archive.tar.gz"}));
  // The upload with Windows separators is saved as win.md, and the extension is accepted in
  // capitals without changing the name. The nameless part appears in neither list.
  EXPECT_EQ(j["saved"], json::array({"escape.txt", "win.md", "UPPER.TXT"}));
  // The reply repeats the type as it was sent; the normalised "Regulation" is found only in the
  // remembered entry below.
  EXPECT_EQ(j["doc_type"], "regulation");
  // The folder listing is in byte order, where capitals come before small letters, so it differs
  // from the order in the reply.
  EXPECT_EQ(names_in(server.ws() / "inbox"), (std::vector<std::string>{"UPPER.TXT", "escape.txt", "win.md"}));
  // Seen from the inbox, "../../escape.txt" would land beside the workspace, and with one step
  // fewer inside it. Both places are checked.
  EXPECT_FALSE(fs::exists(server.ws().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(server.ws() / "escape.txt"));
  // Remembered with the normalised type; an upload without a language header counts as English.
  const json pending = core::parse_json(read_file(server.ws() / "pending_doctypes.json"));
  // Entries are keyed by the name without its extension: escape.txt is remembered as "escape".
  EXPECT_EQ(pending["escape"], json::parse(R"({"doc_type": "Regulation", "lang": "en"})"));
  // The empty third argument leaves the language out, and the empty query means that no type was
  // chosen, which is stored as null.
  const HttpReply nolang = server.upload({{"nolang.txt", "no header"}}, "", "");
  ASSERT_EQ(nolang.status, 200);
  EXPECT_EQ(core::parse_json(read_file(server.ws() / "pending_doctypes.json"))["nolang"],
            json::parse(R"({"doc_type": null, "lang": "en"})"));
}

TEST(IngestRoutes, FolderImportAndBrowserRefuseBadInput) {
  FakeLlm fake(json{{"rules", json::array()}});
  // Conversion and building are off, so the imported file is not worked on while the routes are
  // tested.
  IngestServer server(fake.url(), {}, {"--no-auto-convert", "--no-ingest"});

  // The folder import: bodies that are not a JSON object, no path, no such folder.
  for (const std::string bad : {"{not json", "[1, 2]", "\"text\""}) {
    const HttpReply r = server.post("/api/import-folder", bad, "zh");
    EXPECT_EQ(r.status, 400) << bad;
    // This message is the same in either language: it is English here although zh was asked for.
    EXPECT_EQ(body_of(r), json::parse(R"({"error": "invalid json"})")) << bad;
  }
  // Spaces and surrounding quotes are stripped before the path is judged, so a pair of quotes with
  // nothing inside counts as missing, as does null.
  for (const std::string body : {"{}", R"({"path": "   "})", R"({"path": " \"\" "})", R"({"path": null})"}) {
    EXPECT_EQ(body_of(server.post("/api/import-folder", body, "en"))["error"], "Missing folder path") << body;
    EXPECT_EQ(body_of(server.post("/api/import-folder", body, "zh"))["error"], "缺少資料夾路徑") << body;
  }
  // This path exists but is not a folder, so it tells a check for existence from a check for a
  // directory.
  write_file(server.home() / "plain.txt", "a file, not a folder");
  for (const std::string& path : std::vector<std::string>{"/no/such/folder", (server.home() / "plain.txt").string(), "~/missing"}) {
    const HttpReply r = server.post("/api/import-folder", core::dump_compact(json{{"path", path}}), "en");
    EXPECT_EQ(r.status, 400) << path;
    // The message repeats the path as typed; "~/missing" is not expanded in it.
    EXPECT_EQ(body_of(r)["error"], "Folder not found: " + path);
    EXPECT_EQ(body_of(server.post("/api/import-folder", core::dump_compact(json{{"path", path}}), "zh"))["error"],
              "找不到資料夾:" + path);
  }
  // "~" is the server's home folder.
  write_file(server.home() / "docs" / "memo.txt", "memo");
  const json ok = body_of(server.post("/api/import-folder", R"({"path": "~/docs"})"));
  EXPECT_EQ(ok["imported"], json::array({"memo.txt"})) << ok.dump();
  // On success the folder comes back expanded, unlike in the error message.
  EXPECT_EQ(ok["folder"], (server.home() / "docs").string());

  // The folder browser.
  const json top = body_of(server.get("/api/list-dir"));
  // Without a path the browser gets its starting points: the one root, the home folder and no
  // listing.
  EXPECT_EQ(top, json({{"path", ""},
                       {"parent", nullptr},
                       {"roots", json::array({json{{"name", "/"}, {"path", "/"}}})},
                       {"home", server.home().string()},
                       {"dirs", json::array()},
                       {"file_count", 0}}));
  TempDir browse;
  // The hidden folder and the one starting with "$" are expected to be left out of the listing.
  for (const char* d : {"beta", "Alpha", ".hidden", "$sys"}) fs::create_directories(browse / d);
  for (const char* f : {"a.txt", "b.PDF", "c.exe", "d.md"}) write_file(browse / f, "x");
  const json listed = body_of(server.get("/api/list-dir?path=" + url_encode(browse.path().string())));
  EXPECT_EQ(listed["path"], browse.path().string());
  EXPECT_EQ(listed["parent"], browse.path().parent_path().string());
  EXPECT_EQ(listed["dirs"], json::array({json{{"name", "Alpha"}, {"path", (browse / "Alpha").string()}},
                                         json{{"name", "beta"}, {"path", (browse / "beta").string()}}}));
  // a.txt, b.PDF and d.md count, c.exe does not: only file types the import takes are counted,
  // whatever the case of the extension.
  EXPECT_EQ(listed["file_count"], 3);
  // The roots are filled in only for the starting view, not for a chosen folder.
  EXPECT_EQ(listed["roots"], json::array());
  // A trailing separator or a "." step names the same folder, and its parent is above it.
  for (const std::string& spelling : {browse.path().string() + "/", (browse.path() / "." / "").string()}) {
    const json same = body_of(server.get("/api/list-dir?path=" + url_encode(spelling)));
    EXPECT_EQ(same["path"], browse.path().string()) << spelling;
    // A path with a trailing slash has itself, without the slash, as its parent_path, so an
    // untidied path would make "up" stay in the same folder.
    EXPECT_EQ(same["parent"], browse.path().parent_path().string()) << spelling;
    EXPECT_EQ(same["dirs"], listed["dirs"]) << spelling;
  }
  // The parent_path of "/" is "/" again; null is what tells the screen that there is nothing
  // above.
  EXPECT_TRUE(body_of(server.get("/api/list-dir?path=%2F"))["parent"].is_null());
  EXPECT_EQ(body_of(server.get("/api/list-dir?path=~"))["path"], server.home().string());
  const json missing = body_of(server.get("/api/list-dir?path=%2Fno%2Fsuch", "zh"));
  // The error reply still carries dirs and roots as empty lists, so the screen can draw it like
  // any other listing.
  EXPECT_EQ(missing, json({{"error", "找不到資料夾:/no/such"}, {"path", "/no/such"}, {"dirs", json::array()},
                           {"roots", json::array()}}));
  // Root can read a folder whatever its permission bits say, so the refusal can be tested only as
  // another user.
  if (::geteuid() != 0) {
    fs::create_directories(browse / "locked");
    fs::permissions(browse / "locked", fs::perms::none);
    const json locked = body_of(server.get("/api/list-dir?path=" + url_encode((browse / "locked").string())));
    EXPECT_EQ(locked["error"], "No permission to read this folder");
    // Gives the rights back before the test ends, because removing a tree has to read the folders
    // in it.
    fs::permissions(browse / "locked", fs::perms::owner_all);
  }

  // The native picker exists only on Windows.
  EXPECT_EQ(body_of(server.post("/api/pick-folder", "", "en")),
            json({{"error", "The native picker is only available locally on Windows; please paste the folder path directly"}}));
  EXPECT_EQ(body_of(server.post("/api/pick-folder", "", "zh"))["error"],
            "原生選取視窗只在 Windows 本機可用,請直接貼上資料夾路徑");

  // Queue routes on an empty workspace.
  EXPECT_EQ(body_of(server.get("/api/metrics")), json::parse(R"({"models": []})"));
  EXPECT_EQ(body_of(server.get("/api/staging")), json::array());
  // With the folder itself gone, deleting must still answer with an empty list and not an error.
  fs::remove_all(server.ws() / "failed");
  EXPECT_EQ(body_of(server.post("/api/failed/delete", R"({"file": "x.md"})")), json::parse(R"({"removed": []})"));
}

}  // namespace
}  // namespace kb::test
