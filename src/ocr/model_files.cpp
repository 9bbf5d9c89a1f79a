/*
 * Derives model file names and Tesseract language lists by plain string work; the disk is touched
 * only by installed. Language lists are codes joined with "+", and their order carries meaning:
 * languages_for puts the main language first, and latin_languages looks at that first entry.
 * page_languages and latin_run_languages divide one list between the whole-page reading and the
 * second reading of Latin runs, so they must agree on which codes are Chinese.
 */
#include "ocr/model_files.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace kb::ocr {

std::string det_model_file(const std::string& model_type) { return "PP-OCRv6_det_" + model_type + ".onnx"; }
std::string rec_model_file(const std::string& model_type) { return "PP-OCRv6_rec_" + model_type + ".onnx"; }

std::string languages_for(const std::string& kb_lang) {
  return core::starts_with_ci(kb_lang, "en") ? "eng+chi_tra" : "chi_tra+eng";
}

// Swaps each Chinese code in place and keeps the others: "eng+chi_tra" gives "eng+chi_sim".
std::string other_script_languages(const std::string& languages) {
  std::vector<std::string> out;
  bool chinese = false;
  for (const auto& lang : core::split(languages, "+")) {
    if (lang == "chi_tra" || lang == "chi_sim") {
      out.push_back(lang == "chi_tra" ? "chi_sim" : "chi_tra");
      chinese = true;
    } else {
      out.push_back(lang);
    }
  }
  return chinese ? core::join(out, "+") : std::string();
}

namespace {
bool chinese(const std::string& lang) { return lang == "chi_tra" || lang == "chi_sim"; }
}  // namespace

std::string latin_languages(const std::string& languages) {
  const std::vector<std::string> all = core::split(languages, "+");
  if (all.empty() || chinese(all.front())) return "";
  std::vector<std::string> out;
  for (const auto& lang : all) {
    if (!chinese(lang) && !lang.empty()) out.push_back(lang);
  }
  // Equal sizes mean that nothing was dropped, so a list such as "eng+deu" names no Chinese script
  // and gives an empty result.
  return out.size() < all.size() ? core::join(out, "+") : std::string();
}

std::string chinese_languages(const std::string& languages) {
  std::vector<std::string> out;
  for (const auto& lang : core::split(languages, "+")) {
    if (chinese(lang)) out.push_back(lang);
  }
  return core::join(out, "+");
}

// A list of Chinese codes alone also gives an empty result, as there is nothing to read the Latin
// runs with.
std::string latin_run_languages(const std::string& languages) {
  const std::vector<std::string> all = core::split(languages, "+");
  if (std::none_of(all.begin(), all.end(), chinese)) return "";
  std::vector<std::string> out;
  for (const auto& lang : all) {
    if (!chinese(lang) && !lang.empty()) out.push_back(lang);
  }
  return core::join(out, "+");
}

// "chi_tra+eng" gives "chi_tra"; "eng" and "chi_tra" come back unchanged because neither has Latin
// runs read apart.
std::string page_languages(const std::string& languages) {
  return latin_run_languages(languages).empty() ? languages : chinese_languages(languages);
}

// An empty list needs no files and therefore counts as installed.
bool installed(const fs::path& tessdata, const std::string& languages) {
  for (const auto& file : language_files(tessdata, languages)) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
  }
  return true;
}

fs::path default_tessdata() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  // A variable that is set but empty counts as unset.
  if (prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// Builds paths without checking that they exist.
std::vector<fs::path> language_files(const fs::path& tessdata, const std::string& languages) {
  std::vector<fs::path> out;
  for (const auto& lang : core::split(languages, "+")) {
    if (!lang.empty()) out.push_back(tessdata / (lang + ".traineddata"));
  }
  return out;
}

}  // namespace kb::ocr
