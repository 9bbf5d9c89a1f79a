// The audit log and the API records over a temporary workspace: clipping, folder names,
// the summary's grouping, rounding and order, reading the tail over cut and damaged
// lines, rotation, and saving, pruning, listing and reading records.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "auth/api_audit.h"
#include "auth/api_log.h"
#include "auth/api_routes.h"
#include "core/text.h"
#include "support.h"

namespace kb::auth {
namespace {

using test::read_file;
using test::write_file;

// Ends each record with the newline that the tail reader splits on, so joining several calls gives
// a file body with one record to a line.
std::string line(const json& j) { return core::dump_compact(j) + "\n"; }

// The limit counts characters, not bytes: the six-character Chinese name is 18 bytes long, yet a
// limit of 2 keeps two whole characters. Null becomes an empty string, and an array is turned into
// its text before it is measured. The note comes on top of the limit, so a clipped result is
// longer than the limit itself.
TEST(ApiLog, ClipKeepsTheLimitAndNotesTheFullLength) {
  const struct {
    json value;
    size_t limit;
    std::string out;
  } cases[] = {
      {nullptr, 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\n…(已截斷,原長 4 字)"},
      {"機房巡檢規範", 2, "機房\n…(已截斷,原長 6 字)"},
      {json::array({1, 2}), 100, "[1, 2]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.value, c.limit), c.out) << c.value;
  // One character over the limit, which also pins MESSAGE_MAX_CHARS to 20000: a different constant
  // changes either the kept part or whether the note appears.
  const std::string long_message(20001, 'm');
  EXPECT_EQ(clip(long_message, MESSAGE_MAX_CHARS), std::string(20000, 'm') + "\n…(已截斷,原長 20001 字)");
}

TEST(ApiLog, IdsOfOneSecondSortInTheOrderTheyWereMade) {
  // The listing and the pruning go by name, so ids of one second must keep their order.
  const std::time_t now = 1'700'000'000;
  std::string previous = record_id(now);
  for (int i = 0; i < 2000; ++i) {
    const std::string id = record_id(now);
    // Equal length is what lets string order stand in for number order; with a counter of varying
    // width, "10" would sort before "9".
    ASSERT_EQ(id.size(), previous.size());
    ASSERT_LT(previous, id) << i;
    previous = id;
  }
  // The first id of the next second must still sort after the last of 2001 ids made in this one,
  // so the time has to weigh more than whatever sets ids of one second apart.
  EXPECT_LT(previous, record_id(now + 1));
}

// Outer spaces go first, then each character that is not allowed becomes one underscore: the three
// Chinese characters give three, not nine for their bytes. Names of dots alone cannot stand, since
// ".." as a folder would lead out of the log directory. The mapping is not one to one ("a b" and
// "a/b" both give "a_b"), so a folder does not identify its user.
TEST(ApiLog, FolderNames) {
  const struct {
    std::string name, folder;
  } cases[] = {
      {"alice", "alice"},       {" Bob.Smith-2 ", "Bob.Smith-2"}, {"王小明", "___"},
      {"a/b\\c", "a_b_c"},      {"..", "_unknown"},               {"...", "_unknown"},
      {"", "_unknown"},         {"  ", "_unknown"},               {"a b", "a_b"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.name), c.folder) << c.name;
}

// The start time drops "old", and the line with no time is dropped as well. A missing and an empty
// user fall together under "?", where the text "yes" counts as a failure because it is not true,
// and 3.9 tokens count as 3.
TEST(ApiAudit, SummaryGroupsRoundsAndOrdersByLatestCall) {
  const std::vector<json> lines = {
      {{"time", "2026-01-01T00:00:00"}, {"user", "old"}, {"ok", true}},
      {{"time", "2026-03-01T10:00:00"}, {"user", "bob"}, {"ok", true}, {"elapsed", 1.0}, {"out_tokens", 10}},
      {{"time", "2026-03-01T11:00:00"}, {"user", "amy"}, {"ok", false}, {"elapsed", 0.25}},
      {{"time", "2026-03-01T12:00:00"}, {"user", "bob"}, {"ok", false}, {"elapsed", 0.15}, {"truncated", 2}},
      {{"time", "2026-03-01T09:00:00"}, {"ok", true}},
      {{"time", "2026-03-01T11:00:00"}, {"user", ""}, {"ok", "yes"}, {"out_tokens", 3.9}},
      {{"user", "no-time"}, {"ok", true}},
      {{"time", "2026-03-01T11:00:00"}, {"user", "cat"}, {"ok", true}, {"elapsed", 0.25}, {"out_tokens", 5}},
  };
  const json rows = summarize(lines, "2026-02-01T00:00:00");
  // Bob's average is (1.0 + 0.15) / 2 = 0.575, shown as 0.6, while a lone 0.25 goes to 0.2, the
  // even neighbour, and not to 0.3. Three users share 11:00 as their latest call; they stay in the
  // order the input brings them, where sorting by name would put "?" before "amy".
  const json expected = json::array({
      {{"user", "bob"}, {"calls", 2}, {"ok", 1}, {"failed", 1}, {"tokens", 10}, {"last", "2026-03-01T12:00:00"},
       {"truncated", 2}, {"avg_sec", 0.6}},
      {{"user", "amy"}, {"calls", 1}, {"ok", 0}, {"failed", 1}, {"tokens", 0}, {"last", "2026-03-01T11:00:00"},
       {"truncated", 0}, {"avg_sec", 0.2}},
      {{"user", "?"}, {"calls", 2}, {"ok", 1}, {"failed", 1}, {"tokens", 3}, {"last", "2026-03-01T11:00:00"},
       {"truncated", 0}, {"avg_sec", 0.0}},
      {{"user", "cat"}, {"calls", 1}, {"ok", 1}, {"failed", 0}, {"tokens", 5}, {"last", "2026-03-01T11:00:00"},
       {"truncated", 0}, {"avg_sec", 0.2}},
  });
  EXPECT_EQ(rows, expected) << rows.dump(1);
  EXPECT_EQ(core::dump_compact(rows[0]["avg_sec"]), "0.6");
}

// Fractions are cut toward zero, text and booleans count as 0, and numbers beyond int64_t stop at
// its nearest end. The clamp has to come before the conversion, because casting an out-of-range
// double to an integer is undefined behaviour in C++.
TEST(ApiAudit, SummaryCountsAreWholeNumbersAndSumsStayInRange) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
  const struct {
    json value;
    int64_t read;
  } cases[] = {
      {json(1e300), top},         {json(-1e300), bottom}, {json(18446744073709551616.0), top},
      {json(UINT64_MAX), top},    {json(1.5), 1},         {json("12"), 0},
      {json(true), 0},            {json(7), 7},
  };
  for (const auto& c : cases) {
    const json line = {{"time", "2026-03-01T10:00:00"}, {"user", "u"}, {"out_tokens", c.value}, {"truncated", c.value}};
    const json rows = summarize({line}, "2026-02-01T00:00:00");
    ASSERT_EQ(rows.size(), 1u) << c.value.dump();
    EXPECT_EQ(rows[0]["tokens"], c.read) << c.value.dump();
    EXPECT_EQ(rows[0]["truncated"], c.read) << c.value.dump();
  }
  // Sums stay in range too, and the seconds finite, so the average still prints.
  const json huge = {{"time", "2026-03-01T10:00:00"}, {"user", "u"}, {"out_tokens", 1e300}, {"truncated", -1e300}};
  // Each of the three lines already reads as the largest or smallest int64_t, so a plain second
  // addition would overflow.
  const json rows = summarize({huge, huge, huge}, "2026-02-01T00:00:00");
  EXPECT_EQ(rows[0]["tokens"], top);
  EXPECT_EQ(rows[0]["truncated"], bottom);
  constexpr double most = std::numeric_limits<double>::max();
  for (const double elapsed : {1e308, -1e308}) {
    // Two calls of 1e308 seconds already pass the largest double, about 1.8e308, so the sum is
    // held there and then divided by the three calls. Rounding needs the same care: multiplying
    // the result, about 6e307, by ten to keep one decimal would overflow again.
    json slow = huge;
    slow["elapsed"] = elapsed;
    const json avg = summarize({slow, slow, slow}, "2026-02-01T00:00:00")[0]["avg_sec"];
    ASSERT_TRUE(avg.is_number_float()) << avg.dump();
    EXPECT_DOUBLE_EQ(avg.get<double>(), (elapsed > 0 ? most : -most) / 3) << elapsed;
  }
}

TEST(ApiAudit, ReadingTheTailSkipsCutAndDamagedLines) {
  test::TempDir tmp;
  // No audit file exists yet, and that reads as an empty log, not as an error.
  EXPECT_TRUE(_read(tmp.path(), 10).empty());
  std::string text;
  // Lines of about 100 bytes, so that the tail of a 3-block file cuts a line in two.
  const std::string pad(80, 'p');
  for (int i = 0; i < 2000; ++i) text += line({{"n", i}, {"pad", pad}});
  // Between the good lines lie broken JSON, an empty line, a line of spaces and bytes that are not
  // valid UTF-8. The numbering of the good lines runs on across them, so the loop below can look
  // for gaps.
  text += "{damaged\n\n   \n" + line({{"n", 2000}, {"pad", pad}}) + "\xff\xfe\n" + line({{"n", 2001}, {"pad", pad}});
  write_file(tmp.path() / AUDIT_FILE, text);
  // The damaged piece takes its place among the newest three.
  const auto last3 = _read(tmp.path(), 3);
  ASSERT_EQ(last3.size(), 2u);
  EXPECT_EQ(last3[0]["n"], 2000);
  EXPECT_EQ(last3[1]["n"], 2001);
  // A limit whose lines reach back across a block boundary still gives whole lines only.
  for (size_t limit : {650u, 656u, 700u, 1300u, 5000u}) {
    const auto lines = _read(tmp.path(), limit);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["n"], 2001) << limit;
    // Consecutive numbers show that no good line was lost where two blocks were joined; a line
    // dropped at the seam would leave a jump of two.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i]["n"].get<int>(), lines[i - 1]["n"].get<int>() + 1);
    EXPECT_LE(lines.size(), limit);
    // The allowance of 5 is for damaged and blank pieces that may use up places in the limit. The
    // cap of 2002 is the number of good lines, 0 to 2001, which matters for the limit of 5000.
    EXPECT_GE(lines.size() + 5, std::min<size_t>(limit, 2002)) << limit;
  }
  // A first line cut by the start of the read is skipped, never half-parsed.
  write_file(tmp.path() / AUDIT_FILE, std::string(70000, 'x') + "\"}\n" + line({{"n", 1}}));
  const auto cut = _read(tmp.path(), 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["n"], 1);
  // A limit of five reaches back over the long line too, but that line is not JSON by itself, so
  // the count stays at one.
  EXPECT_EQ(_read(tmp.path(), 5).size(), 1u);
}

TEST(ApiAudit, LinesKeepTheirKeyOrderAndRotationKeepsOnlyNewLinesInView) {
  test::TempDir tmp;
  const fs::path base = tmp.path() / "ws";
  // The time is added in front, the null ttft is left out, and the empty ip stays, since an empty
  // string is a value. The folder "ws" does not exist before this call, which creates it.
  audit_log(base, json{{"user", "amy"}, {"ip", ""}, {"status", 200}, {"ok", true}, {"ttft", nullptr}, {"error", "e"}},
            200);
  const std::string first = read_file(base / AUDIT_FILE);
  ASSERT_EQ(first.back(), '\n');
  const json parsed = json::parse(first);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "user", "ip", "status", "ok", "error"}));
  EXPECT_NE(first.find("\"user\": \"amy\", \"ip\""), std::string::npos) << first;
  // Exactly at the limit: no rotation; one byte over: the next line starts a new file.
  const int64_t size = static_cast<int64_t>(first.size());
  // The size is compared before the new line is added: the file holds exactly the limit here, so
  // bob's line still goes in and takes it over. The next call finds it too large and moves it
  // aside with amy and bob in it, leaving cat alone in the new file.
  audit_log(base, json{{"user", "bob"}}, size);
  EXPECT_FALSE(fs::exists(base / (std::string(AUDIT_FILE) + ".1")));
  audit_log(base, json{{"user", "cat"}}, size);
  ASSERT_TRUE(fs::exists(base / (std::string(AUDIT_FILE) + ".1")));
  const json lines = recent(base, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["user"], "cat");
  audit_log(base, json{{"user", "amy"}}, 1 << 20);
  // Amy has two lines by now, but the first went away with the rotated file, which recent does not
  // read.
  EXPECT_EQ(recent(base, 10, "amy").size(), 1u);
  // The latest line comes first, the reverse of the order in the file.
  EXPECT_EQ(recent(base, 10)[0]["user"], "amy");
}

TEST(ApiAudit, ALinkAtTheAuditFileIsRefusedAndItsTargetKeepsItsBytes) {
  test::TempDir tmp;
  const fs::path base = tmp.path() / "ws";
  const fs::path accounts = tmp.path() / "config" / "users.json";
  write_file(accounts, "{\"users\": {}}");
  fs::create_directories(base);
  fs::create_symlink(accounts, base / AUDIT_FILE);
  // Below the rotation size and past it: the link is neither written through nor moved.
  for (const int64_t max_bytes : {int64_t{1} << 20, int64_t{1}}) {
    audit_log(base, json{{"user", "amy"}, {"status", 200}}, max_bytes);
    EXPECT_EQ(read_file(accounts), "{\"users\": {}}");
    EXPECT_TRUE(fs::is_symlink(base / AUDIT_FILE));
    EXPECT_FALSE(fs::exists(base / (std::string(AUDIT_FILE) + ".1")));
  }
}

TEST(ApiLog, SavePrunesListsAndReadsOnlyTheCallersRecords) {
  test::TempDir tmp;
  const fs::path base = tmp.path();
  RequestFacts req;
  req.messages = json::array();
  // Even numbers are the user's and odd ones the assistant's, so of q0 to q13 the last message is
  // the assistant's and the last user message is q12, which the listing shows as the prompt. The
  // record keeps the newest 12 messages, q2 to q13.
  for (int i = 0; i < 14; ++i) req.messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "q" + std::to_string(i)}});
  req.lang = "en";
  req.format = "json";
  ResponseFacts resp;
  resp.text = "answer text";
  resp.files = json::array({{{"name", "a.py"}, {"language", "python"}, {"content", "print(1)"}, {"truncated", true}}});
  resp.metrics = {{"out_tokens", 7}, {"elapsed", 1.5}};
  // Keeps two records to a folder and clips the response text and file contents to five
  // characters.
  const RecordLimits keep2{2, 5};
  // Both names map to the folder "a_b", and with a limit of two the second save must not push out
  // the first.
  const std::string a = save_record(base, "a b", req, resp, keep2);
  const std::string b = save_record(base, "a/b", req, resp, keep2);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const fs::path folder = base / API_LOG_DIR / "a_b";
  const json record = json::parse(read_file(folder / (a + ".json")));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "user", "ip", "request", "response", "status", "ok", "error"}));
  EXPECT_EQ(record["user"], "a b");
  EXPECT_EQ(record["request"]["messages"].size(), 12u);
  EXPECT_EQ(record["request"]["messages"][0]["content"], "q2");
  // A setting the request left unset is written as null, so the key is present in the record.
  EXPECT_EQ(record["request"]["max_tokens"], nullptr);
  EXPECT_EQ(record["response"]["text"], "answe\n…(已截斷,原長 11 字)");
  EXPECT_EQ(record["response"]["files"][0]["content"], "print\n…(已截斷,原長 8 字)");
  EXPECT_EQ(read_file(folder / (a + ".json")).substr(0, 9), "{\n \"id\": ");

  // Each name sees only its own records, though both share the folder.
  const json mine = listing(base, "a b");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], a);
  EXPECT_EQ(mine[0]["prompt"], "q12");
  EXPECT_EQ(mine[0]["files"], json::array({"a.py"}));
  EXPECT_EQ(mine[0]["out_tokens"], 7);
  // The count is of the stored text with its note, 20 characters here, and not of the 11 that were
  // answered.
  EXPECT_EQ(mine[0]["chars"], core::cp_length(record["response"]["text"].get<std::string>()));
  EXPECT_TRUE(read_one(base, "a b", a));
  // The file for b lies in the very folder that "a b" maps to, so the lookup has to compare the
  // user inside the record and not rely on the path.
  EXPECT_FALSE(read_one(base, "a b", b));
  EXPECT_TRUE(read_one(base, "a/b", b));
  // The id becomes part of a file name, so separators and dots in it must not lead to a file
  // elsewhere.
  for (const std::string& id : std::vector<std::string>{"", "/", "..", "../" + a, "../../etc/passwd", a + "/..", "."})
    EXPECT_FALSE(read_one(base, "a b", id)) << id;

  // A save keeps the newest two; a folder, a foreign file and the new record stay.
  const fs::path pruned = base / API_LOG_DIR / "pruner";
  // This folder ends in .json and sorts before the records, so pruning that looked at names alone
  // would pick it first.
  fs::create_directories(pruned / "0000.json");
  write_file(pruned / "notes.txt", "x");
  // Ids from the year 2000 sort before a new one, so the save below makes four records and the two
  // oldest by name must go.
  for (const char* old : {"20000101_000000_000001", "20000101_000000_000002", "20000101_000000_000003"})
    write_file(pruned / (std::string(old) + ".json"), json{{"id", old}, {"user", "pruner"}}.dump());
  const std::string c = save_record(base, "pruner", req, resp, keep2);
  EXPECT_TRUE(fs::exists(pruned / (c + ".json")));
  EXPECT_TRUE(fs::exists(pruned / "20000101_000000_000003.json"));
  EXPECT_FALSE(fs::exists(pruned / "20000101_000000_000002.json"));
  EXPECT_FALSE(fs::exists(pruned / "20000101_000000_000001.json"));
  EXPECT_TRUE(fs::is_directory(pruned / "0000.json"));
  EXPECT_TRUE(fs::exists(pruned / "notes.txt"));
  const json two = listing(base, "pruner");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], c);
  EXPECT_EQ(two[1]["id"], "20000101_000000_000003");
  // Keep 0 deletes nothing.
  for (int i = 0; i < 3; ++i) save_record(base, "keeper", req, resp, RecordLimits{0, 100});
  EXPECT_EQ(listing(base, "keeper").size(), 3u);
  // A listing limit of 0 is raised to 1; unlike the keep limit, it does not mean "no limit".
  EXPECT_EQ(listing(base, "keeper", 0).size(), 1u);
  EXPECT_TRUE(listing(base, "nobody").empty());
  // A name of dots only writes into _unknown.
  EXPECT_FALSE(save_record(base, "..", req, resp, keep2).empty());
  EXPECT_EQ(listing(base, "..").size(), 1u);
  EXPECT_TRUE(fs::is_directory(base / API_LOG_DIR / "_unknown"));
}

TEST(ApiAudit, ClientAddressAndQueryClamps) {
  EXPECT_EQ(audit_client_ip(std::string(" 10.0.0.9 , 10.0.0.1"), "127.0.0.1"), "10.0.0.9");
  EXPECT_EQ(audit_client_ip(std::string(std::string(60, '1')), "127.0.0.1"), std::string(60, '1'));
  EXPECT_EQ(audit_client_ip(std::string("10.0.0.9"), "192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(audit_client_ip(std::string(""), "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(audit_client_ip(std::nullopt, ""), "");
  const struct {
    std::optional<std::string> text;
    int64_t out;
  } cases[] = {{std::nullopt, 7}, {"365", 90}, {"0", 1}, {"-5", 1}, {" 30 ", 30}, {"2.5", 7}, {"abc", 7}, {"1_0", 10}};
  // With a default of 7 and a range of 1 to 90, a number outside the range moves to the nearest
  // end, while text that is not a whole number gives the default: "2.5" becomes 7, not 2. An
  // underscore between digits is accepted, as in Python's int().
  for (const auto& c : cases) EXPECT_EQ(clamped_query(c.text, 7, 1, 90), c.out) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace kb::auth
