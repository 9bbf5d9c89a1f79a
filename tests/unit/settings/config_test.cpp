/*
 * Checks how the settings are built from environment variables and the saved cloud settings file,
 * and how the calls that change them write that file back. The loaded settings are shared by the
 * whole process, so a settings test first builds a Fixture, then sets its own variables, calls
 * reload() and reads the result through current() or the helper functions. Variables must be set
 * before reload() to count. The version test at the end needs none of this.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/json.h"
#include "settings/config.h"
#include "settings/version.h"
#include "support.h"

using namespace kb;
using namespace kb::settings;
using kb::test::EnvGuard;
using kb::test::TempDir;

namespace {
// A clean environment for the settings: a private configuration folder and workspace.
struct Fixture {
  // Must stay the first member: the guards below build their values from it, and members are
  // initialised in order of declaration. They are destroyed in reverse, so the folder outlives the
  // guards.
  TempDir dir;
  EnvGuard config{"KB_CONFIG_DIR", (dir / "Config").string()};
  EnvGuard root{"KB_WORKSPACES_ROOT", (dir / "ws").string()};
  EnvGuard key{"KB_CLOUD_API_KEY", std::nullopt};
  EnvGuard enabled{"KB_LLM_ENABLED", std::nullopt};
  EnvGuard chat{"KB_CHAT_BACKEND", std::nullopt};
  EnvGuard lang{"KB_LANG", std::nullopt};
  // Writes to the folder that KB_CONFIG_DIR names. Call it before reload(), which is what reads
  // the file.
  void save_file(const std::string& text) { kb::test::write_file(dir / "Config/cloud_settings.json", text); }
};
}  // namespace

TEST(Settings, DefaultsAndIntegerSettings) {
  Fixture f;
  EnvGuard t("KB_LLM_TIMEOUT", "77");
  reload();
  auto s = current();
  EXPECT_EQ(s->llm_timeout, 77);
  EXPECT_EQ(s->model_tag, "default");
  EXPECT_EQ(s->llm_build_backend, "llamacpp");
  EXPECT_EQ(s->llm_chat_backend, "pytorch");
  EXPECT_EQ(s->chunk_chars, 3000);
  EXPECT_EQ(s->config_dir, f.dir / "Config");
  EXPECT_EQ(s->settings_file, f.dir / "Config/cloud_settings.json");
  EXPECT_TRUE(s->chunked_ingest);
  // Loading is also expected to leave this variable in the process environment, where the OpenMP
  // runtime looks for it. EXPECT_STREQ accepts a null pointer, so an unset variable fails the test
  // instead of crashing it.
  EXPECT_STREQ(getenv("KMP_DUPLICATE_LIB_OK"), "TRUE");
}

TEST(Settings, NonIntegerIntegerSettingFailsTheLoadAndKeepsThePreviousValues) {
  Fixture f;
  // A good load has to come first, so that there are values to keep. "3k" is then refused as a
  // whole, not read as 3.
  reload();
  EnvGuard t("CHUNK_CHARS", "3k");
  EXPECT_THROW(reload(), core::ValueError);
  EXPECT_EQ(current()->chunk_chars, 3000);
}

// An explicit root wins even in production, and its "~" becomes HOME. Without one, production uses
// a folder under APPDATA, or a dot folder under HOME when APPDATA is absent, and development uses
// the project folder. KB_ENV is compared without case.
TEST(Settings, WorkspaceRootRules) {
  Fixture f;
  {
    EnvGuard none("KB_WORKSPACES_ROOT", std::nullopt);
    EnvGuard prod("KB_ENV", "PROD");
    EnvGuard appdata("APPDATA", std::nullopt);
    EnvGuard home("HOME", f.dir.path().string());
    reload();
    EXPECT_EQ(current()->workspaces_root, f.dir / ".Quorbel/workspaces");
  }
  {
    EnvGuard none("KB_WORKSPACES_ROOT", std::nullopt);
    EnvGuard prod("KB_ENV", "prod");
    EnvGuard appdata("APPDATA", (f.dir / "AppData").string());
    reload();
    EXPECT_EQ(current()->workspaces_root, f.dir / "AppData/Quorbel/workspaces");
  }
  {
    EnvGuard home("HOME", f.dir.path().string());
    EnvGuard tilde("KB_WORKSPACES_ROOT", "~/kb/ws");
    EnvGuard prod("KB_ENV", "prod");
    reload();
    EXPECT_EQ(current()->workspaces_root, f.dir / "kb/ws");
  }
  {
    // An empty value counts as no value; otherwise the root would be an empty path.
    EnvGuard none("KB_WORKSPACES_ROOT", "");
    EnvGuard dev("KB_ENV", "dev");
    reload();
    EXPECT_EQ(current()->workspaces_root, current()->project_root / "workspaces");
  }
}

TEST(Settings, EnabledListIsTrimmedWithoutEmptyItems) {
  Fixture f;
  // Splitting at the commas gives four items, " pytorch ", " ", "cloud" and "". Two are empty
  // after trimming and are dropped.
  EnvGuard e("KB_LLM_ENABLED", " pytorch , ,cloud,");
  reload();
  EXPECT_EQ(enabled_backends(), (std::vector<std::string>{"pytorch", "cloud"}));
  EXPECT_TRUE(backend_enabled("cloud"));
  EXPECT_FALSE(backend_enabled("llamacpp"));
}

// In the saved file null means "not set" and leaves the environment's key in force, while an empty
// string replaces it. The older-style flag chat_use_cloud selects the cloud only when the file
// names no llm_chat_backend. A file that is not valid JSON is passed over without an error.
TEST(Settings, SavedFileOverlay) {
  struct Case {
    const char* file;
    const char* env_key;
    std::string want_key;
    std::string want_chat;
  } cases[] = {
      {R"({"cloud_api_key": null})", "envkey", "envkey", "pytorch"},
      {R"({"cloud_api_key": ""})", "envkey", "", "pytorch"},
      {R"({"chat_use_cloud": true})", "", "", "cloud"},
      {R"({"chat_use_cloud": true, "llm_chat_backend": "pytorch"})", "", "", "pytorch"},
      {R"({"chat_use_cloud": false})", "", "", "pytorch"},
      {R"({not json)", "envkey", "envkey", "pytorch"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Declared after the Fixture, which clears the same variable; the other way round the case's
    // key would be lost.
    EnvGuard k("KB_CLOUD_API_KEY", std::string(c.env_key));
    f.save_file(c.file);
    reload();
    EXPECT_EQ(current()->cloud_api_key, c.want_key) << c.file;
    EXPECT_EQ(current()->llm_chat_backend, c.want_chat) << c.file;
  }
}

TEST(Settings, SaveWritesAllEightKeysOwnerOnlyAndKeepsSecretsPrivate) {
  Fixture f;
  reload();
  // The returned object is the public view: it tells through has_key that a key exists but never
  // contains the key.
  json pub = save_cloud_settings({{"cloud_api_key", "sk-123"}, {"cloud_api_model", nullptr}, {"hf_token", "hf-9"}});
  EXPECT_TRUE(pub["has_key"].get<bool>());
  EXPECT_EQ(pub.dump().find("sk-123"), std::string::npos);
  EXPECT_FALSE(pub.contains("llm_enabled"));
  std::vector<std::string> keys;
  for (auto it = pub.begin(); it != pub.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also relies on json keeping its keys in order
  // of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "model", "has_key", "provider", "use_for_build", "use_for_chat"}));

  const auto path = f.dir / "Config/cloud_settings.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. What remains must be read and write for the
  // owner alone, as the file holds the key and token in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json saved = core::parse_json(kb::test::read_file(path));
  std::vector<std::string> saved_keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) saved_keys.push_back(it.key());
  EXPECT_EQ(saved_keys, (std::vector<std::string>{"cloud_api_base_url", "cloud_api_key", "cloud_api_model",
                                                  "llm_build_backend", "llm_chat_backend", "llm_enabled",
                                                  "chat_use_cloud", "hf_token"}));
  // The null passed for the model was replaced by the default before saving.
  EXPECT_EQ(saved["cloud_api_model"], "gpt-4o-mini");
  EXPECT_EQ(saved["hf_token"], "hf-9");
  // A reload reads the saved values back.
  reload();
  // The Fixture cleared KB_CLOUD_API_KEY, so the key can only come from the file.
  EXPECT_EQ(current()->cloud_api_key, "sk-123");
}

TEST(Settings, RoleAndEnabledOperations) {
  Fixture f;
  reload();
  try {
    // Both arguments are wrong here, and the message shows that the backend is checked before the
    // role.
    assign_role("review", "gpu");
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown backend: gpu");
  }
  try {
    assign_role("review", "cloud");
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown role: review");
  }
  // The refused calls must not have written anything.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "Config/cloud_settings.json"));
  EXPECT_THROW(set_backend_enabled("gpu", true), core::ValueError);

  json roles = assign_role("chat", "cloud");
  EXPECT_EQ(roles, (json{{"build", "llamacpp"}, {"chat", "cloud"}}));
  EXPECT_TRUE(cloud_settings_public()["use_for_chat"].get<bool>());
  set_backend_enabled("pytorch", true);
  set_backend_enabled("cloud", true);
  // Enabling a backend twice keeps one entry. The list does not follow the order of the calls:
  // pytorch was enabled first but comes second.
  auto list = set_backend_enabled("cloud", true);
  EXPECT_EQ(list, (std::vector<std::string>{"cloud", "pytorch"}));
  set_backend_enabled("llamacpp", true);
  EXPECT_EQ(set_backend_enabled("pytorch", false), (std::vector<std::string>{"cloud", "llamacpp"}));
}

// The host is matched without case, but the path matters too: the same host with an "openai" path
// speaks the OpenAI protocol and counts as that provider.
TEST(Settings, CloudProviderFromUrl) {
  Fixture f;
  struct Case {
    const char* url;
    const char* provider;
  } cases[] = {
      {"https://api.openai.com/v1", "openai"},
      {"https://GenerativeLanguage.googleapis.com/v1beta", "gemini"},
      {"https://generativelanguage.googleapis.com/v1beta/openai/", "openai"},
  };
  for (const auto& c : cases) {
    EnvGuard u("KB_CLOUD_API_BASE_URL", std::string(c.url));
    reload();
    EXPECT_EQ(cloud_provider(), c.provider) << c.url;
  }
}

TEST(Settings, PathsForAndEnsureWorkspace) {
  Fixture f;
  EnvGuard tag("MODEL_TAG", "qwen");
  reload();
  EXPECT_EQ(paths_for().wiki, f.dir / "ws/wiki_qwen");
  // An empty tag falls back to MODEL_TAG, just like no argument.
  EXPECT_EQ(paths_for(std::string("")).wiki, f.dir / "ws/wiki_qwen");
  EXPECT_EQ(paths_for(std::string("other")).wiki, f.dir / "ws/wiki_other");
  auto p = ensure_workspace();
  for (const auto& d : {p.inbox, p.staging, p.sources, p.wiki, p.failed}) EXPECT_TRUE(std::filesystem::is_directory(d));
  // A second call finds the folders already there and must accept them.
  EXPECT_NO_THROW(ensure_workspace());
  json j = p.to_json();
  EXPECT_EQ(j.size(), 6u);
}

TEST(Settings, PersonaFollowsKnowledgeBaseLanguage) {
  Fixture f;
  {
    // Neither case nor the region part matters: "EN-us" selects the English text.
    EnvGuard l("KB_LANG", "EN-us");
    reload();
    EXPECT_NE(current()->default_persona.find("The knowledge base has no information on this."), std::string::npos);
  }
  {
    EnvGuard l("KB_LANG", "zh-TW");
    reload();
    EXPECT_NE(current()->default_persona.find("知識庫目前沒有這部分的資訊"), std::string::npos);
  }
}

TEST(Version, TupleAndLabel) {
  EXPECT_EQ(version_tuple(), (std::array<int, 4>{1, 2, 3, 0}));
  // A part keeps only its digits: "x" has none and gives 0, and "10rc1" gives 101, not 10. Absent
  // parts are filled with 0 up to four.
  EXPECT_EQ(version_tuple("2.x.10rc1"), (std::array<int, 4>{2, 0, 101, 0}));
  EXPECT_EQ(version_tuple("7"), (std::array<int, 4>{7, 0, 0, 0}));
  EXPECT_EQ(build_label(), "Veltrano 1.2.3");
}
