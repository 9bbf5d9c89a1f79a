/*
 * Checks how a configured base URL is turned into a chat endpoint, a provider name and a build or
 * chat target, and how a request body is adjusted for the provider it goes to. URL helpers are
 * tested on plain strings, while tests that depend on settings create an LlmEnv and alter it with
 * change() before asking again. Changes add up: a setting given to the constructor still counts
 * after later changes to other names. Expectations compare returned values and edited JSON, not
 * replies from a server.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "llm/endpoints.h"
#include "llm_test_env.h"
#include "settings/config.h"

using namespace kb;
using namespace kb::llm;
using kb::test::LlmEnv;

TEST(Endpoints, ChatCompletionsUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.openai.com/v1/", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions"},
      {"  http://h/v1///  ", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
      {"http://h/v1/completions", "http://h/v1/completions"},
      {"http://h", "http://h/chat/completions"},  // no version segment is ever added
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(chat_completions_url(base), want) << base;
}

TEST(Endpoints, ProviderOfUrl) {
  const std::string host = settings::GEMINI_API_HOST;
  EXPECT_EQ(_provider_for("https://" + host + "/v1beta"), "gemini");
  // The host and path are matched without regard to case.
  EXPECT_EQ(_provider_for("HTTPS://" + core::upper(host) + "/V1BETA"), "gemini");
  // The same host speaks the OpenAI format under /openai, so the path decides as well as the host.
  EXPECT_EQ(_provider_for("https://" + host + "/v1beta/openai/"), "openai");
  EXPECT_EQ(_provider_for("https://api.openai.com/v1"), "openai");
  EXPECT_EQ(_provider_for(""), "openai");
}

TEST(Endpoints, ProviderAgreesWithTheSettingsRule) {
  LlmEnv env;
  const std::string host = settings::GEMINI_API_HOST;
  // The plain literals are wrapped in std::string because the braced list must have one element
  // type.
  for (const std::string& url : {"https://" + host + "/v1beta", "https://" + host + "/v1beta/openai",
                                std::string("https://api.openai.com/v1"), std::string("http://127.0.0.1:8080")}) {
    env.change({{"KB_CLOUD_API_BASE_URL", url}});
    EXPECT_EQ(settings::cloud_provider(), _provider_for(url)) << url;
  }
}

TEST(Endpoints, BuildTargetByRole) {
  // The two local bases end in one and two slashes on purpose. They carry no version and are
  // expected to gain /v1, whereas the cloud base brings its own.
  LlmEnv env({{"KB_LLM_SERVER_URL", "http://127.0.0.1:9001/"},
              {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:9002//"},
              {"KB_CLOUD_API_BASE_URL", "https://api.example.com/v1/"},
              {"KB_CLOUD_API_MODEL", "m-1"}});
  LlmTarget t = _resolve_build_target();  // default role: llamacpp
  EXPECT_EQ(t.url, "http://127.0.0.1:9001/v1/chat/completions");
  EXPECT_FALSE(t.key);
  EXPECT_FALSE(t.model);

  env.change({{"KB_BUILD_BACKEND", "pytorch"}});
  t = _resolve_build_target();
  EXPECT_EQ(t.url, "http://127.0.0.1:9002/v1/chat/completions");
  EXPECT_FALSE(t.key);

  // An unknown role falls back to the llamacpp address instead of failing.
  env.change({{"KB_BUILD_BACKEND", "something-else"}});
  EXPECT_EQ(_resolve_build_target().url, "http://127.0.0.1:9001/v1/chat/completions");

  // The cloud without a key still builds (with no key); the chat never uses it keyless.
  env.change({{"KB_BUILD_BACKEND", "cloud"}});
  t = _resolve_build_target();
  EXPECT_EQ(t.url, "https://api.example.com/v1/chat/completions");
  EXPECT_FALSE(t.key);
  EXPECT_EQ(t.model, "m-1");
  EXPECT_FALSE(_cloud_chat_target());

  env.change({{"KB_CLOUD_API_KEY", "sk-test"}});
  t = _resolve_build_target();
  EXPECT_EQ(t.key, "sk-test");
  auto chat = _cloud_chat_target();
  // ASSERT stops the test here, since the lines below dereference the target.
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->url, "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(chat->key, "sk-test");
  EXPECT_EQ(chat->model, "m-1");

  // A native Gemini base is kept as the API root.
  const std::string root = std::string("https://") + settings::GEMINI_API_HOST + "/v1beta";
  // Only the trailing slash is dropped; no chat path is appended to this kind of base.
  env.change({{"KB_CLOUD_API_BASE_URL", root + "/"}});
  EXPECT_EQ(_resolve_build_target().url, root);
  EXPECT_EQ(_cloud_chat_target()->url, root);
}

TEST(Endpoints, LocalServerTest) {
  for (const char* url : {"http://127.0.0.1:8080/v1", "http://LOCALHOST:1/x", "http://0.0.0.0:8/", "http://[::1]:8/"}) {
    EXPECT_TRUE(_is_local_backend(url)) << url;
  }
  for (const char* url : {"https://api.openai.com/v1", "http://127.0.0.2:8080/v1", "http://10.0.0.5/v1"}) {
    EXPECT_FALSE(_is_local_backend(url)) << url;
  }
}

TEST(Endpoints, ProviderQuirks) {
  // Every field here is touched by some provider except top_p, which must survive. The model name
  // exercises the outer spaces, two leading path segments and a method suffix, leaving
  // "gemini-2.5-flash".
  const json full = {{"model", " models/tunedModels/gemini-2.5-flash:generateContent "},
                     {"temperature", 1.5},
                     {"reasoning_effort", "low"},
                     {"stream_options", {{"include_usage", true}}},
                     {"top_k", 40},
                     {"min_p", 0.05},
                     {"top_p", 0.9}};
  const std::string gemini = std::string("https://") + settings::GEMINI_API_HOST + "/v1beta/openai/chat/completions";

  json p = full;
  _apply_provider_quirks(p, "https://API.ANTHROPIC.COM/v1/chat/completions");
  // Temperature is capped at 1.0 for this provider, so 1.5 comes down, while 0.5 further below is
  // left as it is.
  EXPECT_EQ(p["temperature"], 1.0);
  EXPECT_EQ(p["model"], full["model"]);  // Anthropic keeps the model name
  for (const char* k : {"reasoning_effort", "stream_options", "top_k", "min_p"}) EXPECT_FALSE(p.contains(k)) << k;
  EXPECT_EQ(p["top_p"], 0.9);

  // The quirks edit the body in place, so each case starts from a new copy.
  p = full;
  _apply_provider_quirks(p, gemini);
  EXPECT_EQ(p["model"], "gemini-2.5-flash");
  EXPECT_EQ(p["temperature"], 1.5);
  for (const char* k : {"reasoning_effort", "stream_options", "top_k", "min_p"}) EXPECT_FALSE(p.contains(k)) << k;

  // Nothing is left once the prefix and the part from the colon are cut; the result is an empty
  // string, not the original name.
  p = {{"model", "models/:x"}};
  _apply_provider_quirks(p, gemini);
  EXPECT_EQ(p["model"], "");

  p = {{"temperature", 0.5}};
  _apply_provider_quirks(p, "https://api.anthropic.com/v1");
  EXPECT_EQ(p["temperature"], 0.5);

  for (const char* other : {"https://api.openai.com/v1/chat/completions", "http://127.0.0.1:8080/v1/chat/completions"}) {
    p = full;
    _apply_provider_quirks(p, other);
    EXPECT_EQ(p, full) << other;
  }
}

TEST(Endpoints, RequestTimeoutComesFromTheSettingOnce) {
  LlmEnv env({{"KB_LLM_TIMEOUT", "77"}});
  // Zero clears any value kept from before, so the next read takes the setting. Without it, an
  // earlier timeout could be returned instead of 77.
  set_request_timeout(0);
  EXPECT_EQ(request_timeout(), 77);
  env.change({{"KB_LLM_TIMEOUT", "99"}});
  // The first read is kept, so a later change of the setting has no effect until the timeout is
  // set again.
  EXPECT_EQ(request_timeout(), 77);
  set_request_timeout(3.5);
  EXPECT_EQ(request_timeout(), 3.5);
}
