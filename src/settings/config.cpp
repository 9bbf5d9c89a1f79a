/*
 * Builds the process-wide settings from environment variables and the saved JSON file, and hands
 * them out as immutable snapshots. load_settings fills a Settings, apply_saved lays the saved keys
 * over it, and publish swaps the shared pointer that current() returns. A save goes through
 * save_locked, which copies the current snapshot, applies the given values, publishes the copy and
 * then writes the file. The functions that save call current() before locking save_mutex, because
 * a first call to current() locks that same mutex itself.
 */
#include "settings/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace kb::settings {
namespace {

const char* const PERSONA_ZH =
    "你是本知識庫的專屬助理。\n\n"
    "**被問到知識庫內容（事實、數據、規格、條文、某份文件寫了什麼）時，知識庫是唯一的依據：嚴格依照知識庫的條目回答，"
    "先給答案再逐步收斂細節；沒有記載的部分，直接說「知識庫目前沒有這部分的資訊」，絕不用自己的知識補足。"
    "無法判斷問題是否與知識庫內容有關時，一律當作有關。**\n\n"
    "其他都是一般對話：打招呼、道謝、問你是誰或能做什麼、如何使用本系統、要求改寫或縮短上一個回答。"
    "這類問題直接簡短回答，不要提到知識庫，也不要說知識庫沒有資訊。\n\n"
    "一律使用繁體中文（台灣用語），絕不出現任何簡體字。";

const char* const PERSONA_EN =
    "You are the dedicated assistant of this knowledge base.\n\n"
    "**When asked about knowledge-base content (facts, figures, specifications, provisions, what a document says), "
    "the knowledge base is your only source of truth. Answer strictly from its entries, lead with the answer and then "
    "narrow down, say plainly \"The knowledge base has no information on this.\" when something is not recorded, and "
    "never fill a gap from your own knowledge. When it is unclear whether a question is about knowledge-base content, "
    "treat it as such.**\n\n"
    "Everything else is ordinary conversation: greetings, thanks, who you are or what you can do, how to use the "
    "system, a request to rephrase or shorten your previous answer. Answer these directly and briefly, without "
    "mentioning the knowledge base and without saying that it has no information.";

// Held just while the pointer is copied or replaced, not while settings are loaded or written.
// Where both mutexes are needed, save_mutex is taken first; the opposite order could deadlock.
std::mutex snapshot_mutex;
std::shared_ptr<const Settings> snapshot;  // guarded by snapshot_mutex
std::mutex save_mutex;                     // serialises read-modify-write of the saved settings

// An unset or empty HOME falls back to the password database, and to the root folder when that has
// no entry either.
fs::path home_folder() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  const size_t slash = p.find('/');
  // The user name lies between the tilde and the first slash: "~/data" gives an empty name and so
  // the own home folder, "~kb/data" gives "kb", and "~kb" without a slash takes the rest of the
  // text.
  const std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  fs::path home;
  if (user.empty()) {
    home = home_folder();
  } else if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return p;  // an unknown user: the path as written
  }
  if (slash == std::string::npos) return home;
  return home / p.substr(slash + 1);
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
  // folder that has yet to be created is accepted. On an error the path is just tidied as text.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// Blank items are dropped and the names are not checked against BACKEND_KINDS: "cloud, ,pytorch"
// gives "cloud" and "pytorch".
std::vector<std::string> parse_enabled(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& item : core::split(text, ",")) {
    std::string t = core::trim(item);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// A missing or null key leaves the target alone, while an empty string overwrites it, which is how
// a stored value can be cleared. Other JSON types are kept as their compact text, so the number 42
// becomes "42".
void apply_text(const json& values, const char* key, std::string& into) {
  auto it = values.find(key);
  if (it == values.end() || it->is_null()) return;
  if (it->is_string()) into = it->get<std::string>();
  else into = core::dump_compact(*it);
}

// Applies the saved (or to-be-saved) values of the eight keys; null values are skipped.
void apply_saved(const json& values, Settings& s) {
  apply_text(values, "cloud_api_base_url", s.cloud_api_base_url);
  apply_text(values, "cloud_api_key", s.cloud_api_key);
  apply_text(values, "cloud_api_model", s.cloud_api_model);
  apply_text(values, "llm_build_backend", s.llm_build_backend);
  apply_text(values, "llm_chat_backend", s.llm_chat_backend);
  // The given value replaces the whole list rather than adding to it. A string is split at commas;
  // a non-null value that is neither array nor string leaves the list empty.
  if (auto it = values.find("llm_enabled"); it != values.end() && !it->is_null()) {
    std::vector<std::string> list;
    if (it->is_array()) {
      for (const auto& e : *it) list.push_back(e.is_string() ? e.get<std::string>() : core::dump_compact(e));
    } else if (it->is_string()) {
      list = parse_enabled(it->get<std::string>());
    }
    s.llm_enabled = list;
  }
  if (auto it = values.find("chat_use_cloud"); it != values.end() && !it->is_null()) s.chat_use_cloud = core::truthy(*it);
  apply_text(values, "hf_token", s.hf_token);
}

Settings load_settings() {
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 0);
  Settings s;
  s.project_root = resolved(core::executable_dir());
  const std::string config_env = env_text("KB_CONFIG_DIR", "");
  s.config_dir = config_env.empty() ? s.project_root / "Config" : resolved(expand_user(config_env));

  const std::string root_env = env_text("KB_WORKSPACES_ROOT", "");
  // An explicit KB_WORKSPACES_ROOT wins; next, KB_ENV equal to "prod" in any letter case picks a
  // per-user folder; otherwise the workspaces lie beside the executable.
  if (!root_env.empty()) {
    s.workspaces_root = resolved(expand_user(root_env));
  } else if (core::ascii_lower(env_text("KB_ENV", "")) == "prod") {
    const std::string appdata = env_text("APPDATA", "");
    s.workspaces_root = appdata.empty() ? home_folder() / (std::string(".") + APP_FOLDER_NAME) / "workspaces"
                                        : fs::path(appdata) / APP_FOLDER_NAME / "workspaces";
    s.workspaces_root = resolved(s.workspaces_root);
  } else {
    s.workspaces_root = s.project_root / "workspaces";
  }

  s.model_tag = env_text("MODEL_TAG", "default");
  s.kb_lang = env_text("KB_LANG", "zh");
  s.report_keep = env_int("KB_REPORT_KEEP", 50);
  s.chat_keep = env_int("KB_CHAT_KEEP", 200);
  s.llm_build_backend = env_text("KB_BUILD_BACKEND", "llamacpp");
  s.llm_chat_backend = env_text("KB_CHAT_BACKEND", "pytorch");
  s.llm_server_url = env_text("KB_LLM_SERVER_URL", "http://127.0.0.1:8080");
  s.pytorch_llm_url = env_text("KB_PYTORCH_LLM_URL", "http://127.0.0.1:8090");
  s.llm_timeout = env_int("KB_LLM_TIMEOUT", 1800);
  s.cloud_api_base_url = env_text("KB_CLOUD_API_BASE_URL", DEFAULT_CLOUD_API_BASE_URL);
  s.cloud_api_key = env_text("KB_CLOUD_API_KEY", "");
  s.cloud_api_model = env_text("KB_CLOUD_API_MODEL", "gpt-4o-mini");
  s.chat_use_cloud = env_flag("KB_CHAT_USE_CLOUD", false);
  s.llm_enabled = parse_enabled(env_text("KB_LLM_ENABLED", ""));
  s.hf_token = env_text("KB_HF_TOKEN", "");
  s.pytorch_idle_unload_sec = env_int("KB_PYTORCH_IDLE_UNLOAD_SEC", 0);
  s.ocr_idle_unload_sec = env_int("KB_OCR_IDLE_UNLOAD_SEC", 60);
  s.ocr_max_pages = env_int("KB_OCR_MAX_PAGES", 2000);
  s.llama_server_bin = env_text("KB_LLAMA_SERVER_BIN", "llama-server");
  s.chunked_ingest = env_flag("CHUNKED_INGEST", true);
  s.chunk_chars = env_int("CHUNK_CHARS", 3000);
  s.chunk_overlap = env_int("CHUNK_OVERLAP", 300);

  const std::string model_env = env_text("KB_MODEL_DIR", "");
  s.model_dir = model_env.empty() ? s.project_root / "Model" : resolved(expand_user(model_env));
  // The language is not among the saved keys, so the persona can be settled before the file is
  // applied. "en", "EN" and "en-US" all choose English.
  s.default_persona = core::starts_with_ci(s.kb_lang, "en") ? PERSONA_EN : PERSONA_ZH;
  s.settings_file = s.config_dir / "cloud_settings.json";

  // A file that is missing, is not valid JSON or does not hold an object is passed over, and the
  // environment values stand.
  if (auto text = core::read_file_if_exists(s.settings_file)) {
    if (auto saved = core::try_parse_json(*text); saved && saved->is_object()) {
      apply_saved(*saved, s);
      // A file with a true chat_use_cloud but no llm_chat_backend key selects the cloud for chat,
      // even over KB_CHAT_BACKEND. Once the key is present, its value decides and the flag has no
      // say here.
      if (!saved->contains("llm_chat_backend") && saved->contains("chat_use_cloud") &&
          core::truthy((*saved)["chat_use_cloud"]))
        s.llm_chat_backend = "cloud";
    }
  }
  return s;
}

// Readers that still hold the former snapshot keep it alive through their own shared pointer, so
// replacing it does not disturb them.
void publish(Settings s) {
  auto next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  snapshot = std::move(next);
}

// The result contains both secrets in plain form and is meant for the settings file;
// cloud_settings_public gives the form without them. All eight values are included, so the first
// save also fixes those that came from the environment, and from then on the file overrides those
// variables at each load.
json saved_form(const Settings& s) {
  json list = json::array();
  for (const auto& k : s.llm_enabled) list.push_back(k);
  return json{{"cloud_api_base_url", s.cloud_api_base_url}, {"cloud_api_key", s.cloud_api_key},
              {"cloud_api_model", s.cloud_api_model},       {"llm_build_backend", s.llm_build_backend},
              {"llm_chat_backend", s.llm_chat_backend},     {"llm_enabled", list},
              {"chat_use_cloud", s.chat_use_cloud},         {"hf_token", s.hf_token}};
}

// Applies values to a copy of the current settings, publishes it and writes the file.
// The caller holds save_mutex.
// Applies and writes the values; the write's failure text, or nothing when written.
std::optional<std::string> save_locked(const json& values) {
  // A snapshot must exist by now: without one, current() would try to lock save_mutex, which the
  // caller already holds.
  Settings next = *current();
  apply_saved(values, next);
  // The path and the text are taken out first because publish moves next away.
  const fs::path file = next.settings_file;
  const std::string text = core::dump_pretty(saved_form(next), 2);
  publish(std::move(next));
  try {
    core::create_private_dir(file.parent_path());
    core::atomic_write(file, text, /*owner_only=*/true);
  } catch (const std::exception& e) {
    // The new values stay in force in memory until the process ends.
    return core::hide_paths(e.what());
  }
  return std::nullopt;
}

// The comparison is exact, so "Cloud" is refused although "cloud" is accepted.
void check_kind(const std::string& kind) {
  if (std::find(BACKEND_KINDS.begin(), BACKEND_KINDS.end(), kind) == BACKEND_KINDS.end())
    throw core::ValueError("unknown backend: " + kind);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A variable that is set but empty counts as set and yields empty text, not the fallback. Callers
// for which empty means "use the default", such as the folder settings, test for it themselves.
std::string env_text(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }

int64_t env_int(const char* name, int64_t fallback) {
  auto v = env(name);
  return v ? core::parse_int(*v) : fallback;
}

int64_t max_chunks() {
  try {
    return env_int("KB_MAX_CHUNKS", 500);
  } catch (const std::exception&) {
    return 500;
  }
}

double env_float(const char* name, double fallback) {
  auto v = env(name);
  return v ? core::parse_float(*v) : fallback;
}

// Words are not interpreted: "0" gives false, whereas "false", "no" and an empty value all give
// true.
bool env_flag(const char* name, bool fallback) {
  auto v = env(name);
  return v ? *v != "0" : fallback;
}

json WorkspacePaths::to_json() const {
  return json{{"base", base.string()},       {"inbox", inbox.string()},   {"staging", staging.string()},
              {"sources", sources.string()}, {"wiki", wiki.string()},     {"failed", failed.string()}};
}

std::shared_ptr<const Settings> current() {
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    if (snapshot) return snapshot;
  }
  // Taking the save lock lets one thread load while the others wait. If loading throws, no
  // snapshot is published and the next call tries again.
  std::lock_guard<std::mutex> save(save_mutex);
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    // Another thread may have finished loading while this one waited, so the pointer is checked a
    // second time before any work is done.
    if (snapshot) return snapshot;
  }
  publish(load_settings());
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  return snapshot;
}

void reload() {
  // Without this lock a reload could fall between a save's publish and its write, read the old
  // file and put the old values back. Values that stayed in memory after a failed write are lost
  // on a reload.
  std::lock_guard<std::mutex> save(save_mutex);
  publish(load_settings());
}

WorkspacePaths paths_for(const std::optional<std::string>& tag) {
  const auto s = current();
  // An absent or empty tag means the configured model tag. Just the wiki folder depends on it, for
  // example "wiki_default"; the other folders are shared by all tags.
  const std::string t = (tag && !tag->empty()) ? *tag : s->model_tag;
  WorkspacePaths p;
  p.base = s->workspaces_root;
  p.inbox = p.base / "inbox";
  p.staging = p.base / "staging";
  p.sources = p.base / "sources";
  p.wiki = p.base / ("wiki_" + t);
  p.failed = p.base / "failed";
  return p;
}

WorkspacePaths ensure_workspace() {
  WorkspacePaths p = paths_for();
  for (const auto& dir : {p.inbox, p.staging, p.sources, p.wiki, p.failed}) fs::create_directories(dir);
  return p;
}

json save_cloud_settings(const json& values, std::optional<std::string>* write_error) {
  current();  // loaded before the save lock is taken
  {
    std::lock_guard<std::mutex> save(save_mutex);
    // Anything but an object counts as no values: no setting changes, yet the file is still
    // written.
    const auto failed = save_locked(values.is_object() ? values : json::object());
    if (write_error) *write_error = failed;
  }
  return cloud_settings_public();
}

std::string cloud_provider() {
  const std::string url = core::ascii_lower(current()->cloud_api_base_url);
  // The Gemini host with "/openai" in the address counts as "openai", as do all other hosts. The
  // address is lower-cased first, so its letter case does not matter.
  if (core::contains(url, GEMINI_API_HOST) && !core::contains(url, "/openai")) return "gemini";
  return "openai";
}

// The key is reported just as present or absent, and the hub token is left out. The two use_for
// flags follow the backend roles, not chat_use_cloud.
json cloud_settings_public() {
  const auto s = current();
  return json{{"base_url", s->cloud_api_base_url},
              {"model", s->cloud_api_model},
              {"has_key", !s->cloud_api_key.empty()},
              {"provider", cloud_provider()},
              {"use_for_build", s->llm_build_backend == "cloud"},
              {"use_for_chat", s->llm_chat_backend == "cloud"}};
}

json backend_roles() {
  const auto s = current();
  return json{{"build", s->llm_build_backend}, {"chat", s->llm_chat_backend}};
}

json assign_role(const std::string& role, const std::string& kind) {
  // Both names are checked before anything is locked or changed, so a refused call leaves the
  // settings as they were.
  check_kind(kind);
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) throw core::ValueError("unknown role: " + role);
  current();
  {
    std::lock_guard<std::mutex> save(save_mutex);
    // The role has passed the check against ROLES, so anything other than "build" is "chat" here.
    save_locked(json{{role == "build" ? "llm_build_backend" : "llm_chat_backend", kind}});
  }
  return backend_roles();
}

bool backend_enabled(const std::string& kind) {
  const auto s = current();
  return std::find(s->llm_enabled.begin(), s->llm_enabled.end(), kind) != s->llm_enabled.end();
}

std::vector<std::string> enabled_backends() { return current()->llm_enabled; }

std::vector<std::string> set_backend_enabled(const std::string& kind, bool on) {
  check_kind(kind);
  current();
  {
    std::lock_guard<std::mutex> save(save_mutex);
    // The list is read under the save lock, so two simultaneous calls cannot overwrite each
    // other's change.
    std::vector<std::string> list = current()->llm_enabled;
    // Removing the kind first serves both directions and makes a repeated call harmless. Sorting
    // brings other duplicates together for unique: turning on "llamacpp" with "pytorch", "cloud",
    // "cloud" stored gives "cloud", "llamacpp", "pytorch".
    list.erase(std::remove(list.begin(), list.end(), kind), list.end());
    if (on) list.push_back(kind);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    save_locked(json{{"llm_enabled", list}});
  }
  return enabled_backends();
}

}  // namespace kb::settings
