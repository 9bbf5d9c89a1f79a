// The chat's audit line and API records through a real kb-server with fake-llm as its
// chat backend: streamed, JSON-format, failing, disconnected and backend-less calls,
// rotation, pruning, the caller's own records and the administrators' activity view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "auth_client.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Holds one fenced block, so a JSON-format call yields one file whose content is "print(1)",
// without the fence or the closing line feed. The tests also compare its length, so changing the
// text changes their expectations.
const char* const kAnswer = "Here it is:\n```python\nprint(1)\n```\n";

// Two rules are picked by words in the question; the last has no "contains" and serves the other
// questions. The slow reply is 400 characters in 200 pieces, 2 in each, so that a client can leave
// while most of it is still to come.
json script() {
  return {{"health", 200},
          {"rules", json::array({{{"path", "/v1/chat/completions"},
                                  {"contains", {"please fail"}},
                                  {"replies", json::array({{{"status", 500}, {"error", "upstream broke"}}})}},
                                 {{"path", "/v1/chat/completions"},
                                  {"contains", {"go slowly"}},
                                  {"replies", json::array({{{"content", std::string(400, 'z')}, {"pieces", 200},
                                                            {"delay_ms", 50}}})}},
                                 {{"path", "/v1/chat/completions"},
                                  {"replies", json::array({{{"content", kAnswer}, {"pieces", 3}}})}}})}};
}

// Nothing is started on this port here, so a server given the address finds no backend behind it.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

// The second backend address is dead, so an answer can only come from backend_url. The extra
// values are written last and so replace a default of the same name.
KbServerOptions chat_options(const std::string& backend_url, std::map<std::string, std::string> extra = {}) {
  KbServerOptions o;
  o.env = {{"KB_PYTORCH_LLM_URL", backend_url},
           {"KB_LLM_SERVER_URL", dead_url()},
           {"KB_CHAT_BACKEND", "pytorch"},
           {"KB_LANG", "zh"}};
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

// A file that does not exist yet gives an empty list, which lets the waiting loop call this before
// the first line is written. The line feed at the end leaves an empty last piece after the split,
// and that is skipped.
std::vector<json> audit_lines(const fs::path& ws) {
  std::vector<json> out;
  std::error_code ec;
  if (!fs::exists(ws / "api_audit.jsonl", ec)) return out;
  for (const auto& line : core::split(read_file(ws / "api_audit.jsonl"), "\n"))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// The audit is written after the answer: wait for the n-th line.
std::vector<json> wait_lines(const fs::path& ws, size_t n) {
  // After 20 seconds the lines found so far are returned and the EXPECT below records the failure
  // without stopping the test. Callers therefore check the size with ASSERT before they index.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<json> lines = audit_lines(ws);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    lines = audit_lines(ws);
  }
  EXPECT_GE(lines.size(), n);
  return lines;
}

// The keys come in the order the object holds them. The tests compare them with lists that are not
// alphabetical, so they depend on a json type that keeps insertion order.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An empty cookie means no Cookie header is added, and the call goes out as the server's signed-in
// administrator. The headers are taken by value so that the cookie can be added to them.
HttpReply chat(const KbServer& s, const json& body, const std::string& cookie = "",
               std::map<std::string, std::string> headers = {}) {
  if (!cookie.empty()) headers["Cookie"] = cookie;
  return s.post("/api/chat", body.dump(), "application/json", headers);
}

// The format and stream members make this the call that leaves a record. The language and token
// limit are there to be found again in the stored request.
json json_call(const std::string& question) {
  return {{"messages", json::array({{{"role", "user"}, {"content", question}}})},
          {"format", "json"},
          {"stream", false},
          {"lang", "en"},
          {"max_tokens", 300}};
}

// A folder that is not there sets ec and gives an empty list instead of throwing. The order is
// whatever the directory yields, so callers must not take the first path for the oldest record.
std::vector<fs::path> records_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path());
  return out;
}

// The record follows the audit line: wait for the n-th record of the folder.
std::vector<fs::path> wait_records(const fs::path& folder, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<fs::path> files = records_in(folder);
  while (files.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    files = records_in(folder);
  }
  // Exact, unlike the check in wait_lines: a record too many is a failure as well.
  EXPECT_EQ(files.size(), n) << folder;
  return files;
}

void add_user(const KbServer& s, const std::string& name) {
  const HttpReply r = s.post("/api/auth/users", json{{"username", name}, {"password", name + "-pw-1"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

TEST(ApiAudit, AStreamedCallLeavesOneLineOfMetadataAndNoRecord) {
  // Declared before the server, so it is destroyed after it and the backend outlives the process
  // that calls it.
  FakeLlm fake(script());
  // The test client stands as a proxy in front of two others, so the address recorded is
  // the rightmost one that is not a trusted proxy.
  SignedInServer s(chat_options(fake.url(), {{"KB_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.1"}}));
  const HttpReply r = chat(s, {{"message", "機房巡檢"}}, "", {{"X-Forwarded-For", " 10.9.8.7 , 10.0.0.1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto lines = wait_lines(s.ws(), 1);
  ASSERT_EQ(lines.size(), 1u);
  const json& line = lines[0];
  const std::vector<std::string> keys = keys_of(line);
  // The slice of six below would run past the end of a shorter list.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"time", "user", "ip", "path", "status", "ok"}));
  EXPECT_EQ(line["user"], "admin");
  EXPECT_EQ(line["ip"], "10.9.8.7");
  EXPECT_EQ(line["path"], "/api/chat");
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(line["ok"], true);
  EXPECT_TRUE(line.contains("elapsed")) << line.dump();
  for (const char* absent : {"format", "sources", "files", "truncated", "error"})
    EXPECT_FALSE(line.contains(absent)) << absent << " " << line.dump();
  // The metrics and the model label follow in their order, each only when present.
  const std::vector<std::string> order = {"ttft", "elapsed", "out_tokens", "model", "skill"};
  // The position only moves forward, so a key that is unknown or out of order runs it to the end
  // and fails. With "ttft", "elapsed", "model" it stops at 0, 1 and 3; with "model" before
  // "elapsed" it stops at 3 and then reaches 5, the size of the list.
  size_t at = 0;
  for (size_t i = 6; i < keys.size(); ++i) {
    while (at < order.size() && order[at] != keys[i]) ++at;
    EXPECT_LT(at, order.size()) << keys[i] << " " << line.dump();
  }
  // Only JSON-format calls are recorded in full, so a plain call does not even create the folder.
  EXPECT_FALSE(fs::exists(s.ws() / "api_logs"));
  // The raw line: ", " and ": " between members, non-ASCII as it is, one line feed.
  const std::string raw = read_file(s.ws() / "api_audit.jsonl");
  // The first quote closes the value of "time", so the text is pinned from there on without
  // depending on the clock.
  EXPECT_NE(raw.find("\", \"user\": \"admin\", \"ip\": \"10.9.8.7\", \"path\": \"/api/chat\", \"status\": 200, \"ok\": true"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.back(), '\n');
}

TEST(ApiAudit, JsonFormatCallsLeaveALineAndTheCallersRecord) {
  FakeLlm fake(script());
  SignedInServer s(chat_options(fake.url()));
  ASSERT_EQ(chat(s, json_call("show me code")).status, 200);
  // Long enough to be cut in the record list: "please fail " is 12 characters, so a prompt cut at
  // 160 keeps 148 of the 300 x's.
  const HttpReply failed = chat(s, json_call("please fail " + std::string(300, 'x')));
  EXPECT_EQ(failed.status, 500);
  const auto lines = wait_lines(s.ws(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["format"], "json");
  // In the audit line this is a count; in the record list below "files" is an array, hence the
  // size check there.
  EXPECT_EQ(lines[0]["files"], 1);
  EXPECT_FALSE(lines[0].contains("truncated"));
  EXPECT_EQ(lines[1]["status"], 500);
  EXPECT_EQ(lines[1]["ok"], false);
  // A failed call leaves out "format" although the request asked for JSON; the error comes last
  // and is held to 200 code points.
  EXPECT_FALSE(lines[1].contains("format"));
  ASSERT_TRUE(lines[1].contains("error"));
  EXPECT_LE(core::cp_length(lines[1]["error"].get<std::string>()), 200u);
  EXPECT_EQ(keys_of(lines[1]).back(), "error");

  std::vector<fs::path> files = wait_records(s.ws() / "api_logs" / "admin", 2);
  ASSERT_EQ(files.size(), 2u);
  const json list = body_json(s.get("/api/my-api-log"));
  EXPECT_EQ(list["user"], "admin");
  ASSERT_EQ(list["items"].size(), 2u);
  // The list runs from newest to oldest, so the failed second call is at index 0.
  const json& newest = list["items"][0];
  EXPECT_EQ(keys_of(newest), (std::vector<std::string>{"id", "time", "ok", "status", "prompt", "files", "model", "skill",
                                                       "out_tokens", "elapsed", "chars", "error"}));
  EXPECT_EQ(newest["ok"], false);
  EXPECT_EQ(newest["status"], 500);
  EXPECT_EQ(newest["prompt"], core::cp_prefix("please fail " + std::string(300, 'x'), 160));
  const json& first = list["items"][1];
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["files"].size(), 1u);
  // Counted in code points of the whole answer, fence included, not of the extracted file.
  EXPECT_EQ(first["chars"], core::cp_length(kAnswer));

  const json record = body_json(s.get("/api/my-api-log?id=" + first["id"].get<std::string>()));
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"id", "time", "user", "ip", "request", "response", "status", "ok", "error"}));
  EXPECT_EQ(record["user"], "admin");
  EXPECT_EQ(record["request"]["messages"].back()["content"], "show me code");
  EXPECT_EQ(record["request"]["format"], "json");
  EXPECT_EQ(record["request"]["lang"], "en");
  EXPECT_EQ(record["request"]["max_tokens"], 300);
  EXPECT_EQ(record["response"]["text"], kAnswer);
  EXPECT_EQ(record["response"]["files"][0]["content"], "print(1)");
  EXPECT_EQ(record["response"]["files"][0]["truncated"], false);
  EXPECT_TRUE(record["response"]["metrics"].is_object());
  // Either record will do here, as files has no fixed order: the check is only that "id" comes
  // first and that the indent is one space.
  EXPECT_TRUE(read_file(files[0]).starts_with("{\n \"id\": \""));

  const std::string id = first["id"];
  // Several of these would lead back to a record that exists if they were joined to the folder as
  // a path, for example "../admin/" plus a real id. They must get the same 404 as the plain
  // unknown id "nothing", in either language.
  for (const std::string& bad : std::vector<std::string>{"../admin/" + id, "..%2Fadmin%2F" + id, "%2E%2E", "/" + id + "/..", "..", "nothing"}) {
    for (const auto& [lang, text] : {std::pair{"en", "Record not found"}, std::pair{"zh-TW", "找不到這筆紀錄"}}) {
      const HttpReply r = s.get("/api/my-api-log?id=" + bad, {{"X-KB-Lang", lang}});
      EXPECT_EQ(r.status, 404) << bad;
      EXPECT_EQ(body_json(r), (json{{"error", text}})) << bad;
    }
  }
}

TEST(ApiAudit, DisconnectedAndBackendlessCallsLeaveTheirLines) {
  FakeLlm fake(script());
  SignedInServer s(chat_options(fake.url()));
  // A bare socket, because the test has to hang up in the middle of the answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // There is no "stream" member here, unlike in json_call, and the answer still arrives as deltas,
  // so JSON format alone does not turn streaming off.
  const std::string body = json{{"message", "go slowly"}, {"format", "json"}, {"lang", "en"}}.dump();
  const std::string req = "POST /api/chat HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nCookie: " +
                          s.cookie() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE would
  // end the whole test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // Limits each recv to 20 seconds, so a silent server fails the ASSERT_GT below instead of
  // hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Waiting for the first delta makes sure that some text was answered before the hang-up, which
  // the check on "chars" below needs. The search covers all bytes so far because the marker may be
  // split between two reads.
  while (got.find("\"delta\"") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto lines = wait_lines(s.ws(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], 499);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["error"], "client disconnected");
  // Left out as for any failed call, so the audit line does not show that a record exists.
  EXPECT_FALSE(lines[0].contains("format"));
  // The request asked for JSON format: its record keeps what was answered so far.
  wait_records(s.ws() / "api_logs" / "admin", 1);
  const json items = body_json(s.get("/api/my-api-log"))["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], 499);
  EXPECT_EQ(items[0]["error"], "client disconnected");
  EXPECT_GT(items[0]["chars"].get<int>(), 0);

  // Both backend addresses are dead here, so the call is refused before any model runs, and the
  // line has no timing, token or model members.
  SignedInServer none(chat_options(dead_url()));
  EXPECT_EQ(chat(none, {{"message", "hello"}}).status, 503);
  const auto refused = wait_lines(none.ws(), 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(keys_of(refused[0]), (std::vector<std::string>{"time", "user", "ip", "path", "status", "ok", "error"}));
  EXPECT_EQ(refused[0]["status"], 503);
  EXPECT_EQ(refused[0]["error"], "no backend available");
  EXPECT_EQ(refused[0]["ip"], "127.0.0.1");
}

TEST(ApiAudit, ASmallLimitRotatesAndKeepTwoKeepsTwoRecords) {
  FakeLlm fake(script());
  // 150 bytes is so little that the file rotates between calls, and after three of them the
  // current file holds one line.
  SignedInServer s(chat_options(fake.url(), {{"KB_API_AUDIT_MAX_BYTES", "150"}, {"KB_API_LOG_KEEP", "2"}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(chat(s, json_call("question " + std::to_string(i))).status, 200);
    // The expected counts are 1, 2 and 2: the third record pushes out the oldest, so the number
    // stays at the limit.
    wait_records(s.ws() / "api_logs" / "admin", static_cast<size_t>(std::min(i + 1, 2)));
    std::this_thread::sleep_for(1100ms);  // distinct record ids by second
  }
  EXPECT_TRUE(fs::exists(s.ws() / "api_audit.jsonl.1"));
  EXPECT_EQ(audit_lines(s.ws()).size(), 1u);
  const json activity = body_json(s.get("/api/api-activity"));
  // The activity view shows one call of the three, so lines that were rotated away no longer count
  // in it.
  ASSERT_EQ(activity["recent"].size(), 1u);
  EXPECT_EQ(activity["summary"].size(), 1u);
  EXPECT_EQ(activity["summary"][0]["calls"], 1);
  const auto files = records_in(s.ws() / "api_logs" / "admin");
  EXPECT_EQ(files.size(), 2u);
  const json items = body_json(s.get("/api/my-api-log"))["items"];
  ASSERT_EQ(items.size(), 2u);
  // "question 0" was pruned: the newest records are kept, and the newest of them is listed first.
  EXPECT_EQ(items[0]["prompt"], "question 2");
  EXPECT_EQ(items[1]["prompt"], "question 1");
}

TEST(ApiAudit, NamesSharingAFolderSeeOnlyTheirOwnRecordsAndUsersCannotSeeActivity) {
  FakeLlm fake(script());
  SignedInServer s(chat_options(fake.url()));
  // Both names end up in the folder "_a", because the character outside ASCII is replaced. The
  // folder alone therefore cannot tell the two accounts apart.
  add_user(s, "王a");
  add_user(s, "李a");
  const std::string wang = s.sign_in("王a", "王a-pw-1");
  const std::string li = s.sign_in("李a", "李a-pw-1");
  ASSERT_FALSE(wang.empty());
  ASSERT_FALSE(li.empty());
  ASSERT_EQ(chat(s, json_call("from wang"), wang).status, 200);
  ASSERT_EQ(chat(s, json_call("from li"), li).status, 200);
  // A plain call, so it adds an audit line but no record: three lines are awaited below, yet only
  // two records. It is also why the administrator's own record list is empty.
  ASSERT_EQ(chat(s, {{"message", "from admin"}}).status, 200);
  wait_lines(s.ws(), 3);
  wait_records(s.ws() / "api_logs" / "_a", 2);
  const json mine = body_json(s.get("/api/my-api-log", {{"Cookie", wang}}));
  EXPECT_EQ(mine["user"], "王a");
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["prompt"], "from wang");
  const json theirs = body_json(s.get("/api/my-api-log", {{"Cookie", li}}));
  ASSERT_EQ(theirs["items"].size(), 1u);
  const std::string li_id = theirs["items"][0]["id"];
  // Another account's record gives 404, as if it did not exist, though it lies in the same folder
  // as the caller's own. The same id works for its owner on the next line.
  EXPECT_EQ(s.get("/api/my-api-log?id=" + li_id, {{"Cookie", wang}}).status, 404);
  EXPECT_EQ(s.get("/api/my-api-log?id=" + li_id, {{"Cookie", li}}).status, 200);
  // Nothing names another account: the administrator sees only their own (none).
  EXPECT_EQ(body_json(s.get("/api/my-api-log?user=" + std::string("%E7%8E%8Ba")))["items"], json::array());
  EXPECT_EQ(s.get("/api/my-api-log?id=" + li_id).status, 404);

  // 403 for a signed-in user who is not an administrator; 401 for a caller with no session, which
  // the empty Cookie stands for.
  EXPECT_EQ(s.get("/api/api-activity", {{"Cookie", wang}}).status, 403);
  EXPECT_EQ(s.get("/api/my-api-log", {{"Cookie", ""}}).status, 401);
  const json activity = body_json(s.get("/api/api-activity"));
  EXPECT_EQ(keys_of(activity), (std::vector<std::string>{"days", "sessions", "summary", "recent"}));
  EXPECT_EQ(activity["days"], 7);
  EXPECT_EQ(activity["sessions"].size(), 3u);
  EXPECT_EQ(activity["summary"].size(), 3u);
  // A set, so that the order of the summary rows does not matter.
  std::set<std::string> users;
  for (const json& row : activity["summary"]) users.insert(row["user"].get<std::string>());
  EXPECT_EQ(users, (std::set<std::string>{"admin", "王a", "李a"}));
  EXPECT_EQ(activity["recent"].size(), 3u);
  // Newest first: the administrator's call was the last of the three.
  EXPECT_EQ(activity["recent"][0]["user"], "admin");
  // Values out of range are moved to the nearest limit and text falls back to the default: 365
  // days becomes 90, "abc" becomes 7, and 0 becomes 1 for days and limit alike. With three calls
  // logged, limit=2 shows 2. The counts hold through the loop because these GET requests add no
  // audit lines.
  const struct {
    std::string query;
    int days;
    size_t recent;
  } clamps[] = {{"days=365", 90, 3}, {"days=abc", 7, 3}, {"days=0&limit=0", 1, 1}, {"limit=2", 7, 2}};
  for (const auto& c : clamps) {
    const json a = body_json(s.get("/api/api-activity?" + c.query));
    EXPECT_EQ(a["days"], c.days) << c.query;
    EXPECT_EQ(a["recent"].size(), c.recent) << c.query;
  }
}

}  // namespace
}  // namespace kb::test
