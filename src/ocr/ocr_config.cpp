/*
 * Reads and stores the administrator's model choice and decides which set is really used. resolve
 * combines load, the saved wish, with available, the sets whose files are present, and falls back
 * to the default with a reason in the UI language. engine_params passes the resolved set on to
 * engine_params_for, which turns a set into engine settings without checking its files. Nothing is
 * cached here: settings, choice and folder are looked up again at each call.
 */
#include "ocr/ocr_config.h"

#include "ocr/model_files.h"

#include <cstdio>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::ocr {

// The file names must equal what det_model_file and rec_model_file build from the id, since
// available checks the names listed here while model_facts derives them from the id.
// DEFAULT_MODEL_TYPE must stay among the ids.
const std::vector<ModelChoice> CHOICES = {
    {"small", "標準(預設)", "Standard (default)", "偵測 9.5 MB + 辨識 20.3 MB,速度快。多數文件夠用。",
     "9.5 MB detection + 20.3 MB recognition. Fast, and good enough for most documents.",
     {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_small.onnx"}},
    {"medium", "高精度", "High accuracy",
     "偵測 59.2 MB + 辨識 73.1 MB,約慢三倍。掃描品質差(歪斜、雜訊、傳真件)時值得試。",
     "59.2 MB detection + 73.1 MB recognition, about three times slower. Worth trying when the scan is poor — "
     "skewed, noisy or faxed.",
     {"PP-OCRv6_det_medium.onnx", "PP-OCRv6_rec_medium.onnx"}},
};

namespace {

// Returns a pointer into CHOICES, which never changes, or null for an unknown id.
const ModelChoice* find_choice(const std::string& key) {
  for (const auto& c : CHOICES) {
    if (c.id == key) return &c;
  }
  return nullptr;
}

bool is_english(const std::string& lang) { return core::starts_with_ci(lang, "en"); }

fs::path config_file() { return settings::current()->config_dir / FILENAME; }

}  // namespace

std::string label(const std::string& key, const std::string& lang) {
  const ModelChoice* c = find_choice(key);
  if (!c) return key;
  if (is_english(lang) && !c->label_en.empty()) return c->label_en;
  return c->label.empty() ? key : c->label;
}

std::string detail(const std::string& key, const std::string& lang) {
  const ModelChoice* c = find_choice(key);
  if (!c) return "";
  if (is_english(lang) && !c->detail_en.empty()) return c->detail_en;
  return c->detail;
}

// An error while looking at the folder counts as a missing folder.
std::optional<fs::path> models_dir() {
  fs::path dir = settings::current()->model_dir / "ocr" / "models";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

std::map<std::string, bool> available() {
  std::map<std::string, bool> out;
  const auto dir = models_dir();
  for (const auto& c : CHOICES) {
    bool present = dir.has_value();
    for (const auto& f : c.files) {
      std::error_code ec;
      // The test of present comes first, so dir is not dereferenced when there is no folder.
      present = present && fs::is_regular_file(*dir / f, ec);
    }
    out[c.id] = present;
  }
  return out;
}

// A missing file gives the default silently; a read or parse error gives it with a message on
// stderr. The result is therefore always an id from CHOICES, which resolve relies on.
std::string load() {
  std::string model_type = DEFAULT_MODEL_TYPE;
  try {
    const auto text = core::read_file_if_exists(config_file());
    if (!text) return model_type;
    const json data = core::parse_json(*text);
    if (data.is_object()) {
      const auto it = data.find("model_type");
      // Checking the id here keeps a hand-edited file from selecting a set that does not exist.
      if (it != data.end() && it->is_string() && find_choice(it->get<std::string>())) {
        model_type = it->get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  [ocr] 讀取 ocr_config.json 失敗,用預設值:%s\n", e.what());
    std::fflush(stderr);
  }
  return model_type;
}

json Resolution::to_json() const {
  json out = json::object();
  out["model_type"] = model_type;
  out["requested"] = requested;
  out["fell_back"] = fell_back;
  out["reason"] = reason;
  return out;
}

Resolution save(const std::string& model_type) {
  // The id is checked before anything is written, so a refused choice leaves the stored one as it
  // was.
  if (!find_choice(model_type)) throw core::ValueError("不認得的模型:" + model_type);
  const fs::path path = config_file();
  fs::create_directories(path.parent_path());
  json data = json::object();
  data["model_type"] = model_type;
  core::atomic_write(path, core::dump_pretty(data, 2));
  // A known set is stored even when its files are absent; the returned resolution then shows the
  // fallback in its place.
  return resolve();
}

Resolution resolve(const std::string& lang) {
  Resolution r;
  r.requested = load();
  r.available = available();
  // Both ids looked up in this map come from CHOICES, as do its keys, so operator[] adds no entry.
  if (r.available[r.requested]) {
    r.model_type = r.requested;
    return r;
  }
  r.model_type = DEFAULT_MODEL_TYPE;
  // Also true when the default itself was asked for and is missing: requested and model_type are
  // then both "small", and only the reason and the available map show that recognition cannot run.
  r.fell_back = true;
  const bool en = is_english(lang);
  if (!r.available[DEFAULT_MODEL_TYPE]) {
    // Not even the small set is installed: there is nothing to fall back to, whichever
    // set was asked for.
    r.reason = en ? "This build does not include the model files for “" + label(DEFAULT_MODEL_TYPE, "en") +
                        "”; text recognition (OCR) is unavailable."
                  : "這個版本沒有打包「" + label(DEFAULT_MODEL_TYPE) + "」的模型檔,無法進行文字辨識(OCR)。";
  } else if (en) {
    // Reached only when the default set is present, so the requested set is a different one.
    r.reason = "This build does not include the model files for “" + label(r.requested, "en") + "”; using “" +
               label(DEFAULT_MODEL_TYPE, "en") +
               "” instead. (Forcing it would make the program try to download them, and this machine has no "
               "internet access.)";
  } else {
    r.reason = "這個版本沒有打包「" + label(r.requested) + "」的模型檔,已改用「" + label(DEFAULT_MODEL_TYPE) +
               "」。(硬要用會讓程式嘗試連外網下載,而這台機器沒有對外連線。)";
  }
  return r;
}

EngineParams engine_params() { return engine_params_for(resolve().model_type); }

// Detection and recognition models come from the same set. The folder path is filled in even when
// the folder is absent, so a missing file shows up only when the engine is built.
EngineParams engine_params_for(const std::string& model_type) {
  EngineParams p;
  p.det_model_type = model_type;
  p.rec_model_type = model_type;
  p.models_dir = models_dir().value_or(settings::current()->model_dir / "ocr" / "models");
  p.languages = languages_for(settings::current()->kb_lang);
  return p;
}

}  // namespace kb::ocr
