// The cloud settings, the cloud test against fake-llm, role assignment and the enabled list
// of a kb-server copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend_server.h"
#include "core/text.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

// Drives a running kb-server over HTTP and checks three things for each step: the JSON answer, the
// settings file and log in the temporary folder, and the requests that fake-llm recorded. Each
// test builds its own BackendServer, so no settings pass from one test to the next. Within a test
// the posts build on one another, since a saved key, role or enabled backend stays until a later
// post changes it; moving a step changes what the following checks expect. The fakes must be built
// before the server that gets their URLs through its environment.
json body_of(const HttpReply& r) { return core::parse_json(r.body); }

// One constant serves as the posted key, the key from the environment and the key echoed in the
// fake's 401 body, so each leak check searches for the text that was really in play.
const char* kSavedKey = "sk-saved-secret-1234";

// The 401 reply is built apart from the literal because its body embeds kSavedKey: the fake
// service echoes the key, and the server has to hide it before answering.
json cloud_rules() {
  json denied = json::object();
  denied["status"] = 401;
  denied["body"] = std::string("{\"error\": \"bad key ") + kSavedKey + "\"}";
  json rules = json::parse(R"([
    {"path": "/missing", "replies": [{"status": 404, "body": ""}]},
    {"path": "/denied", "replies": []},
    {"path": "/v1/chat/completions", "contains": ["Reply with the single word: OK"], "replies": [{"content": "  OK  "}]}
  ])");
  // Index 1 is the "/denied" rule, whose replies are left empty in the literal. Reordering the
  // rules would attach the 401 to another path.
  rules[1]["replies"].push_back(denied);
  return rules;
}

// The key saved by the first post has to survive the blank values and the refused clear_key
// bodies, and goes away with the one valid clear_key near the end.
TEST(CloudRoutes, CloudConfigKeepsTheKeyOutOfEveryAnswerAndTheFileOwnerOnly) {
  BackendServer server(std::map<std::string, std::string>{{"KB_CLOUD_API_KEY", ""}});
  server.start();
  json pub = body_of(server.get("/api/llm/cloud-config"));
  EXPECT_EQ(pub["has_key"], false);

  // The text values carry blanks on both sides, so the exact comparisons below also prove
  // trimming: " m-1 " has to come back as "m-1", and the key is compared the same way in the file.
  auto r = server.post("/api/llm/cloud-config", {{"base_url", " https://api.example.test/v1 "},
                                                 {"model", " m-1 "},
                                                 {"api_key", std::string(" ") + kSavedKey + " "},
                                                 {"use_for_build", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Searches the raw body rather than known fields, so a key that appeared under a new field name
  // would be caught too.
  EXPECT_FALSE(core::contains(r.body, kSavedKey));
  pub = body_of(r);
  EXPECT_EQ(pub["base_url"], "https://api.example.test/v1");
  EXPECT_EQ(pub["model"], "m-1");
  EXPECT_EQ(pub["has_key"], true);
  EXPECT_EQ(pub["use_for_build"], true);
  // This flag was not in the post, so it keeps its value of false.
  EXPECT_EQ(pub["use_for_chat"], false);

  const fs::path file = server.tmp() / "config/cloud_settings.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: a regular file with mode 0100600
  // gives 0600, read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is the place to confirm which key was stored, as the answers tell only whether there
  // is one.
  EXPECT_EQ(core::parse_json(read_file(file))["cloud_api_key"], kSavedKey);

  // An empty key, a blank URL and false flags change nothing.
  r = server.post("/api/llm/cloud-config", {{"api_key", ""}, {"base_url", "  "}, {"use_for_build", false}});
  EXPECT_EQ(body_of(r)["has_key"], true);
  EXPECT_EQ(body_of(r)["base_url"], "https://api.example.test/v1");
  EXPECT_EQ(body_of(r)["use_for_build"], true);
  // A clear_key that is not the value true erases nothing.
  for (const json flag : {json("false"), json(0), json(1), json("yes")}) {
    // The number 1 is refused here, although use_for_chat accepts it further down: erasing a key
    // takes a real JSON true.
    r = server.post("/api/llm/cloud-config", {{"clear_key", flag}});
    EXPECT_EQ(r.status, 400) << flag.dump();
    EXPECT_EQ(body_of(r), (json{{"error", "invalid json"}})) << flag.dump();
  }
  EXPECT_EQ(core::parse_json(read_file(file))["cloud_api_key"], kSavedKey);
  // clear_key wins over a given key.
  r = server.post("/api/llm/cloud-config", {{"api_key", "sk-other"}, {"clear_key", true}, {"use_for_chat", 1}});
  EXPECT_EQ(body_of(r)["has_key"], false);
  EXPECT_EQ(body_of(r)["use_for_chat"], true);
  EXPECT_EQ(core::parse_json(read_file(file))["cloud_api_key"], "");
  // Clearing the key leaves the roles alone. use_for_build is still on from the first post and
  // use_for_chat came with the last one, so both roles stay on cloud even without a key.
  EXPECT_EQ(body_of(server.get("/api/llm/status?light=1"))["roles"], (json{{"build", "cloud"}, {"chat", "cloud"}}));
  EXPECT_EQ(body_of(server.post_raw("/api/llm/cloud-config", "{oops")), (json{{"error", "invalid json"}}));

  // Read after the last post, so the search covers what was logged while saving, refusing and
  // clearing.
  const std::string log = read_file(server.tmp() / "server.log");
  EXPECT_FALSE(core::contains(log, kSavedKey));
}

TEST(CloudRoutes, CloudTestCallsTheServiceWithTheSavedKeyOnlyAtItsOwnAddress) {
  FakeLlm cloud(json{{"rules", cloud_rules()}});
  // A second loopback address gives this fake a host that differs from the saved base URL, while
  // both still run on the same machine.
  FakeLlm other(json{{"rules", cloud_rules()}}, "127.0.0.2");
  BackendServer server({{"KB_CLOUD_API_KEY", kSavedKey},
                        {"KB_CLOUD_API_BASE_URL", cloud.url("/v1")},
                        {"KB_CLOUD_API_MODEL", "gpt-test"}});
  server.start();

  // The saved settings: one call of at most 5 tokens with the saved key.
  auto r = server.post("/api/llm/cloud-test", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The fake answers "  OK  ", so the expected reply also shows that the blanks are cut.
  EXPECT_EQ(body_of(r), (json{{"ok", true},
                              {"model", "gpt-test"},
                              {"url", cloud.chat_url()},
                              {"provider", "openai"},
                              {"reply", "OK"}}));
  json sent = cloud.requests_to("/v1/chat/completions");
  // Stops the test before sent[0] is read from an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + kSavedKey);
  EXPECT_EQ(sent[0]["body"]["max_tokens"], 5);
  EXPECT_EQ(sent[0]["body"]["model"], "gpt-test");

  // 404 with an empty body: the reason phrase and the hint.
  r = server.post("/api/llm/cloud-test", {{"base_url", cloud.url("/missing/v1")}});
  EXPECT_EQ(body_of(r), (json{{"ok", false},
                              {"url", cloud.url("/missing/v1/chat/completions")},
                              {"error",
                               "HTTP 404:Not Found (404 通常是端點路徑不對:OpenAI 相容要含 /v1;Gemini 原生要用 …/v1beta "
                               "這個根,模型另填在「模型」欄)"}}));
  // 401 with a body: its start and a closing blank; the key it echoes is hidden.
  r = server.post("/api/llm/cloud-test", {{"base_url", cloud.url("/denied/v1")}});
  // The route answers 200 although the service said 401: the status tells that the test was
  // carried out, and the body tells how it went.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["error"], "HTTP 401:{\"error\": \"bad key ***\"} ");
  EXPECT_FALSE(core::contains(r.body, kSavedKey));

  // Another host, or another port of the same host, never gets the saved key.
  for (const std::string& base : {other.url("/v1"), "http://127.0.0.1:" + std::to_string(other.port()) + "/v1"}) {
    r = server.post("/api/llm/cloud-test", {{"base_url", base}}, "zh");
    EXPECT_EQ(r.status, 400) << base;
    EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", "還沒有 API 金鑰"}}));
  }
  // Shows that the refusal comes before any request is sent. It has to stand ahead of the next
  // post, which does reach this fake.
  EXPECT_EQ(other.requests().size(), 0u);
  // With a key of its own it is tested.
  r = server.post("/api/llm/cloud-test", {{"base_url", other.url("/v1/")}, {"api_key", "sk-own"}, {"model", "m2"}});
  EXPECT_EQ(body_of(r)["ok"], true);
  EXPECT_EQ(other.requests_to("/v1/chat/completions")[0]["headers"]["authorization"], "Bearer sk-own");

  // A body that does not parse counts as empty; nothing listening is a plain failure.
  EXPECT_EQ(body_of(server.post_raw("/api/llm/cloud-test", "{nope"))["ok"], true);
  // Needs a key of its own: this port is not the saved one, so without a key the request would be
  // refused before any connection was tried.
  r = server.post("/api/llm/cloud-test", {{"base_url", "http://127.0.0.1:1/v1"}, {"api_key", "k"}});
  EXPECT_EQ(body_of(r)["ok"], false);
  EXPECT_EQ(body_of(r)["url"], "http://127.0.0.1:1/v1/chat/completions");
  EXPECT_LE(core::cp_length(body_of(r)["error"].get<std::string>()), 200u);
  EXPECT_FALSE(core::contains(read_file(server.tmp() / "server.log"), kSavedKey));
}

TEST(CloudRoutes, CloudTestWithoutAnyKeyAndTheGeminiUrl) {
  BackendServer server(std::map<std::string, std::string>{{"KB_CLOUD_API_KEY", ""}});
  server.start();
  auto r = server.post("/api/llm/cloud-test", json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", "No API key configured yet"}}));

  // The native protocol is chosen by the Gemini host name anywhere in the base URL.
  FakeLlm gemini(json{{"rules", json::array({{{"replies", {{{"content", "OK"}}}}}})}});
  // Putting the host name into the path of a local URL selects the native protocol while the
  // request still goes to the fake.
  const std::string base = gemini.url("/generativelanguage.googleapis.com/v1beta");
  // Both slashes at the end have to go, as the expected URL has a single one before "models".
  r = server.post("/api/llm/cloud-test", {{"base_url", base + "//"}, {"api_key", "k-gem"}, {"model", "gemini-x"}});
  EXPECT_EQ(body_of(r), (json{{"ok", true},
                              {"model", "gemini-x"},
                              {"url", base + "/models/gemini-x:generateContent"},
                              {"provider", "gemini"},
                              {"reply", "OK"}}));
  const json sent = gemini.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(core::contains(sent[0]["path"].get<std::string>(), "/v1beta/models/gemini-x:")) << sent[0]["path"];
  // The native protocol carries the key in this header instead of an Authorization bearer value.
  EXPECT_EQ(sent[0]["headers"]["x-goog-api-key"], "k-gem");
}

// The refusals are requested with "zh" and still come back in English, so these messages do not
// follow the interface language.
TEST(CloudRoutes, AssignAndEnableRefuseUnknownNamesInEnglish) {
  BackendServer server;
  server.start();
  struct Case {
    const char* path;
    json body;
    std::string error;
  };
  // In the second row " cloud " passes the backend check, which proves it is trimmed, and the role
  // is what fails. An empty body counts as an empty backend name, so that message ends right after
  // the colon and blank.
  const Case refusals[] = {
      {"/api/llm/assign", {{"role", "build"}, {"backend", "gpu"}}, "unknown backend: gpu"},
      {"/api/llm/assign", {{"role", "judge"}, {"backend", " cloud "}}, "unknown role: judge"},
      {"/api/llm/assign", {{"role", "judge"}, {"backend", "gpu"}}, "unknown backend: gpu"},  // backend first
      {"/api/llm/assign", json::object(), "unknown backend: "},
      {"/api/llm/enable", {{"backend", "ollama"}, {"enabled", true}}, "unknown backend: ollama"},
  };
  for (const auto& c : refusals) {
    const auto r = server.post(c.path, c.body, "zh");
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(body_of(r), (json{{"error", c.error}})) << c.body.dump();
  }
  EXPECT_EQ(body_of(server.post_raw("/api/llm/assign", "[1")), (json{{"error", "invalid json"}}));

  // Only chat is assigned, so "build" in the answer shows its value on a fresh server, llamacpp.
  auto r = server.post("/api/llm/assign", {{"role", " chat "}, {"backend", "llamacpp"}});
  EXPECT_EQ(body_of(r), (json{{"roles", {{"build", "llamacpp"}, {"chat", "llamacpp"}}}}));
  // Changing one role must leave the other where the previous post put it.
  r = server.post("/api/llm/assign", {{"role", "build"}, {"backend", "cloud"}});
  EXPECT_EQ(body_of(r), (json{{"roles", {{"build", "cloud"}, {"chat", "llamacpp"}}}}));

  EXPECT_EQ(body_of(server.post("/api/llm/enable", {{"backend", "pytorch"}, {"enabled", true}})),
            (json{{"enabled", {"pytorch"}}}));
  // The list is ordered by name and not by when a backend was enabled: cloud comes second here but
  // is listed before pytorch. The text "yes" counts as true, unlike for clear_key.
  EXPECT_EQ(body_of(server.post("/api/llm/enable", {{"backend", " cloud "}, {"enabled", "yes"}})),
            (json{{"enabled", {"cloud", "pytorch"}}}));
  EXPECT_EQ(body_of(server.post("/api/llm/enable", {{"backend", "llamacpp"}, {"enabled", 1}})),
            (json{{"enabled", {"cloud", "llamacpp", "pytorch"}}}));
  // The number 0 turns a backend off, and the others keep their place in the list.
  EXPECT_EQ(body_of(server.post("/api/llm/enable", {{"backend", "pytorch"}, {"enabled", 0}})),
            (json{{"enabled", {"cloud", "llamacpp"}}}));
  const json status = body_of(server.get("/api/llm/status?light=1"));
  EXPECT_EQ(status["cloud"]["enabled"], true);
  EXPECT_EQ(status["pytorch"]["enabled"], false);
  // The role label is Chinese although this request uses the default "en". It names the build role
  // that cloud was given above.
  EXPECT_EQ(status["cloud"]["role"], "建立知識庫");
}

}  // namespace
}  // namespace kb::test
