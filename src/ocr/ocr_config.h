// The OCR model choice: the two model sets, the administrator's saved choice in
// ocr_config.json (configuration folder) and the one decision of which set is used.
//
// A set is used only when both its model files are present in the model folder, since
// this machine cannot fetch missing ones; otherwise the small set is used and the
// resolution says why. The setting is read afresh at every resolution. Functions are
// safe to call from any thread; concurrent saves replace the file whole (the later wins).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ocr/engine.h"

namespace kb::ocr {

namespace fs = std::filesystem;

struct ModelChoice {
  std::string id;
  std::string label;
  std::string label_en;
  std::string detail;
  std::string detail_en;
  std::vector<std::string> files;  // detection model, recognition model
};

extern const std::vector<ModelChoice> CHOICES;
inline constexpr const char* FILENAME = "ocr_config.json";
inline constexpr const char* DEFAULT_MODEL_TYPE = "small";

// English when lang begins with "en" (any case), else Chinese. label falls back to the
// Chinese label, then to the key itself; detail to the Chinese detail, then to "".
std::string label(const std::string& key, const std::string& lang = "");
std::string detail(const std::string& key, const std::string& lang = "");

// The engine's model folder (<MODEL_DIR>/ocr/models), or nothing when it does not exist.
std::optional<fs::path> models_dir();
// For each choice id, whether both its files are regular files in the model folder.
std::map<std::string, bool> available();

// The saved choice, or the default for a missing, broken or unknown setting (a read or
// parse failure is printed, never thrown).
std::string load();

struct Resolution {
  std::string model_type;
  std::string requested;
  bool fell_back = false;
  std::string reason;
  std::map<std::string, bool> available;
  json to_json() const;  // model_type, requested, fell_back, reason
};

// Stores the choice; throws core::ValueError "不認得的模型:<id>" for an unknown id.
// Returns resolve() (the Chinese reason).
Resolution save(const std::string& model_type);
Resolution resolve(const std::string& lang = "");
// The engine's construction settings for the resolved set. Throws what resolve throws.
EngineParams engine_params();
// The construction settings for a given set: its model files in the model folder and the
// recognition languages of the knowledge base (KB_LANG).
EngineParams engine_params_for(const std::string& model_type);

}  // namespace kb::ocr
