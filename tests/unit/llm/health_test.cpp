// The health check, the chat-backend choice and the model label, against fake-llm
// instances standing in for the local servers.
#include <gtest/gtest.h>

#include <memory>

#include "fake_llm_process.h"
#include "llm/backend_manager.h"
#include "llm/health.h"
#include "llm_test_env.h"

using namespace kb;
using namespace kb::llm;
using kb::test::FakeLlm;
using kb::test::LlmEnv;

namespace {

// With no rules, the fake answers only its health path with the given status; other paths get its
// "no rule" error.
json health_script(int status) { return {{"health", status}, {"rules", json::array()}}; }

// The port was free when asked for and nothing is started on it, so a connection there should be
// refused.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(kb::test::free_port()); }

}  // namespace

TEST(Healthcheck, GivenUrl) {
  LlmEnv env;
  FakeLlm fake(health_script(200));
  EXPECT_TRUE(healthcheck(fake.url("/health")));
  // The same address goes from 200 to 503 and back, so an answer remembered from an earlier check
  // would fail here.
  fake.set_health(503);
  EXPECT_FALSE(healthcheck(fake.url("/health")));
  fake.set_health(200);
  EXPECT_TRUE(healthcheck(fake.url("/health")));
  EXPECT_FALSE(healthcheck(fake.url("/no-such-path")));  // the fake answers 500 "no rule"
  // A refused connection, an empty address and a malformed one all give false; none of them may
  // throw.
  EXPECT_FALSE(healthcheck(dead_url() + "/health"));
  EXPECT_FALSE(healthcheck(std::string("")));
  EXPECT_FALSE(healthcheck(std::string("not a url")));
}

TEST(Healthcheck, WithoutUrlTheBuildRoleDecides) {
  // The two servers report opposite health, so the result itself tells which one was asked. The
  // request counts confirm it.
  FakeLlm llama(health_script(200));
  FakeLlm torch(health_script(503));
  // No build backend is set, and the llama.cpp server is expected to be asked. Its address ends in
  // a slash, yet the probe must arrive at exactly "/health".
  LlmEnv env({{"KB_LLM_SERVER_URL", llama.url("/")}, {"KB_PYTORCH_LLM_URL", torch.url()}});
  EXPECT_TRUE(healthcheck());
  EXPECT_EQ(llama.requests_to("/health").size(), 1u);

  // change() keeps the settings made before it: the PyTorch address given above is still in force.
  env.change({{"KB_BUILD_BACKEND", "pytorch"}});
  EXPECT_FALSE(healthcheck());
  EXPECT_EQ(torch.requests_to("/health").size(), 1u);

  // The cloud has no health endpoint: a key decides, and nothing is sent.
  env.change({{"KB_BUILD_BACKEND", "cloud"}, {"KB_CLOUD_API_BASE_URL", llama.url("/v1")}});
  EXPECT_FALSE(healthcheck());
  env.change({{"KB_CLOUD_API_KEY", "sk-1"}});
  EXPECT_TRUE(healthcheck());
  // Each server still has only its one earlier probe. The cloud address points at the llama fake,
  // so a probe sent to the cloud would have raised that count to 2.
  EXPECT_EQ(llama.requests().size(), 1u);
  EXPECT_EQ(torch.requests().size(), 1u);
}

TEST(PickChatBackend, FallbacksInOrder) {
  FakeLlm torch(health_script(200));
  FakeLlm llama(health_script(200));
  LlmEnv env({{"KB_PYTORCH_LLM_URL", torch.url("/")},
              {"KB_LLM_SERVER_URL", llama.url()},
              {"KB_CLOUD_API_BASE_URL", "https://api.example.com/v1"},
              {"KB_CLOUD_API_MODEL", "cloud-m"}});
  // Each row gives the saved role, the health of both local servers, the cloud key and the
  // expected choice. In the second row the cloud role has no key and PyTorch answers 503, so
  // llama.cpp is chosen.
  struct Case {
    const char* role;
    int torch_status, llama_status;
    const char* key;
    const char* want_kind;  // nullptr: nothing available
  } cases[] = {
      {"pytorch", 200, 200, "", "pytorch"},
      {"cloud", 503, 200, "", "llamacpp"},      // the cloud without a key is passed over
      {"llamacpp", 200, 503, "", "pytorch"},    // another backend answers although llama.cpp holds the role
      {"cloud", 200, 200, "sk-1", "cloud"},
      {"pytorch", 503, 503, "sk-1", "cloud"},
      {"bogus", 503, 200, "", "llamacpp"},      // an unknown saved kind is simply passed over
      {"pytorch", 503, 503, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " torch " + std::to_string(c.torch_status) + " llama " +
                 std::to_string(c.llama_status) + " key '" + c.key + "'");
    // The servers and the environment outlive a row, so each row sets the role, the key and both
    // statuses afresh.
    env.change({{"KB_CHAT_BACKEND", c.role}, {"KB_CLOUD_API_KEY", c.key}});
    torch.set_health(c.torch_status);
    llama.set_health(c.llama_status);
    ChatTarget t = _pick_chat_backend();
    if (!c.want_kind) {
      EXPECT_FALSE(t.available());
      // When nothing is available, no field may be left half filled, for instance a kind without
      // an address.
      EXPECT_FALSE(t.url || t.kind || t.key || t.model);
      continue;
    }
    ASSERT_TRUE(t.available());
    EXPECT_EQ(t.kind, c.want_kind);
    // Only the cloud target carries a key and a model. A local target has just its kind and its
    // chat address, even when a cloud key is set.
    if (std::string(c.want_kind) == "cloud") {
      EXPECT_EQ(t.url, "https://api.example.com/v1/chat/completions");
      EXPECT_EQ(t.key, c.key);
      EXPECT_EQ(t.model, "cloud-m");
    } else {
      EXPECT_EQ(t.url, (std::string(c.want_kind) == "pytorch" ? torch : llama).chat_url());
      EXPECT_FALSE(t.key);
      EXPECT_FALSE(t.model);
    }
  }
}

TEST(PickChatBackend, KindsAfterTheChosenOneAreNotProbed) {
  FakeLlm torch(health_script(200));
  FakeLlm llama(health_script(200));
  LlmEnv env({{"KB_PYTORCH_LLM_URL", torch.url()}, {"KB_LLM_SERVER_URL", llama.url()}, {"KB_CHAT_BACKEND", "llamacpp"}});
  // Both servers are healthy, so only the request counts can show that the search stopped at the
  // first kind that answered.
  EXPECT_EQ(_pick_chat_backend().kind, "llamacpp");
  EXPECT_EQ(llama.requests_to("/health").size(), 1u);
  EXPECT_TRUE(torch.requests().empty());
}

namespace {

// Answers with fixed values and starts no backend. An empty first value plays a manager with no
// model running, an empty second one a manager with none saved.
class StubManager : public BackendManager {
 public:
  StubManager(std::optional<std::string> running, std::optional<std::string> saved)
      : running_(std::move(running)), saved_(std::move(saved)) {}
  std::optional<std::string> running_model() const override { return running_; }
  std::optional<std::string> saved_model() const override { return saved_; }

 private:
  std::optional<std::string> running_, saved_;
};

// Only running_model() throws. If the label fell back to the saved model after the exception,
// "never" would show up in the result.
class ThrowingManager : public BackendManager {
 public:
  std::optional<std::string> running_model() const override { throw std::runtime_error("busy"); }
  std::optional<std::string> saved_model() const override { return "never"; }
};

}  // namespace

TEST(ChatModelLabel, FromTheManagersOrTheCloudName) {
  // The managers are registered for the whole process, and nullptr removes one. Clearing both here
  // and again at the end keeps the stubs from leaking into other tests.
  register_backend_manager("pytorch", nullptr);
  register_backend_manager("llamacpp", nullptr);
  EXPECT_EQ(_chat_model_label("cloud", "gpt-x"), "gpt-x");
  EXPECT_EQ(_chat_model_label("cloud"), "");
  EXPECT_EQ(_chat_model_label("pytorch"), "");  // no manager registered yet
  EXPECT_EQ(_chat_model_label("llamacpp"), "");

  // The PyTorch stub has both names, and the running one must win. The llama.cpp stub has only a
  // saved name, which is then used.
  register_backend_manager("pytorch", std::make_shared<StubManager>("Qwen-7B", "saved-torch"));
  register_backend_manager("llamacpp", std::make_shared<StubManager>(std::nullopt, "model.gguf"));
  EXPECT_EQ(_chat_model_label("pytorch"), "Qwen-7B");
  EXPECT_EQ(_chat_model_label("llamacpp"), "model.gguf");
  // A kind that is neither cloud nor llama.cpp gets the PyTorch manager's label, and the model
  // name passed in is ignored.
  EXPECT_EQ(_chat_model_label("anything-else", "ignored"), "Qwen-7B");

  register_backend_manager("llamacpp", std::make_shared<StubManager>(std::nullopt, std::nullopt));
  EXPECT_EQ(_chat_model_label("llamacpp"), "");
  // A manager's exception must end as an empty label and not reach the caller.
  register_backend_manager("llamacpp", std::make_shared<ThrowingManager>());
  EXPECT_EQ(_chat_model_label("llamacpp"), "");
  register_backend_manager("pytorch", nullptr);
  register_backend_manager("llamacpp", nullptr);
}

TEST(ModelDisplayName, APathIsShownByItsFileNameOtherNamesAsTheyAre) {
  // A leading slash, "./", "../", "~/" or drive letter marks a path, and so does a .gguf ending
  // after a folder, in either case. A slash alone does not, or "Qwen/Qwen2.5-7B-Instruct" would
  // lose its owner. A closing slash is ignored, except that "/" has no name to show and stays as
  // it is.
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/models/gguf/tiny-chatml.gguf", "tiny-chatml.gguf"},  // llama-server's -m as typed
      {"models/Qwen2.5-7B-Q4_K_M.GGUF", "Qwen2.5-7B-Q4_K_M.GGUF"},
      {"./tiny.gguf", "tiny.gguf"},
      {"../m/x", "x"},
      {"~/llm/model-dir/", "model-dir"},
      {"C:\\Models\\gguf\\qwen.gguf", "qwen.gguf"},
      {"D:/models/qwen", "qwen"},
      {"/opt/pytorch/Qwen-7B", "Qwen-7B"},
      // Names that are not paths: a hub's owner/model, cloud models, a bare file name.
      {"Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct"},
      {"meta-llama/llama-3.1-8b-instruct:free", "meta-llama/llama-3.1-8b-instruct:free"},
      {"gpt-4o-mini", "gpt-4o-mini"},
      {"tiny-chatml.gguf", "tiny-chatml.gguf"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(model_display_name(name), shown) << name;

  // The label must go through the same shortening, so a manager that reports a full path shows
  // only the file name.
  register_backend_manager("llamacpp", std::make_shared<StubManager>("/abs/gguf/run.gguf", std::nullopt));
  EXPECT_EQ(_chat_model_label("llamacpp"), "run.gguf");
  register_backend_manager("llamacpp", nullptr);
}
