/*
 * Describes, as JSON, the files and languages that text recognition uses for a model set, and puts
 * the effect of choosing that set into a sentence. model_facts takes the folder and engine
 * settings from ocr_config and the file names from model_files, then measures each file through
 * file_facts. choice_effect works from that JSON alone, so the keys the one writes and the other
 * reads must change together. Both need the same UI language, because the coverage text is joined
 * with a separator that depends on it and is split again on that separator.
 */
#include "ocr/model_facts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/model_files.h"
#include "ocr/ocr_config.h"
#include "settings/config.h"

namespace kb::ocr {

namespace {

// A Tesseract language code with its name in each UI language.
struct LanguageName {
  const char* code;
  const char* zh;
  const char* en;
};

// A code without an entry here is shown as it stands, so a new language works before it is named.
const LanguageName LANGUAGE_NAMES[] = {
    {"chi_tra", "繁體中文", "Traditional Chinese"},
    {"chi_sim", "簡體中文", "Simplified Chinese"},
    {"eng", "英文", "English"},
};

// A prefix test: "en", "EN" and "en-GB" are all English, while an empty or different value selects
// Chinese.
bool english(const std::string& lang) { return core::starts_with_ci(lang, "en"); }

// A missing file, broken JSON and JSON that is not an object all give an empty object. Parsing
// runs with exceptions off, so a syntax error yields a discarded value that fails the is_object
// test instead of throwing.
json read_sources(const fs::path& dir) {
  std::ifstream in(dir / SOURCES_FILE, std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  const json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

// Describes one file whether or not it exists; an absent one has present false and 0 bytes.
json file_facts(const fs::path& path, const json& sources) {
  json f = json::object();
  const std::string name = path.filename().string();
  f["file"] = name;
  const auto it = sources.find(name);
  // An entry that is not a string is ignored, and the file name serves as the model name.
  f["model"] = it != sources.end() && it->is_string() ? it->get<std::string>() : name;
  std::error_code ec;
  const bool present = fs::is_regular_file(path, ec);
  const auto size = present ? fs::file_size(path, ec) : 0;
  // If the size cannot be read after the first check succeeded, file_size returns the largest
  // integer and sets ec; testing ec reports 0 instead.
  f["bytes"] = present && !ec ? static_cast<int64_t>(size) : 0;
  f["present"] = present;
  return f;
}

}  // namespace

// Keeps the order of the list and skips empty parts: "chi_tra+xyz" gives "Traditional Chinese,
// xyz" in English.
std::string language_coverage(const std::string& languages, const std::string& lang) {
  std::vector<std::string> names;
  for (const auto& code : core::split(languages, "+")) {
    if (code.empty()) continue;
    std::string name = code;
    for (const auto& n : LANGUAGE_NAMES) {
      if (code == n.code) name = english(lang) ? n.en : n.zh;
    }
    names.push_back(name);
  }
  return core::join(names, english(lang) ? ", " : "、");
}

std::string choice_effect(const json& facts, const std::string& lang) {
  const json rec = facts.value("recognition", json::object());
  const std::string engine = core::get_string(rec, "engine");
  const bool en = english(lang);
  std::string coverage = core::get_string(rec, "coverage");
  if (auto other = rec.find("other_script"); other != rec.end() && other->is_object()) {
    // The other script's reader shares the Latin languages with the first one: each name once.
    const std::string sep = en ? ", " : "、";
    // Splits the text that language_coverage joined, so sep must match its separator. "Traditional
    // Chinese, English" merged with "Simplified Chinese" gives "Traditional Chinese, English,
    // Simplified Chinese".
    std::vector<std::string> names = core::split(coverage, sep);
    for (const std::string& name : core::split(core::get_string(*other, "coverage"), sep)) {
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    coverage = core::join(names, sep);
  }
  if (engine == "tesseract")
    return en ? "Every page is read whole by Tesseract's LSTM models (" + coverage +
                    "). This choice only decides which PP-OCR model files must be present; it changes neither how "
                    "pages are read nor what is recognised."
              : "每一頁都由 Tesseract 的 LSTM 模型整頁辨識(" + coverage +
                    ")。這裡的選擇只決定哪一組 PP-OCR 模型檔必須存在,不改變辨識的方式與結果。";
  if (engine == "tesseract-lines")
    return en ? "The chosen PP-OCR detection model finds the text lines and Tesseract's LSTM models read them (" +
                    coverage + "); the chosen recognition model is not used."
              : "所選的 PP-OCR 偵測模型找出文字行,再由 Tesseract 的 LSTM 模型辨識(" + coverage +
                    ");所選的辨識模型不使用。";
  return en ? "The chosen PP-OCR models find and read the text of every page."
            : "所選的 PP-OCR 模型偵測並辨識每一頁的文字。";
}

json model_facts(const std::string& model_type, const std::string& lang) {
  // When the folder does not exist the expected path is used all the same, so the files are still
  // listed by name, as not present.
  const fs::path dir = models_dir().value_or(settings::current()->model_dir / "ocr" / "models");
  const json sources = read_sources(dir);
  const EngineParams params = engine_params_for(model_type);
  // The recogniser comes from the default options and not from model_type; the set only decides
  // which model files are listed.
  const EngineOptions options;
  json out = json::object();
  out["detection"] = file_facts(dir / det_model_file(model_type), sources);
  out["detection"]["used"] = options.recogniser != "tesseract";
  json rec = json::object();
  rec["engine"] = options.recogniser;
  if (options.recogniser == "tesseract") {
    const fs::path tessdata = params.tessdata.empty() ? default_tessdata() : params.tessdata;
    auto files_of = [&](const std::string& languages) {
      json files = json::array();
      // Language data gets no source names, so each file is reported under its own name.
      for (const auto& f : language_files(tessdata, languages)) files.push_back(file_facts(f, json::object()));
      return files;
    };
    rec["languages"] = params.languages;
    rec["coverage"] = language_coverage(params.languages, lang);
    rec["files"] = files_of(params.languages);
    // The other Chinese script's model, which reads every page too when installed.
    const std::string other = other_script_languages(page_languages(params.languages));
    // For "chi_tra+eng" the page languages are "chi_tra" and the other script is "chi_sim".
    // Without its data file the key is left out, and choice_effect then names the first coverage
    // alone. The test for empty must stay, since installed is true for an empty list.
    if (!other.empty() && installed(tessdata, other)) {
      rec["other_script"] = {{"languages", other},
                             {"coverage", language_coverage(other, lang)},
                             {"files", files_of(other)}};
    }
  } else {
    rec["files"] = json::array({file_facts(dir / rec_model_file(model_type), sources)});
  }
  out["recognition"] = std::move(rec);
  return out;
}

}  // namespace kb::ocr
