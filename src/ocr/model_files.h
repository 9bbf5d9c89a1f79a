// The files an engine reads, by name: the model set's detection and recognition files and
// Tesseract's language data. Names and paths only, no model is opened, so the model
// settings and their routes use these without loading the recognition libraries.
//
// Thread-safety: every function is safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kb::ocr {

namespace fs = std::filesystem;

// "PP-OCRv6_det_<model_type>.onnx" and "PP-OCRv6_rec_<model_type>.onnx".
std::string det_model_file(const std::string& model_type);
std::string rec_model_file(const std::string& model_type);

// Tesseract language list for a knowledge-base language: "chi_tra+eng" for Chinese (a
// Chinese knowledge base keeps each document's own language, and the Chinese model reads
// Latin letters and digits less well than the English one), "eng+chi_tra" for English.
std::string languages_for(const std::string& kb_lang);
// The Chinese languages of a list ("chi_tra+eng" gives "chi_tra").
std::string chinese_languages(const std::string& languages);
// The languages of a list that names a Chinese one, without the Chinese ones ("chi_tra+eng"
// and "eng+chi_tra" give "eng"): Tesseract reads a whole page with the Chinese ones and its
// Latin runs again with these (see ocr/engine.h), since given both at once it lets the
// Latin model take over Chinese words next to Latin ones. Empty for any other list.
std::string latin_run_languages(const std::string& languages);
// The languages Tesseract reads a whole page with: the Chinese ones of a list that has Latin
// runs read apart (latin_run_languages), else the list.
std::string page_languages(const std::string& languages);
// The language list with its Chinese script turned to the other one (chi_tra to chi_sim
// and back); empty when it names neither.
std::string other_script_languages(const std::string& languages);
// The languages of a list that starts with a language other than Chinese and names a
// Chinese script too, without the Chinese ones ("eng+chi_tra" gives "eng"): a page of such
// a knowledge base is read with these first (see ocr/engine.h). Empty for any other list.
std::string latin_languages(const std::string& languages);
// Whether every language of the list has its data in the folder.
bool installed(const fs::path& tessdata, const std::string& languages);
// Tesseract's data folder: TESSDATA_PREFIX when set, else Debian's.
fs::path default_tessdata();
// The traineddata files a language list needs, in its order.
std::vector<fs::path> language_files(const fs::path& tessdata, const std::string& languages);

}  // namespace kb::ocr
