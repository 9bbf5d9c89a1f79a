// Prompt skill files and the assembly of the extraction system prompt.
//
// Skill files are small markdown files shipped in the resource folder's skills/ (chat
// skills, the older per-type notes, the ingest format rules). A skill file begins with a
// "---" front block of key: value lines (name, description, triggers, no_retrieval) and its
// body is the prompt text. Missing folders and files give empty results; nothing here
// raises for missing data. Files are read afresh on every call.
//
// Thread-safety: the skills folder is one process-wide setting guarded by an internal
// mutex (set once by the program entry, or by a test); everything else is stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "doctypes/store.h"

namespace kb::doctypes {

namespace fs = std::filesystem;

struct Skill {
  std::string file;  // file name
  std::string name;
  std::string description;
  std::vector<std::string> triggers;
  bool no_retrieval = false;
  std::string body;
};

// SKILLS_DIR: skills/ in the resource folder (by default beside the executable).
fs::path skills_dir();
void set_skills_dir(const fs::path& dir);

// A skill from a file's text; nothing when the text does not begin with a front block.
std::optional<Skill> parse_skill(std::string_view text, const std::string& file_name);
std::optional<Skill> read_skill(const fs::path& path);

// Every *.md of skills/<subdir> that parses, in file-name order. The folder is read again
// only after it or one of its files changed (core/file_memo.h's stamps and settling rule).
std::vector<Skill> list_skills(std::string_view subdir = "chat");

// The number of non-empty triggers that occur (lower-cased) in the lowered text; a trigger
// that occurs several times counts once.
int skill_score(std::string_view lowered_text, const std::vector<std::string>& triggers);

// The candidate with the highest score (the earlier one on a tie), when that score is at
// least min_score. Works for Skill and TypeGuidance alike.
template <class T>
std::optional<T> select_skill(std::string_view text, const std::vector<T>& candidates, int min_score = 1) {
  const std::string low = core::lower(text);
  const T* best = nullptr;
  int best_score = 0;
  for (const auto& c : candidates) {
    const int s = skill_score(low, c.triggers);
    if (s > best_score) {
      best_score = s;
      best = &c;
    }
  }
  if (!best || best_score < min_score) return std::nullopt;
  return *best;
}

// The body of the ingest format-rules file of a language, or "".
std::string ingest_format_rules(std::string_view lang = "zh");

// The complete extraction system prompt: base prompt, format rules, and the guidance of
// the chosen type (forced) or of the type whose triggers hit the head of the document at
// least twice (optional), blocks separated by an empty line.
std::string build_extract_system(std::string_view base_prompt, std::string_view doc_text,
                                 std::string_view lang = "zh", std::string_view chosen_type = "");

}  // namespace kb::doctypes
