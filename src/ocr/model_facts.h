// What the OCR engine actually reads, for the model settings and the test tool: the
// detection and recognition files of a set with their sizes and, where the set was
// installed under another name, the name of the model it really is; and the line
// recogniser's languages with their data files and what they cover.
//
// The real names come from "sources.json" in the model folder (written by the set-up
// script: file name -> model name); a file placed there by an operator without an entry
// is reported under its own name. Reads files only; safe from any thread.
#pragma once

#include <string>

#include "core/json.h"

namespace kb::ocr {

inline constexpr const char* SOURCES_FILE = "sources.json";

// {"detection": file + "used", "recognition": {"engine", "languages", "coverage", "files"}}
// for the set; a file is {"file", "model", "bytes", "present"}; the detection model is not
// used when Tesseract reads whole pages. `coverage` names the
// languages in the UI language ("繁體中文、英文" / "Traditional Chinese, English").
json model_facts(const std::string& model_type, const std::string& lang = "");

// What the model choice does, in the UI language, from the facts of model_facts: which
// engine reads the pages, in which languages, and which files the choice only requires.
std::string choice_effect(const json& facts, const std::string& lang = "");

// The language list in words, in the UI language.
std::string language_coverage(const std::string& languages, const std::string& lang = "");

}  // namespace kb::ocr
