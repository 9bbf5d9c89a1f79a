// Code blocks of chat answers and the widened retrieval of code requests.
//
// After an answer, the fenced code blocks become named files (ExtractedFile) for API
// clients, also when the answer was cut off inside a block, and a whole XML document given
// without a fence is salvaged. Before a code request is answered, retrieval is widened: the
// raw-source chunks of the entries already hit are pinned (raw backfill), and definitions of
// names that the hits or the question mention are looked up (reference lookup), because a
// summary keeps no code and a Chinese question rarely shares words with an English
// reference text.
//
// Thread-safety: everything works on request-local data except the defined-name vocabulary
// cache, whose mutex (vocab_mutex in the source) guards only the table; a vocabulary list is
// built outside the lock and is never changed once stored.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/index/retrieval.h"
#include "core/json.h"
#include "wiki/views.h"

namespace kb::chat {

namespace fs = std::filesystem;

// A file taken from a chat answer.
struct ExtractedFile {
  std::string name;
  std::string language;  // the fence's tag, lower-cased; "xml" for a salvaged document
  std::string content;
  bool truncated = false;      // the answer ended before the closing fence
  bool salvaged = false;       // an unfenced XML document: written with "fenced": false
  json to_json() const;
};

// The 24 extensions a file name in a line may end with.
extern const std::vector<std::string> _FILE_EXTS;

// Extension of a fence's language tag (lower-cased); "txt" for any other tag or none.
std::string _lang_ext(std::string_view tag);

// The name of a block: a file name on the line before the fence, else the root element's
// Name attribute of an xml or fbt block, else "snippet<index>.<ext>".
std::string _fence_name(std::string_view prev_line, std::string_view lang, int index, std::string_view content);

// Every fenced block of an answer as a file, an unclosed last block included.
std::vector<ExtractedFile> _extract_code_blocks(std::string_view text);

// A whole, well-formed XML document given without a fence, or nothing. The conditions are
// strict: a short tag quoted in an explanation is not a file. The parser never loads an
// external entity or DTD.
std::optional<ExtractedFile> _salvage_xml(std::string_view text);

// The defined names of a wiki: section headings of the staging files and stems of the
// entity pages, 3 to 40 characters, longest first. Cached per wiki folder while the
// staging and entities folders keep their modification time and count of ".md" files.
// The staging folder is the workspace's; staging_dir overrides it.
std::shared_ptr<const std::vector<std::string>> _entity_vocab(const fs::path& wiki_dir,
                                                              const fs::path& staging_dir = {});

// Vocabulary names occurring as whole words in the question (weight 5) or the text
// (weight 1), heaviest first, then longer, then the name itself, all descending.
std::vector<std::string> _mentioned_defined_names(const fs::path& wiki_dir, std::string_view text,
                                                  std::string_view query = "", size_t limit = 8,
                                                  const fs::path& staging_dir = {});

// Number of whole-word occurrences of token in text: the character before may not be of
// the class (ASCII digit, ASCII letter) of the token's first character, the character after
// not of the class of its last. Case-sensitive; callers lower-case both sides.
size_t count_whole_word(std::string_view token, std::string_view text);

// Definitions of the names that the hits or the question mention, as chunk copies to
// append to the hits (text cut to 1800 characters, `_ref` the name, `_ref_score` the
// score); at most max_refs, within a budget of share of the hits' text (at least 800
// characters). Searches the whole readable knowledge base, without the chat's scope. A
// failure inside gives what was found so far and never spoils the hits.
std::vector<WikiChunk> _reference_lookup(const fs::path& wiki_dir, const std::vector<WikiChunk>& hits,
                                         std::string_view query = "", const wiki::Reader* reader = nullptr,
                                         size_t limit = 20, size_t max_refs = 4, double share = 0.35);

// The hits followed by up to per_file raw-source chunks of each of the first max_files
// entries hit, pinned with score 0.0, whatever their score; the hits unchanged on failure.
std::vector<WikiChunk> _raw_backfill(const fs::path& wiki_dir, const std::vector<WikiChunk>& hits,
                                     const wiki::Reader* reader = nullptr, size_t max_files = 2,
                                     size_t per_file = 2);

// Empties the vocabulary cache (tests).
void clear_entity_vocab_cache();

}  // namespace kb::chat
