// Chunked extraction: a long staging markdown is split into overlapping chunks, each is
// extracted on its own, and the per-chunk records are merged into one extraction record
// of the same shape as a single pass, so page building cannot tell the difference. The
// same unit writes the outline of a page: one short summary per level-3 chapter heading.
//
// The call, the cut-out and the summary condenser are passed in; the unit holds no state
// and runs on any thread. Lengths are counted in characters (code points).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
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

// Waits until the build backend answers its health check again (or a limit passes); true
// when it does.
using BackendWaitFn = std::function<bool()>;

// A chunk or chapter call failed by transport or HTTP error, the backend was waited for,
// and the call failed again (or the backend never came back): the build as a whole fails.
class BackendDown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChunkCache;

// How a build runs its calls. With wait_backend, a call that throws waits for the backend
// and is tried once more; a second failure raises BackendDown instead of skipping the
// chunk, so no entry is built from a fraction of the text. With a cache, finished calls
// are stored and a resumed build takes them from there. Both empty: a failing call is
// skipped (enrichment).
struct ChunkRun {
  BackendWaitFn wait_backend;
  ChunkCache* cache = nullptr;
  // One health probe. A call the backend refuses (CallRefused) is the chunk's fault while
  // the backend is up, and an outage (handled as above) while it is not; empty: always a
  // refusal.
  BackendWaitFn backend_up;
  // Waits until the other work on slots that share one cache is done (ContextContention);
  // the call is then made again, up to CONTENTION_ROUNDS times, after which it counts as
  // too large for the context itself. Empty: contention is handled as any other failure.
  BackendWaitFn wait_for_room;
};

inline constexpr int CONTENTION_ROUNDS = 8;

// A chunk the backend refuses as too large for its context is cut in two and each half is
// tried again, down to pieces of this many characters; one that still does not fit is
// skipped.
inline constexpr size_t MIN_SPLIT_CHARS = 200;

// What became of the chunks of one extraction.
struct ChunkTally {
  int chunks = 0;   // chunks of the document
  int no_json = 0;  // chunks whose reply held no usable object (skipped)
  int cached = 0;   // chunks taken from the cache
  // One line per chunk (or piece of a split chunk) the backend refused and that was
  // skipped, naming it and the backend's reason, for the page's log entry.
  std::vector<std::string> skipped;
};

// The chunks extracted one after the other and merged (keys title, doc_type, attributes,
// summary, entities, concepts, related, key_points, relations); nothing when no chunk
// yields a record. A chunk without a usable object is skipped and logged. A chunk the
// backend refuses while up is never waited for: one too large for the context is split
// in two (see MIN_SPLIT_CHARS), any other refusal skips it with a [warn] line and a line in
// tally->skipped. Any other call that throws: see ChunkRun; without wait_backend it is
// skipped. When no reply came back at all, the last error is raised, so the build's retry
// applies. Document types are
// normalised in `lang` (default: the knowledge-base language).
std::optional<json> extract_chunked(std::string_view text, const CallFn& call, const std::string& system,
                                    const CutFn& cut, int64_t max_tokens,
                                    const std::optional<std::string>& effort = std::nullopt,
                                    const CondenseFn& condenser = {}, const ProgressFn& progress = {},
                                    const LogSink& log = {}, std::string_view lang = "",
                                    const ChunkRun& run = {}, ChunkTally* tally = nullptr);

// One {title, summary} per non-empty level-3 chapter, in heading order (one call each,
// no retry of the reply; a failing chapter is skipped, or with run.wait_backend handled
// as a failing chunk is).
json summarize_chapters(std::string_view text, const CallFn& call, int64_t max_tokens = 1024,
                        const std::optional<std::string>& effort = std::nullopt, const LogSink& log = {},
                        std::string_view lang = "", const ChunkRun& run = {});

// The most chunks one document may take: KB_MAX_CHUNKS (default 500, read at each use;
// 0 or less sets no cap). A build's memory and model time grow with its chunks, so a
// longer document is refused before any call.
int64_t max_chunks();
// Chunks a text of this many characters takes at the least (the chunk size less the
// overlap is what each further chunk adds).
int64_t least_chunks_for(int64_t chars);

// A document that another attempt would meet in the same way: it goes to failed/ at its
// first build, with the reason.
class FailsAtOnce : public core::BiRuntimeError {
 public:
  using core::BiRuntimeError::BiRuntimeError;
};
// A document longer than max_chunks() chunks.
class DocumentTooLong : public FailsAtOnce {
 public:
  using FailsAtOnce::FailsAtOnce;
};
// A document the backend refused chunk by chunk while it was up (a 4xx): no chunk gave a
// reply, and the same request would be refused again. The texts carry the server's reason.
class DocumentRefused : public FailsAtOnce {
 public:
  using FailsAtOnce::FailsAtOnce;
};
// Throws DocumentTooLong, with the numbers in its texts, when a text of at least this many
// characters takes more chunks than max_chunks().
void refuse_too_many_chunks(int64_t chars);

// Merges of collected lists (each takes the items of every list, concatenated, in order).
json _merge_named(const json& items);
json _merge_related(const json& items);
json _merge_key_points(const json& items);
json _merge_relations(const json& items);

}  // namespace kb::ingest
