// Chunked extraction: a long staging markdown is split into overlapping chunks, each is
// extracted on its own, and the per-chunk records are merged into one extraction record
// of the same shape as a single pass, so page building cannot tell the difference. The
// same unit writes the outline of a page: one short summary per level-3 chapter heading.
//
// The call, the cut-out and the summary condenser are passed in; the unit holds no state
// and runs on any thread. Lengths are counted in characters (code points).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ingest/extract_call.h"

namespace kb::ingest {

inline constexpr size_t CHAPTER_BODY_CAP = 12000;  // characters of one chapter sent

// CHUNK_CHARS and CHUNK_OVERLAP of the settings, and SINGLE_PASS_UNDER (environment,
// default the chunk size); each taken once at first use.
int64_t chunk_chars();
int64_t chunk_overlap();
int64_t single_pass_under();

// The text without a leading "---" front-matter block.
std::string _strip_frontmatter(std::string_view text);

// The chunk texts of a document (none for an empty body). Pieces are cut before page
// markers ("## 第 <n> 頁" lines), else at runs of empty lines; a piece longer than a chunk
// is sliced every (size - overlap) characters. The overlap is kept below the chunk size
// and a size below 1 counts as 1, so slicing always advances and loses nothing.
std::vector<std::string> split_into_chunks(std::string_view text, std::optional<int64_t> chunk_size = std::nullopt,
                                           std::optional<int64_t> overlap = std::nullopt,
                                           std::optional<int64_t> single_pass = std::nullopt);

// The merged summary condenser: the condensed text of joined summaries, "" on failure.
using CondenseFn = std::function<std::string(const std::string& joined)>;

// The chunks extracted one after the other and merged (keys title, doc_type, attributes,
// summary, entities, concepts, related, key_points, relations); nothing when no chunk
// yields a record. A failing chunk is skipped and logged; when every chunk failed by an
// exception (transport, HTTP), the last exception is raised instead, so the build's retry
// applies. Document types are normalised in `lang` (default: the knowledge-base language).
std::optional<json> extract_chunked(std::string_view text, const CallFn& call, const std::string& system,
                                    const CutFn& cut, int64_t max_tokens,
                                    const std::optional<std::string>& effort = std::nullopt,
                                    const CondenseFn& condenser = {}, const ProgressFn& progress = {},
                                    const LogSink& log = {}, std::string_view lang = "");

// One {title, summary} per non-empty level-3 chapter, in heading order (one call each,
// no retry; a failing chapter is skipped).
json summarize_chapters(std::string_view text, const CallFn& call, int64_t max_tokens = 1024,
                        const std::optional<std::string>& effort = std::nullopt, const LogSink& log = {},
                        std::string_view lang = "");

// Merges of collected lists (each takes the items of every list, concatenated, in order).
json _merge_named(const json& items);
json _merge_related(const json& items);
json _merge_key_points(const json& items);
json _merge_relations(const json& items);

}  // namespace kb::ingest
