// A clean settings environment for the LLM client's tests: a private configuration folder
// and workspace root, no cloud key, the default backends, a reload of the settings, and a
// per-step time-out short enough that a fault shows within seconds.
#pragma once

#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "llm/endpoints.h"
#include "settings/config.h"
#include "support.h"

namespace kb::test {

class LlmEnv {
 public:
  LlmEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars = {}) {
    set("KB_CONFIG_DIR", (dir_ / "Config").string());
    set("KB_WORKSPACES_ROOT", (dir_ / "ws").string());
    for (const char* name : {"KB_CLOUD_API_KEY", "KB_CLOUD_API_BASE_URL", "KB_CLOUD_API_MODEL", "KB_BUILD_BACKEND",
                             "KB_CHAT_BACKEND", "KB_LLM_SERVER_URL", "KB_PYTORCH_LLM_URL", "KB_LLM_ENABLED",
                             "KB_CHAT_USE_CLOUD", "KB_LLM_TIMEOUT"}) {
      set(name, std::nullopt);
    }
    for (const auto& [name, value] : vars) set(name, value);
    settings::reload();
    llm::set_request_timeout(20.0);
  }
  // Changes variables and reloads the settings.
  void change(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
    settings::reload();
  }
  const TempDir& dir() const { return dir_; }

 private:
  void set(const char* name, std::optional<std::string> value) { guards_.emplace_front(name, std::move(value)); }
  TempDir dir_;
  std::list<EnvGuard> guards_;  // newest first, so restoring runs in reverse order
};

}  // namespace kb::test
