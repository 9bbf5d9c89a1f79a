// Enrichment jobs run by the server's own loop against fake-llm, over an entry built
// through the pipeline: the merge into a summary entry, the node enrichment, the pause
// switch and the backend's health holding jobs, failures kept beside their job, and a
// server killed while a job runs.
#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "enrich_helpers.h"
#include "wiki/node_page.h"
#include "wiki/summary_page.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// The model's answer for a source that partly repeats alpha. It mixes a new entity with a known
// one, a repeated key point with a new one, and a conflicting attribute (版本 2.0 against 1.0) with
// a new one and two empty ones, so one merge shows what is added, kept and dropped.
std::string plumbus_reply() {
  json r = core::parse_json(extraction_json({.title = "補充",
                                             .summary = "門禁卡每年更換的補充說明。",
                                             .doc_type = "補充說明",
                                             .entities = {{"Plumbus 公司", "組織", "發卡單位"},
                                                          {"Zorblax Corp", "組織", ""}},
                                             .concepts = {{"門禁管制", "", ""}},
                                             .key_points = {"進出須刷卡登記", "門禁卡每年更換"},
                                             .attributes = json{{"版本", "2.0"}, {"有效期", "一年"}, {"備註", ""},
                                                                {"清單", json::array()}}}));
  // The first relation repeats alpha's own with the subject in lower case, to show that repeats
  // are recognised regardless of case.
  r["relations"] = json::array({json{{"subject", "zorblax corp"}, {"predicate", "制定"}, {"object", "安全規範"}},
                                json{{"subject", "Plumbus 公司"}, {"predicate", "發行"}, {"object", "門禁卡"}},
                                json{{"subject", "Plumbus 公司"}, {"predicate", "", "object"}, {"object", "x"}}});
  return core::dump_compact(r);
}

// Replies with nothing but a summary and key points, for jobs where only the added points matter.
std::string small_reply(const std::string& summary, const std::vector<std::string>& points) {
  return extraction_json({.title = "x", .summary = summary, .key_points = points});
}

// The user texts of the chat requests fake-llm received that contain the word.
std::vector<std::string> requests_with(const FakeLlm& fake, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    const std::string body = r["body"].dump();
    // The word is looked for in the messages alone when the body is an object, so other request
    // fields cannot cause a match. Once it is found, the user texts are returned even if the word
    // stood in another message.
    if (core::contains(r["body"].is_object() ? r["body"]["messages"].dump() : body, word)) {
      for (const auto& m : r["body"]["messages"])
        if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
    }
  }
  return out;
}

fs::path entity_page_named(const IngestServer& server, const std::string& name) {
  const fs::path folder = server.wiki() / "entities";
  // The page is found by its heading, not by a guessed file name, since the name on disk can
  // differ ("Zorblax Corp" is stored as Zorblax_Corp.md). The line break after the name keeps a
  // longer name that begins the same way from matching.
  for (const auto& n : names_in(folder))
    if (core::contains(text_of(folder / n), "# " + name + "\n")) return folder / n;
  // An empty path means no such page, so callers assert on it before reading.
  return {};
}

TEST(Enrich, UploadJobsMergeIntoTheEntry) {
  // Each source text carries an invented word of its own, and the rules choose the reply by that
  // word. The delay of 1500 on the Plumbus rule keeps that job running long enough to be seen in
  // the status.
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zorblax 工廠", alpha_reply()),
                                           reply_rule("Plumbus", plumbus_reply(), 1500),
                                           reply_rule("Glorbo", small_reply("Glorbo 筆記。", {"每季檢查門禁"})),
                                           reply_rule("Snorlax", small_reply("Snorlax 報告。", {"年度檢查完成"}))})}});
  // Single-pass extraction: the model receives the source's text as the job gave it.
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});
  const std::string entry = build_alpha(server);
  const std::string slug = fs::path(entry).stem().string();
  const fs::path page = server.wiki() / "summaries" / entry;

  // Paused: the job waits in the queue, and the status counts it.
  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  // The job is sent while the server is paused. Uploading still answers 200, as the pause holds
  // the loop and not the request.
  const HttpReply q = enrich_upload(server, {{"main_file", entry}}, "extra.txt", "Plumbus 補充:門禁卡每年更換。\n");
  ASSERT_EQ(q.status, 200) << q.body;
  const json qr = core::parse_json(q.body);
  EXPECT_EQ(qr["ok"], true);
  const std::string job = qr["queued"].get<std::string>();
  EXPECT_TRUE(job.ends_with("_extra.txt")) << job;
  // Only the length of the pattern counts: 14 digits plus the 10 characters of "_extra.txt" make
  // 24, so no collision number was added.
  EXPECT_EQ(job.size(), std::string("YYYYmmddHHMMSS_extra.txt").size());
  const fs::path queue = server.ws() / "enrich_queue";
  // Exactly the upload and its record, with no temporary file beside them.
  EXPECT_EQ(names_in(queue), (std::vector<std::string>{job, job + ".target"}));
  EXPECT_EQ(text_of(queue / job), "Plumbus 補充:門禁卡每年更換。\n");
  EXPECT_EQ(core::parse_json(text_of(queue / (job + ".target"))),
            (json{{"main_file", entry}, {"source_label", "extra.txt"}, {"kind", "file"}, {"page_dir", "summaries"}}));
  // Long enough for a loop that ignored the pause to have taken the job; checking at once would
  // prove nothing.
  std::this_thread::sleep_for(1500ms);
  json enrich = server.status()["progress"]["enrich"];
  EXPECT_EQ(enrich["queued"], 1);
  EXPECT_TRUE(enrich["current"].is_null());

  // Released: the job runs at once (the reply is slow, so it shows as current).
  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  // The same endpoint switches the pause on and off, so the second post released the loop. The 10
  // s limit shows that it woke up without waiting out its own pause.
  ASSERT_TRUE(eventually([&] { return server.status()["progress"]["enrich"]["current"] == job; }, 10s));
  enrich = server.status()["progress"]["enrich"];
  EXPECT_EQ(enrich["target"], entry);
  ASSERT_TRUE(queue_drained(server));

  const std::string text = text_of(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  // 版本 keeps the entry's 1.0 against the source's 2.0, 有效期 is new and added, and the empty text
  // and the empty list are dropped.
  EXPECT_EQ(parsed.attributes, (json{{"版本", "1.0"}, {"有效期", "一年"}}));
  // Two points from alpha and two from the source, one of them a repeat, give three. The entry's
  // own points stay first and in their order.
  EXPECT_EQ(parsed.key_points, (std::vector<std::string>{"進出須刷卡登記", "每月消防演練", "門禁卡每年更換"}));
  // Alpha's relation and the new one from Plumbus. The lower-case repeat is not added, and the
  // spelling already on the page stays.
  ASSERT_EQ(parsed.relations.size(), 2u);
  EXPECT_EQ(parsed.relations[0].subject, "Zorblax Corp");
  EXPECT_EQ(parsed.relations[1].object, "門禁卡");
  // The entry's summary is not touched by a merge; the source's own summary goes to the sub-page
  // checked below.
  EXPECT_EQ(parsed.summary, "Zorblax 工廠的門禁與消防要求。");
  // Zorblax Corp was already there, so only Plumbus is added: 1 + 1 = 2. The one concept in the
  // reply was known, so the count stays at 1.
  EXPECT_EQ(parsed.entities.size(), 2u);
  EXPECT_EQ(parsed.concepts.size(), 1u);
  EXPECT_TRUE(core::contains(text, "消防法規")) << text;  // the possibly-related topics stay
  const fs::path plumbus = entity_page_named(server, "Plumbus 公司");
  ASSERT_FALSE(plumbus.empty());
  // The backlink on the new entity page points to the enriched entry, but names the added source
  // and uses the description from its reply.
  EXPECT_TRUE(core::contains(text_of(plumbus), "- [[summaries/" + slug + "]] — extra.txt：發卡單位"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "index.md"), "Plumbus 公司"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "log.md"), "- note: 加深:extra.txt"));
  // Sub-pages are numbered from 1 per entry, so the three jobs of this test give __1, __2 and __3.
  const std::string sub = text_of(server.wiki() / "enrichments" / (slug + "__1.md"));
  EXPECT_TRUE(core::contains(sub, "parent: " + slug + "\n")) << sub;
  EXPECT_TRUE(core::contains(sub, "門禁卡每年更換的補充說明。"));
  // After the merge the upload is found in sources/ under its full job name; the stamp keeps later
  // uploads of the same name apart.
  EXPECT_EQ(text_of(server.ws() / "sources" / job), "Plumbus 補充:門禁卡每年更換。\n");
  EXPECT_TRUE(server.status()["progress"]["enrich"]["last_error"].is_null());

  // A .md job is read as it is and kept in sources/ under its job name.
  const std::string md = "# Glorbo 筆記\n\nGlorbo 會議決議:每季檢查門禁。\n";
  // Markdown needs no conversion, so this job tests the path where the upload itself is what the
  // model reads.
  const HttpReply m = enrich_upload(server, {{"main_file", entry}}, "notes.md", md);
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string md_job = core::parse_json(m.body)["queued"].get<std::string>();
  ASSERT_TRUE(queue_drained(server));
  ASSERT_TRUE(fs::exists(server.wiki() / "enrichments" / (slug + "__2.md")));
  const auto md_asks = requests_with(fake, "Glorbo");
  ASSERT_FALSE(md_asks.empty());
  // The whole file must reach the model unchanged, line breaks included, which holds because
  // chunking is switched off for this server.
  EXPECT_TRUE(core::contains(md_asks.front(), md)) << md_asks.front();
  // A "source:" line is what conversion puts in front of the text, as the Word job below shows.
  // Its absence proves that the file was not converted.
  EXPECT_FALSE(core::contains(md_asks.front(), "source: " + md_job));
  EXPECT_EQ(text_of(server.ws() / "sources" / md_job), md);
  // New points are appended, so the latest job's point is the last one on the page.
  EXPECT_EQ(wiki::parse_summary_page(text_of(page)).key_points.back(), "每季檢查門禁");

  // A Word job is converted outside the queue: nothing stray is left there.
  const HttpReply d = enrich_upload(server, {{"main_file", entry}}, "yearly.docx",
                                    docx_bytes({"Snorlax 年度檢查", "Snorlax 報告內容"}));
  ASSERT_EQ(d.status, 200) << d.body;
  const std::string docx_job = core::parse_json(d.body)["queued"].get<std::string>();
  ASSERT_TRUE(queue_drained(server));
  // An empty queue folder means that neither the job, its record nor a converted copy was left
  // behind.
  EXPECT_TRUE(names_in(queue).empty());
  ASSERT_TRUE(fs::exists(server.wiki() / "enrichments" / (slug + "__3.md")));
  const auto docx_asks = requests_with(fake, "Snorlax");
  ASSERT_FALSE(docx_asks.empty());
  // Unlike the Markdown job, the converted text names its source, and it does so by job name
  // rather than by the uploaded name.
  EXPECT_TRUE(core::contains(docx_asks.front(), "source: " + docx_job)) << docx_asks.front();
  EXPECT_TRUE(fs::exists(server.ws() / "sources" / docx_job));

  // The views list the sub-pages under the entry.
  const HttpReply view = server.get("/api/wiki/page?f=" + url_encode(entry));
  ASSERT_EQ(view.status, 200) << view.body;
  // One sub-page for each of the three jobs: text, Markdown and Word.
  EXPECT_EQ(core::parse_json(view.body)["enrichments"].size(), 3u);
}

TEST(Enrich, NodeJobsDeepenTheEntityPage) {
  // The reply for a node has only a summary and key points. The blank second point is there to be
  // dropped, and the second reply repeats one point so that only its other one is new.
  const json about1 = json{{"summary", "Zorblax Corp 正在擴建。"}, {"key_points", json::array({"擴建新廠", "  "})}};
  const json about2 = json{{"summary", "Zorblax Corp 的第二篇。"}, {"key_points", json::array({"擴建新廠", "新廠明年啟用"})}};
  // The Blipblop replies are used in turn: the first job gets about1, the second about2. The
  // Unrelatedzz reply is empty in both fields, which is how the model says that a source has
  // nothing about the page.
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zorblax 工廠", alpha_reply()),
                                           rule_replies("Blipblop", json::array({json{{"content", about1.dump()}},
                                                                                 json{{"content", about2.dump()}}})),
                                           reply_rule("Unrelatedzz", R"({"summary": "", "key_points": []})"),
                                           reply_rule("Glorbo", small_reply("Glorbo。", {"一點"}))})}});
  IngestServer server(fake.url());
  const std::string entry = build_alpha(server);
  const fs::path node = entity_page_named(server, "Zorblax Corp");
  ASSERT_FALSE(node.empty());
  const std::string node_file = node.filename().string();
  const std::string node_slug = node.stem().string();

  // The same file is sent twice, and each job is drained before the next is sent, so the fake
  // replies are used in the expected order.
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = enrich_upload(server, {{"main_file", node_file}, {"page_dir", "entity"}}, "news.txt",
                                      "Blipblop 新聞:Zorblax Corp 擴建新廠。\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string job = core::parse_json(r.body)["queued"].get<std::string>();
    EXPECT_EQ(core::parse_json(text_of(server.ws() / "enrich_queue" / (job + ".target")))["page_dir"], "entities");
    ASSERT_TRUE(queue_drained(server));
  }
  const fs::path nodes = server.wiki() / "enrichments" / "nodes" / "entities" / node_slug;
  // Node sub-pages have a folder for each node and are plainly numbered, instead of carrying the
  // slug in their name as the entry sub-pages do.
  EXPECT_EQ(names_in(nodes), (std::vector<std::string>{"1.md", "2.md"}));
  EXPECT_TRUE(core::contains(text_of(nodes / "1.md"), "parent: entities/" + node_slug + "\n"));
  const wiki::ParsedNodePage parsed = wiki::parse_node_page(text_of(node));
  // Of four points in two replies, the blank one and the repeat are dropped, and the remaining two
  // keep the order in which they arrived.
  EXPECT_EQ(parsed.deep_points, (std::vector<std::string>{"擴建新廠", "新廠明年啟用"}));
  EXPECT_EQ(parsed.name, "Zorblax Corp");
  // Still the single backlink from alpha: enriching a node adds points but does not count as a new
  // entry that mentions it.
  ASSERT_EQ(parsed.backlinks.size(), 1u);
  EXPECT_FALSE(core::contains(text_of(node), "正在擴建"));  // the summary goes to the sub-page only
  const std::string log = text_of(server.wiki() / "log.md");
  // The log links to the node page and names it by its title, with the wording for an entity
  // rather than for an entry.
  EXPECT_TRUE(core::contains(log, "- summary: [[entities/" + node_slug + "]]\n- note: 加深實體「Zorblax Corp」:news.txt"))
      << log;
  const HttpReply view = server.get("/api/wiki/node?kind=entities&f=" + url_encode(node_file));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(core::parse_json(view.body)["enrichments"].size(), 2u);

  // A source that does not speak of the page fails, leaving the page as it was and the
  // job file beside its error; the status shows it until the next job starts.
  const std::string before = text_of(node);
  // The full folder name is accepted for page_dir as well as the short form "entity" used above.
  const HttpReply bad = enrich_upload(server, {{"main_file", node_file}, {"page_dir", "entities"}}, "other.txt",
                                      "Unrelatedzz 完全無關的內容。\n");
  ASSERT_EQ(bad.status, 200) << bad.body;
  const std::string bad_job = core::parse_json(bad.body)["queued"].get<std::string>();
  ASSERT_TRUE(queue_drained(server));
  const std::string want = "這份來源沒有跟「Zorblax Corp」直接相關、可加深的內容";
  EXPECT_EQ(text_of(node), before);
  const fs::path queue = server.ws() / "enrich_queue";
  // The .target is gone and an .error has taken its place. Without a record the job is no longer
  // queued, so it is not tried again and the queue counts as drained.
  EXPECT_EQ(names_in(queue), (std::vector<std::string>{bad_job, bad_job + ".error"}));
  EXPECT_EQ(text_of(queue / (bad_job + ".error")), want);
  const json last = server.status()["progress"]["enrich"]["last_error"];
  // This failure has one text only, so both language fields carry the same words.
  EXPECT_EQ(last["zh"], want);
  EXPECT_EQ(last["en"], want);
  EXPECT_EQ(last["target"], node_file);
  EXPECT_TRUE(last["at"].is_number());
  EXPECT_TRUE(core::contains(server.log(), "  [enrich] 失敗:" + bad_job + ":" + want));
  // Reading the status a second time gives the same record; showing the error does not clear it.
  EXPECT_EQ(server.status()["progress"]["enrich"]["last_error"], last);

  // The next job is for another entry, so the last error belongs to the queue as a whole and not
  // to the page that failed.
  const HttpReply next = enrich_upload(server, {{"main_file", entry}}, "g.txt", "Glorbo 一點。\n");
  ASSERT_EQ(next.status, 200);
  ASSERT_TRUE(queue_drained(server));
  EXPECT_TRUE(server.status()["progress"]["enrich"]["last_error"].is_null());
}

TEST(Enrich, PastTheChunkLimitAJobIsRefusedWithItsReasonBeforeAnyModelCall) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zorblax 工廠", alpha_reply())})}});
  // Three chunks of 3,000 characters at most: 9,000 characters of text.
  IngestServer server(fake.url(), {{"KB_MAX_CHUNKS", "3"}});
  // Alpha is a few lines long and fits well within the limit, so the low setting does not get in
  // the way of building it.
  const std::string entry = build_alpha(server);
  const fs::path node = entity_page_named(server, "Zorblax Corp");
  ASSERT_FALSE(node.empty());
  // The loop adds whole lines until there are at least 30,000 characters, counted as code points
  // and not as bytes. That is more than three times the 9,000 allowed, so the exact place of a
  // chunk border does not matter.
  std::string long_text;
  while (core::cp_length(long_text) < 30000) long_text += "Quuxian 長篇來源的一行,談 Zorblax Corp 的每一件小事。\n";
  // Counted after alpha is built, so that its own model calls are not taken for calls made by the
  // refused jobs.
  const size_t calls_before = fake.requests_to("/v1/chat/completions").size();
  // zh and en hold only the part of each message that names the limit; the checks look for it
  // inside the full text.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string file, zh, en;
  } cases[] = {
      // Read as it is, then refused by the chunk limit, on both kinds of entry.
      {{{"main_file", entry}}, "long.md", "超過每份文件最多 3 段的上限(KB_MAX_CHUNKS)",
       "more than the 3 allowed per document (KB_MAX_CHUNKS)"},
      {{{"main_file", node.filename().string()}, {"page_dir", "entities"}}, "long.md",
       "超過每份文件最多 3 段的上限(KB_MAX_CHUNKS)", "more than the 3 allowed per document (KB_MAX_CHUNKS)"},
      // Converted first: its conversion is bounded by the same limit.
      {{{"main_file", entry}}, "long.txt", "文件太大,無法轉換(文字超過 9,000 字)",
       "The document is too large to convert (more than 9,000 characters of text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.fields.front().second);
    const HttpReply r = enrich_upload(server, c.fields, c.file, long_text);
    // The upload itself is accepted. The limit is applied when the job runs, so the refusal has to
    // be read from the status.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(queue_drained(server));
    const json last = server.status()["progress"]["enrich"]["last_error"];
    EXPECT_TRUE(core::contains(last.value("zh", ""), c.zh)) << last;
    EXPECT_TRUE(core::contains(last.value("en", ""), c.en)) << last;
  }
  // All three jobs together added no call. The check below looks for the source's own word too, so
  // the text cannot have reached the model in some other request.
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), calls_before);
  EXPECT_TRUE(requests_with(fake, "Quuxian").empty());
}

TEST(Enrich, PauseAndBackendHealthHoldJobs) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zorblax 工廠", alpha_reply()),
                                           reply_rule("Glorbo", small_reply("Glorbo。", {"一點"}))})}});
  IngestServer server(fake.url());
  const std::string entry = build_alpha(server);

  // The pause file itself holds the loop.
  test::write_file(server.ws() / ".pause", "");
  ASSERT_EQ(enrich_upload(server, {{"main_file", entry}}, "a.txt", "Glorbo a\n").status, 200);
  // Two seconds give the loop time to come round and take the job if it did not look at the pause
  // file.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.status()["progress"]["enrich"]["queued"], 1);
  // The switch releases it at once, well inside the loop's 30 s pause.
  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  // Waits for the count to fall first, with a limit of 10 s. The drain after it uses the default
  // limit and also waits for the job to finish.
  EXPECT_TRUE(eventually([&] { return server.status()["progress"]["enrich"]["queued"] == 0; }, 10s));
  ASSERT_TRUE(queue_drained(server));

  // A backend that answers its health check with 503 holds the jobs.
  fake.set_health(503);
  ASSERT_EQ(enrich_upload(server, {{"main_file", entry}}, "b.txt", "Glorbo b\n").status, 200);
  // The upload is accepted while the backend is unhealthy; what must not happen is that the loop
  // starts the job.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.status()["progress"]["enrich"]["queued"], 1);
  // a.txt already made __1, so __2 would be the trace of b.txt having run too early.
  EXPECT_FALSE(fs::exists(server.wiki() / "enrichments" / (fs::path(entry).stem().string() + "__2.md")));
  fake.set_health(200);
  // Two posts in a row pause and release, which leaves the switch as it was but wakes the loop, so
  // the test need not wait for its next health check.
  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  EXPECT_TRUE(queue_drained(server));
  EXPECT_TRUE(fs::exists(server.wiki() / "enrichments" / (fs::path(entry).stem().string() + "__2.md")));

  // A file that does not convert fails its job; the upload stays beside its error.
  const HttpReply broken = enrich_upload(server, {{"main_file", entry}}, "broken.docx", "not a zip at all");
  ASSERT_EQ(broken.status, 200);
  const std::string job = core::parse_json(broken.body)["queued"].get<std::string>();
  ASSERT_TRUE(queue_drained(server));
  const fs::path queue = server.ws() / "enrich_queue";
  // The upload and its error are all that is left: the failed conversion adds no partial output to
  // the queue.
  EXPECT_EQ(names_in(queue), (std::vector<std::string>{job, job + ".error"}));
  EXPECT_EQ(text_of(queue / job), "not a zip at all");
  EXPECT_FALSE(text_of(queue / (job + ".error")).empty());
  const json last = server.status()["progress"]["enrich"]["last_error"];
  // The target in the status is the entry, not the job, so the failure can be shown where the user
  // asked for it.
  EXPECT_EQ(last["target"], entry);
  // The record holds both languages of a bilingual failure.
  EXPECT_TRUE(core::contains(text_of(queue / (job + ".error")), last["zh"].get<std::string>()));
  EXPECT_TRUE(core::contains(text_of(queue / (job + ".error")), last["en"].get<std::string>()));
}

TEST(Enrich, AKilledServerRunsItsJobAgain) {
  // The first enrichment call stalls; the server is killed while it waits for it.
  const json replies = json::array({json{{"content", small_reply("Glorbo。", {"一點"})}, {"mode", "stall"}},
                                    json{{"content", small_reply("Glorbo。", {"一點"})}}});
  // The replies are used in turn, so the stalled one goes to the first server's request and the
  // restarted server gets the normal one. The fake outlives both servers and keeps its place in
  // the list.
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zorblax 工廠", alpha_reply()), rule_replies("Glorbo", replies)})}});
  TempDir keep;
  // The workspace lies in a folder owned by the test, so it survives the first server and can be
  // handed to the second.
  const fs::path ws = keep / "ws";
  std::string entry, job;
  {
    IngestServer server(fake.url(), {}, {}, ws);
    entry = build_alpha(server);
    const HttpReply r = enrich_upload(server, {{"main_file", entry}}, "k.txt", "Glorbo 重跑\n");
    ASSERT_EQ(r.status, 200);
    job = core::parse_json(r.body)["queued"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return server.status()["progress"]["enrich"]["current"] == job; }, 20s));
    // The status shows the job as soon as it starts, which can be before the model is asked.
    // Waiting for the request makes sure that the kill falls inside the call.
    ASSERT_TRUE(eventually([&] { return !requests_with(fake, "Glorbo").empty(); }, 20s));
    // Killed before the block ends, so that no orderly shutdown can put the job back or finish it.
    server.kill_hard();
  }
  // Both files are still in the queue while a job runs, and this is what lets the next server find
  // the job without any other record.
  EXPECT_TRUE(fs::exists(ws / "enrich_queue" / job));
  EXPECT_TRUE(fs::exists(ws / "enrich_queue" / (job + ".target")));

  IngestServer again(fake.url(), {}, {}, ws);
  ASSERT_TRUE(queue_drained(again));
  // At least two, because the request of the killed run is counted along with that of the new one.
  EXPECT_GE(requests_with(fake, "Glorbo").size(), 2u);  // the job ran once more
  EXPECT_TRUE(names_in(ws / "enrich_queue").empty());
  const std::string slug = fs::path(entry).stem().string();
  // Exactly one sub-page: the interrupted run left none behind, and the repeated run did not
  // number its own as __2.
  EXPECT_EQ(names_in(again.wiki() / "enrichments"), (std::vector<std::string>{slug + "__1.md"}));
  // Every page parses and no temporary file is left in the wiki.
  for (const char* folder : {"summaries", "entities", "concepts", "enrichments"}) {
    for (const auto& n : names_in(again.wiki() / folder)) {
      const fs::path p = again.wiki() / folder / n;
      // enrichments/ can hold the nodes/ folder, which is not a page.
      if (fs::is_directory(p)) continue;
      EXPECT_TRUE(n.ends_with(".md")) << n;
      // The front matter is the first thing in a page, so a file cut off or left empty at the
      // start is caught here.
      EXPECT_TRUE(text_of(p).starts_with("---\n")) << n;
    }
  }
  // The point from the job is on the entry after all, so the kill cost time but no content.
  EXPECT_EQ(wiki::parse_summary_page(text_of(again.wiki() / "summaries" / entry)).key_points.back(), "一點");
}

}  // namespace
}  // namespace kb::test
