// POST /api/wiki/enrich as a request: each check in its order with its status and texts
// in both UI languages, job names (one second, one name), and the address form fetching a
// fake-web page. The server runs without its worker loops, so the jobs stay queued.
#include <gtest/gtest.h>

#include "core/text.h"
#include "enrich_helpers.h"
#include "fake_web_process.h"

namespace kb::test {
namespace {

// Gives each test a fresh server with one summary entry (alpha.md) and one entity page (acme.md)
// as targets. As no loop takes jobs from the queue, the tests can read the job files and their
// .target records at leisure.
class EnrichRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<IngestServer>("http://127.0.0.1:9", std::map<std::string, std::string>{},
                                             std::vector<std::string>{"--no-ingest", "--no-auto-convert"});
    // The pages are written by hand with minimal front matter; the request only needs the entry to
    // exist, not to have been built.
    write_file(server_->wiki() / "summaries" / "alpha.md", "---\ntype: summary\nsource: alpha.txt\n---\n\n# Alpha\n");
    write_file(server_->wiki() / "entities" / "acme.md", "---\ntype: entity\nname: Acme\n---\n\n# Acme\n");
  }
  fs::path queue() const { return server_->ws() / "enrich_queue"; }
  // Two jobs queued a second apart are taken back, so the next try's names start afresh
  // (a job left from the earlier second would push the next one to "_2").
  void take_back(const std::string& a, const std::string& b) const {
    // The .target records go together with the job files, because a record left behind would still
    // occupy its name.
    for (const std::string& name : {a, b, a + ".target", b + ".target"}) fs::remove(queue() / name);
  }
  // Held by pointer because the server is started in SetUp with its own arguments.
  std::unique_ptr<IngestServer> server_;
};

// Gives "" when the reply has no error field, so a request that wrongly succeeds fails the text
// comparison instead of throwing.
std::string error_of(const HttpReply& r) { return core::parse_json(r.body).value("error", ""); }

TEST_F(EnrichRequests, ChecksInOrderInBothLanguages) {
  const IngestServer& s = *server_;
  const std::string boundary = "b0undary";
  // Each case sends its request through a callback that takes the language, so the same request
  // runs once per UI language. Several cases break more than one rule on purpose: the status and
  // text then tell which check came first.
  struct Case {
    const char* what;
    std::function<HttpReply(const std::string& lang)> send;
    int status;
    std::string zh, en;
  };
  const std::vector<Case> cases = {
      {"no boundary",
       [&](const std::string& lang) {
         // The body "x" is not multipart either, but the missing boundary in the header is what
         // gets reported.
         return http_post(s.port(), "/api/wiki/enrich", "x", "multipart/form-data", {{"X-KB-Lang", lang}});
       },
       400, "缺少 boundary", "Missing boundary"},
      {"missing entry before missing file",
       [&](const std::string& lang) { return enrich_upload(s, {{"main_file", "nope.md"}}, "", "", lang); }, 404,
       "要加深的條目不存在", "The entry to enrich does not exist"},
      {"no main_file", [&](const std::string& lang) { return enrich_upload(s, {}, "a.txt", "x", lang); }, 404,
       "要加深的條目不存在", "The entry to enrich does not exist"},
      {"entry under another folder",
       [&](const std::string& lang) {
         // acme.md exists under entities/ only, and "people" does not lead there, so the entry is
         // not found although a page of that name exists.
         return enrich_upload(s, {{"main_file", "acme.md"}, {"page_dir", "people"}}, "a.txt", "x", lang);
       },
       404, "要加深的條目不存在", "The entry to enrich does not exist"},
      {"no file", [&](const std::string& lang) { return enrich_upload(s, {{"main_file", "alpha.md"}}, "", "", lang); },
       400, "沒有收到檔案", "No file received"},
      {"unsupported extension",
       [&](const std::string& lang) { return enrich_upload(s, {{"main_file", "alpha.md"}}, "x.exe", "MZ", lang); }, 400,
       "不支援的格式:x.exe", "Unsupported format: x.exe"},
      {"a name that is only ..",
       [&](const std::string& lang) { return enrich_upload(s, {{"main_file", "alpha.md"}}, "..", "x", lang); }, 400,
       "invalid name", "invalid name"},
      {"address form, missing entry",
       [&](const std::string& lang) {
         // Both the entry and the address are bad here. The 404 shows that the entry is checked
         // before the address, and the path in main_file does not help it to be found.
         return enrich_url(s, json{{"main_file", "../summaries/nope.md"}, {"url", "ftp://x"}}, lang);
       },
       404, "要加深的條目不存在", "The entry to enrich does not exist"},
      {"address form, not http",
       [&](const std::string& lang) { return enrich_url(s, json{{"main_file", "alpha.md"}, {"url", " ftp://x "}}, lang); },
       400, "請提供 http/https 網址", "Please provide an http/https URL"},
      {"address form, a field of the wrong type",
       [&](const std::string& lang) { return enrich_url(s, json{{"main_file", "alpha.md"}, {"url", 5}}, lang); }, 400,
       "'url' must be a string", "'url' must be a string"},
  };
  // Where the zh and en texts of a case are equal, the message is not translated, and both
  // languages must return the same words.
  for (const auto& c : cases) {
    for (const std::string lang : {"zh", "en"}) {
      const HttpReply r = c.send(lang);
      EXPECT_EQ(r.status, c.status) << c.what << " " << lang << ": " << r.body;
      EXPECT_EQ(error_of(r), lang == "zh" ? c.zh : c.en) << c.what;
    }
  }
  // A body that is not JSON answers 400 with the parse error's text.
  const HttpReply bad = s.post("/api/wiki/enrich", "{not json", "en");
  // Only the status and a non-empty text are checked, since the wording comes from the JSON
  // parser.
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(error_of(bad).empty());
  EXPECT_TRUE(queued(s).empty());
  // queued() skips files without a .target, so the folder itself is checked as well: a refused
  // upload must not leave even a lone data file.
  EXPECT_TRUE(names_in(queue()).empty());
}

TEST_F(EnrichRequests, NamesAreReducedAndNeverReplaced) {
  const IngestServer& s = *server_;
  // A sent path is reduced to its last component, in the job name and the label; the
  // entry field too.
  const HttpReply p = enrich_upload(s, {{"main_file", "../x/alpha.md"}, {"page_dir", "whatever"}}, "dir/sub\\Report.TXT",
                                    "report text");
  ASSERT_EQ(p.status, 200) << p.body;
  // A job name is a 14-digit second stamp, an underscore and the reduced name. Here both the slash
  // and the backslash are cut, and the upper-case extension is kept.
  const std::string job = core::parse_json(p.body)["queued"].get<std::string>();
  EXPECT_TRUE(job.ends_with("_Report.TXT")) << job;
  // "../x/alpha.md" is stored as "alpha.md", and the unknown page_dir "whatever" becomes
  // "summaries".
  EXPECT_EQ(core::parse_json(text_of(queue() / (job + ".target"))),
            (json{{"main_file", "alpha.md"}, {"source_label", "Report.TXT"}, {"kind", "file"}, {"page_dir", "summaries"}}));

  // Two uploads of one name in one second: the second is numbered, the first untouched.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The two uploads must fall in the same second for their names to collide. If they do not, the
    // pair is taken back and tried again, up to five times.
    const HttpReply a = enrich_upload(s, {{"main_file", "alpha.md"}}, "same.txt", "first");
    const HttpReply b = enrich_upload(s, {{"main_file", "alpha.md"}}, "same.txt", "second");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    const std::string ja = core::parse_json(a.body)["queued"], jb = core::parse_json(b.body)["queued"];
    // The first 14 characters are the stamp down to the second, so comparing them tells whether
    // the names really competed.
    if (ja.substr(0, 14) != jb.substr(0, 14)) {  // the second ticked over between them
      take_back(ja, jb);
      continue;
    }
    // The number goes before the extension: after "20260102000000_same.txt" comes
    // "20260102000000_same_2.txt", so the file type can still be read from the name.
    EXPECT_EQ(jb, ja.substr(0, 14) + "_same_2.txt");
    // Reading both contents back shows that the second upload did not overwrite the first.
    EXPECT_EQ(text_of(queue() / ja), "first");
    EXPECT_EQ(text_of(queue() / jb), "second");
    break;
  }
}

TEST_F(EnrichRequests, AddressJobsFetchThePage) {
  const IngestServer& s = *server_;
  std::string body = "<html><head><title> Fake 頁面 </title></head><body><p>";
  // Sentences are numbered 0 to 29. Finding the last one in the job file below shows that the page
  // text was not cut short.
  for (int i = 0; i < 30; ++i) body += "Quuxle 網頁內容第 " + std::to_string(i) + " 句。";
  body += "</p></body></html>";
  // Three pages for three outcomes: one with readable text, one that answers with nothing but
  // blanks, and one of a type that cannot be read as a document.
  FakeWeb web(json{{"routes", json{{"/page", json{{"headers", json::array({json::array({"Content-Type", "text/html; charset=utf-8"})})},
                                                  {"body", body}}},
                                   {"/blank", json{{"headers", json::array({json::array({"Content-Type", "text/plain"})})},
                                                   {"body", std::string(300, ' ')}}},
                                   {"/bin", json{{"headers", json::array({json::array({"Content-Type", "image/png"})})},
                                                 {"body", "PNG"}}}}}});
  const std::string url = web.url("/page");
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The address is sent with blanks around it once and without them once. Both must work, and
    // "entity" is accepted as a short form of the folder name "entities".
    const HttpReply a = enrich_url(s, json{{"main_file", "acme.md"}, {"page_dir", "entity"}, {"url", " " + url + " "}});
    const HttpReply b = enrich_url(s, json{{"main_file", "acme.md"}, {"page_dir", "entity"}, {"url", url}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    const std::string ja = core::parse_json(a.body)["queued"], jb = core::parse_json(b.body)["queued"];
    if (ja.substr(0, 14) != jb.substr(0, 14)) {
      take_back(ja, jb);
      continue;
    }
    // Address jobs take the fixed name "url.md" whatever the address is, so two in one second
    // always collide and the second becomes "_url_2.md".
    EXPECT_EQ(ja, ja.substr(0, 14) + "_url.md");
    EXPECT_EQ(jb, ja.substr(0, 14) + "_url_2.md");
    EXPECT_TRUE(core::contains(text_of(queue() / ja), "Quuxle 網頁內容第 29 句。"));
    // The label joins the page title, with the blanks around it trimmed, and the trimmed address
    // in full-width parentheses.
    EXPECT_EQ(core::parse_json(text_of(queue() / (jb + ".target"))),
              (json{{"main_file", "acme.md"},
                    {"source_label", "Fake 頁面（" + url + "）"},
                    {"kind", "url"},
                    {"page_dir", "entities"}}));
    break;
  }
  // A fetch failure answers its own text in the UI language; nothing is queued.
  const size_t before = queued(s).size();
  // The same failing address is asked in both languages, so the two texts differ by language
  // alone. Both must name the content type that was refused.
  const HttpReply zh = enrich_url(s, json{{"main_file", "alpha.md"}, {"url", web.url("/bin")}}, "zh");
  const HttpReply en = enrich_url(s, json{{"main_file", "alpha.md"}, {"url", web.url("/bin")}}, "en");
  EXPECT_EQ(zh.status, 400);
  EXPECT_EQ(en.status, 400);
  EXPECT_TRUE(core::contains(error_of(zh), "image/png")) << zh.body;
  EXPECT_TRUE(error_of(en).starts_with("This URL is not a web page or PDF (image/png)")) << en.body;
  // The fetch itself works and the type is text, but 300 blanks hold no content, so the request is
  // refused rather than queued as an empty job.
  const HttpReply blank = enrich_url(s, json{{"main_file", "alpha.md"}, {"url", web.url("/blank")}}, "en");
  EXPECT_EQ(blank.status, 400);
  EXPECT_FALSE(error_of(blank).empty());
  // Compared with the count taken before the failures, because the jobs queued in the loop above
  // are still there.
  EXPECT_EQ(queued(s).size(), before);
}

}  // namespace
}  // namespace kb::test
