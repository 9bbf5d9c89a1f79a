// A workspace of its own for one test: settings pointed at a temporary folder, its folders
// made.
#pragma once

#include <optional>

#include "settings/config.h"
#include "support.h"

namespace kb::test {

struct Workspace {
  TempDir dir;
  EnvGuard config{"KB_CONFIG_DIR", (dir / "Config").string()};
  EnvGuard root{"KB_WORKSPACES_ROOT", (dir / "ws").string()};
  EnvGuard tag{"MODEL_TAG", std::nullopt};
  Workspace() {
    settings::reload();
    settings::ensure_workspace();
  }
  settings::WorkspacePaths paths() const { return settings::paths_for(); }
};

}  // namespace kb::test
