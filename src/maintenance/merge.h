// Duplicate-entity merge: the build LLM is asked, for the entity pages and for the concept
// pages of a wiki folder, which names denote the same real thing, once for every set of
// pages of the same document types (so a name never moves to a page other readers see);
// each such
// group is joined into one canonical page (the others' names as aliases, their deep
// points and back-links), every summary linking a merged page is rewritten to link the
// canonical one, node sub-pages move over, and the merged pages are removed.
//
// A run is kill-safe: before any original changes, a whole copy of every summary the
// group rewrites (its first state in the run) and of every page it removes lands in
// `deleted/merge_<YYYYmmddHHMMSS>[_<n>]/backup/` of the workspace; the canonical page is
// written before a merged page goes; `manifest.json` beside `backup/` is rewritten after
// every group that merged something.
//
// Thread-safety: the LLM calls run without any lock; each group's page changes run under
// the wiki folder's lock (wiki_lock.h) on pages read again under it, so the build and
// enrichment loops never interleave with a group.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "wiki/page_files.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

// The LLM call: system prompt, user text, token budget and reasoning effort; the answer.
using MergeLlmCall = std::function<std::string(const std::string& system, const std::string& user,
                                               int max_tokens, const std::string& effort)>;
// The JSON object cut out of an answer, nothing when there is none.
using JsonCutter = std::function<std::optional<json>(std::string_view reply)>;
// One console line.
using MergeLog = std::function<void(const std::string& line)>;

inline constexpr int CLUSTER_MAX_TOKENS = 2048;

// One entity or concept page as collected.
struct CollectedPage {
  std::string slug;  // the file stem
  std::string name;  // front matter `name`, else the slug
  std::string kind;
  std::vector<std::string> aliases;
  fs::path path;
};

// A group as the model answered it.
struct DupGroup {
  std::string canonical;
  std::vector<std::string> members;
};

// One merged-away page in the manifest.
struct MergeChange {
  std::string kind;  // the folder
  std::string merged_slug, merged_name, into_slug, into_name;
  int summaries_relinked = 0;
  std::vector<wiki::MovedSubpage> moved_subpages;
  json to_json() const;
};

// The summaries of one run: their texts and which node links each holds, so the
// summaries linking a page are found without reading every summary for every merged
// page. Refreshed (changed files read again) at the start of every group under the
// wiki lock, and kept current as the run rewrites summaries.
class SummaryLinkIndex {
 public:
  explicit SummaryLinkIndex(fs::path summaries_dir) : dir_(std::move(summaries_dir)) {}
  // Reads the summaries that are new or changed since the last refresh; forgets removed ones.
  void refresh();
  // The file names, in name order, whose text contains "<folder>/<slug>".
  std::vector<std::string> containing(const std::string& folder, const std::string& slug) const;
  const std::string& text(const std::string& file_name) const;
  // A summary rewritten by the run.
  void update(const std::string& file_name, std::string text);

 private:
  struct Entry {
    std::string text;
    fs::file_time_type mtime;
    uintmax_t size = 0;
  };
  void index(const std::string& file_name, bool add);
  fs::path dir_;
  std::map<std::string, Entry> files_;
  // "<folder>/<link token>" to the summaries holding it; a token runs up to the next
  // character no page slug holds.
  std::map<std::string, std::set<std::string>> tokens_;
};

// What the run has done so far, shared by its groups.
struct MergeRun {
  fs::path wiki;
  std::string stamp;
  fs::path run_dir;  // deleted/merge_<stamp>; empty for a dry run
  bool dry = false;
  MergeLog log;
  SummaryLinkIndex summaries;
  std::set<std::string> saved_summaries;  // file names already copied to the backup
  std::vector<MergeChange> changes;
  fs::path backup() const { return run_dir / "backup"; }
};

struct MergeResult {
  json groups = json::array();
  int merged_pages = 0;
  bool dry = false;
  fs::path run_dir;  // created unless dry
  // {"groups", "merged_pages", "dry"} and "backup" when a page was merged.
  json to_json() const;
};

// Runs the merge on the wiki folder; the backup folder lies in its parent's `deleted/`.
MergeResult merge_duplicates(const fs::path& wiki_dir, const MergeLlmCall& call_llm, const JsonCutter& extract_json,
                             bool dry, const MergeLog& log);

// The pages of a folder ("entities" or "concepts") in file-name order.
std::vector<CollectedPage> _collect(const fs::path& folder);
// The pages split by who may read them: one list per set of document-type labels (the
// types of the summaries a page links back to, access.h), each in file-name order, the
// lists in the order of their first page. Only pages of one list are ever shown to the
// model together or merged, so no name crosses a grant.
std::vector<std::vector<CollectedPage>> _same_readers(const fs::path& wiki_dir, const std::string& folder,
                                                      const std::vector<CollectedPage>& pages);
// The user text listing the pages.
std::string cluster_list_text(const std::vector<CollectedPage>& pages);
// The cluster prompt for a label.
std::string cluster_prompt(const std::string& label);
// The groups the model names for the pages (no call for fewer than two pages).
std::vector<DupGroup> _cluster(const std::string& label, const std::vector<CollectedPage>& pages,
                               const MergeLlmCall& call_llm, const JsonCutter& extract_json, const MergeLog& log);
// The index of the page a name denotes: by name key first, then by an alias.
std::optional<size_t> _match_page(const std::string& name, const std::vector<CollectedPage>& pages);

// Merges the others into the canonical page under the held lock (pages read again);
// returns the number of pages merged away.
int _merge_group(const wiki::WikiLock& held, MergeRun& run, const std::string& kind_dir, const CollectedPage& canon,
                 const std::vector<CollectedPage>& others);

// Rewrites, in memory, the summaries linking old_slug to link canon_slug (each read again
// from disk the first time the group touches it); the new texts are put in `rewritten` and
// the run's index. Returns how many summaries changed.
int _rewrite_summary_links(MergeRun& run, const std::string& kind_dir, const std::string& old_slug,
                           const std::string& canon_slug, std::map<std::string, std::string>& rewritten);

// The summary text with the links from old_slug moved to canon_slug: every
// "[[<folder>/<old>]]" replaced; inside the leading front-matter block the `<folder>:`
// list has the slug replaced and duplicates removed; a bullet holding only a link into
// the folder is dropped when the same line already occurred. The text itself when
// nothing changes.
std::string _rewrite_summary_text(const std::string& text, const std::string& folder, const std::string& old_slug,
                                  const std::string& canon_slug);

}  // namespace kb::maintenance
