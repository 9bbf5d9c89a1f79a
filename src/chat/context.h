// The knowledge base as one reader may see it, for the chat's system prompt: the overview
// of summary entries grouped by document type, and the knowledge-base block, which is the
// full text of every readable page when it fits the model's context budget and otherwise
// a titles-only map.
//
// The block is cached, so that while the knowledge base, the reader's grants, the answer
// language and the model's context size are unchanged every chat call gets byte for byte
// the same text (and the backend's prompt-prefix cache stays valid). The cache is keyed by
// (wiki folder, staging folder, answer language, knowledge-base language, model context
// size, reader's cache key) and holds the chunk signature it was built under.
//
// Thread-safety: every function may be called from several request threads at once. Each
// cache mutex (the block's, the overview's) guards only its table; values are built outside
// it and the later store wins. Stored values are immutable; callers get copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/index/retrieval.h"
#include "llm/health.h"
#include "wiki/views.h"

namespace kb::chat {

namespace fs = std::filesystem;

// The group of summary pages without a document type.
inline constexpr const char* UNCLASSIFIED_GROUP = "未分類";

// Summary entries the reader may read, grouped by canonical type name; each group cut to
// its first max_per_type items. Kept like the block: per (wiki folder, staging folder,
// max_per_type, knowledge-base language, reader's cache key, type names) while the chunk
// signature is unchanged, at most 7 entries.
Overview kb_overview(const fs::path& wiki_dir, size_t max_per_type = 60, const wiki::Reader* reader = nullptr);

// The kept overview itself, shared, with its named-entry index: what the chat uses on every
// question without copying the overview or working the titles out again.
class KnownOverview {
 public:
  explicit KnownOverview(Overview overview) : overview_(std::move(overview)) {}
  const Overview& overview() const { return overview_; }
  // Made at the first use: the overview of the titles-only map never needs it.
  const NamedIndex& names() const {
    std::call_once(names_once_, [this] { names_.emplace(overview_); });
    return *names_;
  }

 private:
  const Overview overview_;
  mutable std::once_flag names_once_;
  mutable std::optional<NamedIndex> names_;
};
std::shared_ptr<const KnownOverview> kb_overview_known(const fs::path& wiki_dir, size_t max_per_type = 60,
                                                       const wiki::Reader* reader = nullptr);

// The source named in the front block of the summary page `name` (a file name), as the
// overview's page memo holds it; nothing when there is no such page.
std::optional<std::string> summary_source(const fs::path& wiki_dir, const std::string& name);

// The type name in the knowledge-base language when the type label map knows the
// (trimmed) name; otherwise the name unchanged.
std::string canon_doctype(std::string_view dt);

// CJK unified ideographs plus a quarter of all other characters (rounded down).
int64_t approx_tokens(std::string_view text);

// The two counts approx_tokens is made of, kept over several texts (added and taken away
// again) so that the tokens of their join are known without joining them.
struct TokenCount {
  int64_t ideographs = 0;
  int64_t others = 0;
  void add(std::string_view text) { step(text, 1); }
  void remove(std::string_view text) { step(text, -1); }
  int64_t tokens() const { return ideographs + others / 4; }

 private:
  void step(std::string_view text, int sign);
};

// The context of one serving slot as the llama.cpp server at LLM_SERVER_URL reports it
// (GET /props, asked for at most every 10 s); when it does not, params.ctx of
// llamacpp_config.json when that is a number above 0, else KB_CTX_FALLBACK.
int64_t model_ctx();
// The slots of the llama.cpp server at LLM_SERVER_URL as GET /props reports them (asked for
// at most every 10 s), or nothing when it does not report them.
std::optional<llm::ServedSlots> served_slot_layout();

// Every readable summary, entity and concept page, trimmed, joined by "\n\n---\n\n".
std::string kb_full_text(const fs::path& wiki_dir, const wiki::Reader* reader = nullptr);
// The titles-only map within KB_MAP_MAX_TOKENS (or the smaller budget given); empty when no
// summary page is readable.
std::string kb_map_text(const fs::path& wiki_dir, const wiki::Reader* reader = nullptr,
                        std::optional<int64_t> budget = std::nullopt);

struct KbBlock {
  std::string text;  // empty when there is nothing to add
  std::string mode;  // "full", "map" or empty
  bool operator==(const KbBlock&) const = default;
};

// The knowledge-base block for an answer language ("en" gives the English heads), budgeted
// for model_ctx(), or for `ctx` estimated tokens when given: a chat fitted into a slot passes
// the slot in our estimate's units, and the map then takes at most MAP_CONTEXT_SHARE of it.
KbBlock kb_context(const fs::path& wiki_dir, std::string_view lang = "zh", const wiki::Reader* reader = nullptr,
                   std::optional<int64_t> ctx = std::nullopt);
inline constexpr double MAP_CONTEXT_SHARE = 0.25;

// Empties the context cache and the overview cache; the document-type routes call it
// after every change, since the canonical type names in them may change.
void clear_kb_context_cache();

}  // namespace kb::chat
