// The settings unit: the process-wide deployment settings and the roots of every folder.
//
// Settings come from environment variables with their defaults, then the saved backend and
// cloud settings of cloud_settings.json override them. Readers take a snapshot
// (current()), an immutable Settings that stays valid while they hold it; a save or a
// reload publishes a whole new snapshot, so a reader sees either the old or the new value
// of every setting, never a mixture. The snapshot pointer is guarded by an internal
// mutex; saves are serialised by another.
//
// cloud_settings.json holds the cloud API key and the hub token: it is written owner-only
// and atomically, and neither secret leaves the process (cloud_settings_public).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::settings {

namespace fs = std::filesystem;

inline constexpr const char* APP_FOLDER_NAME = "Quorbel";
// The host name of the Gemini API; the LLM client's provider rules share it.
inline constexpr const char* GEMINI_API_HOST = "generativelanguage.googleapis.com";
inline constexpr const char* DEFAULT_CLOUD_API_BASE_URL = "https://api.openai.com/v1";

inline const std::vector<std::string> BACKEND_KINDS = {"llamacpp", "pytorch", "cloud"};
inline const std::vector<std::string> ROLES = {"build", "chat"};

struct Settings {
  // Roots.
  fs::path project_root;
  fs::path config_dir;
  fs::path model_dir;
  fs::path workspaces_root;
  fs::path settings_file;
  // Environment settings.
  std::string model_tag = "default";
  std::string kb_lang = "zh";
  int64_t report_keep = 50;
  int64_t chat_keep = 200;
  std::string llm_build_backend = "llamacpp";
  std::string llm_chat_backend = "pytorch";
  std::string llm_server_url = "http://127.0.0.1:8080";
  std::string pytorch_llm_url = "http://127.0.0.1:8090";
  int64_t llm_timeout = 1800;
  std::string cloud_api_base_url = DEFAULT_CLOUD_API_BASE_URL;
  std::string cloud_api_key;
  std::string cloud_api_model = "gpt-4o-mini";
  bool chat_use_cloud = false;
  std::vector<std::string> llm_enabled;
  std::string hf_token;
  int64_t pytorch_idle_unload_sec = 0;
  // Seconds an unused OCR engine stays loaded (0: until the process ends).
  int64_t ocr_idle_unload_sec = 60;
  // Most pages of one document that OCR recognises (0: no limit).
  int64_t ocr_max_pages = 2000;
  std::string llama_server_bin = "llama-server";
  bool chunked_ingest = true;
  int64_t chunk_chars = 3000;
  int64_t chunk_overlap = 300;
  // The opening of the chat system prompt, chosen from KB_LANG at load.
  std::string default_persona;
};

// The folders of the one knowledge base; every path absolute.
struct WorkspacePaths {
  fs::path base, inbox, staging, sources, wiki, failed;
  json to_json() const;
};

// The current snapshot; the first call loads the settings. Throws what load throws.
std::shared_ptr<const Settings> current();
// Loads the settings again from the environment and the saved file (start-up reload).
// Throws core::ValueError when an integer setting is not a whole number; the previous
// snapshot then stays in force.
void reload();

WorkspacePaths paths_for(const std::optional<std::string>& tag = std::nullopt);
// Creates inbox, staging, sources, wiki (of MODEL_TAG) and failed.
WorkspacePaths ensure_workspace();

// Applies each given key of the eight file keys whose value is not null, then writes the
// file with all eight values. A failed write leaves the values in force in memory and is
// told through write_error (its text, paths hidden) when given. Returns
// cloud_settings_public().
json save_cloud_settings(const json& values, std::optional<std::string>* write_error = nullptr);
std::string cloud_provider();  // "gemini" or "openai"
json cloud_settings_public();

json backend_roles();  // {"build": kind, "chat": kind}
// Throws core::ValueError "unknown backend: <kind>" / "unknown role: <role>".
json assign_role(const std::string& role, const std::string& kind);
bool backend_enabled(const std::string& kind);
std::vector<std::string> enabled_backends();
std::vector<std::string> set_backend_enabled(const std::string& kind, bool on);

// The environment variable's value, or nothing when unset.
std::optional<std::string> env(const char* name);
// Text of a variable, the fallback when unset.
std::string env_text(const char* name, const std::string& fallback);
// A whole number; the fallback when unset; throws core::ValueError when not a whole number.
int64_t env_int(const char* name, int64_t fallback);
double env_float(const char* name, double fallback);
// KB_MAX_CHUNKS, read at each use: the most chunks one document may take on any road into
// the model (default 500; 0 or less sets no cap; a value that is no whole number counts as
// the default).
int64_t max_chunks();
// "on unless the value is exactly 0" (the fallback when unset).
bool env_flag(const char* name, bool fallback);

}  // namespace kb::settings
