// Access decisions by document type: which wiki pages, source files, retrieval chunks and
// reports a viewer may read. This is the only unit that decides; every view, search, chat,
// tool and report route asks it through http::ReadAccess (the Access class below).
//
// Three layers: each item (a page or a file, named by its file key) carries a label set,
// the document-type ids its content comes from; each account may carry `grants`, the ids
// it may read; and one rule: an unrestricted viewer reads everything, a restricted one an
// item only when its label set is not empty and every label in it is granted. Broken or
// unknown data fails closed: an item without labels is unreadable to restricted viewers.
// Unrestricted viewers are decided before any label is looked at, without touching the
// file system.
//
// Labels are read from the leading front-matter block of a page only (the first
// `doc_type`, `source` or `parent` there decides) and kept per wiki folder in the label
// map cache, keyed by the folder's canonical path, with the folder's signature (the name,
// size and modification time of every page of its four page folders). A change of the
// signature rebuilds the map on the next decision.
//
// Thread-safety: request threads call every function at once. The cache table is guarded
// by its own mutex, held only for a lookup or a store; a map is built outside it and is
// read-only once stored (of two builds racing for one folder, the later store wins). The
// grants are never cached: they come with the viewer, read afresh for every request.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "doctypes/ids.h"
#include "http/gate.h"

namespace kb::auth {

namespace fs = std::filesystem;

class Gate;

// The label of a summary page without a `doc_type`; it can be granted like any other id.
inline constexpr const char* UNCLASSIFIED = "dt:none";

using LabelSet = std::set<std::string>;
// File key to label set for one wiki folder.
using LabelMap = std::unordered_map<std::string, LabelSet>;
// The granted ids of a restricted viewer; nothing for an unrestricted one.
using Grants = std::optional<std::set<std::string>>;

// The id of a document-type text: trimmed; empty gives UNCLASSIFIED; else its id through
// the type label map (a name in either language gives its id, an unknown text stays as it
// is).
std::string _dtid(std::string_view doc_type);
std::string _dtid(std::string_view doc_type, const std::map<std::string, doctypes::DocTypeLabel>& labels);

// Unrestricted (nothing) for no viewer, an empty record, an administrator, and an account
// without `grants` (absent or null); an array grants its elements as text, trimmed, empty
// ones dropped; a `grants` of any other kind, or a viewer that is not a record, grants
// nothing.
Grants grants_of(const std::optional<json>& viewer);
// "*" unrestricted; "-" restricted with no granted id; else the granted ids sorted by code
// point and joined by ",".
std::string grant_key(const std::optional<json>& viewer);
bool is_restricted(const std::optional<json>& viewer);
// The rule: unrestricted reads all; an empty label set nothing; else every label granted.
bool can_read(const std::optional<json>& viewer, const LabelSet& labels);
bool can_read(const Grants& grants, const LabelSet& labels);

// What the label map of a wiki folder was built from: per page folder (summaries,
// entities, concepts, enrichments) the name, size and modification time of each page.
struct PageStamp {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const PageStamp&) const = default;
};
using WikiSignature = std::vector<std::vector<PageStamp>>;
WikiSignature wiki_signature(const fs::path& wiki_dir);

// The map built afresh from the pages (no cache).
LabelMap _build_label_map(const fs::path& wiki_dir);
// The cached map of a wiki folder, rebuilt when its signature changed.
std::shared_ptr<const LabelMap> label_map(const fs::path& wiki_dir);
// Empties the cache (the signature notices every change; tests and benchmarks use it).
void invalidate();

// The labels of an item ("\" read as "/"); empty when the map does not know it.
LabelSet labels_of_file(const fs::path& wiki_dir, std::string_view file_key);
bool can_read_file(const std::optional<json>& viewer, const fs::path& wiki_dir, std::string_view file_key);
// A source file by its base name ("sources/<base name>"); a source no summary names is
// unreadable to restricted viewers.
bool can_read_source(const std::optional<json>& viewer, const fs::path& wiki_dir, std::string_view file_name);
// The decisions of one list: the grants and the label map taken once.
std::shared_ptr<const http::ReadDecision> decide(const std::optional<json>& viewer, const fs::path& wiki_dir);

// The chunks (anything with a `file` member) the viewer may read, in their order; the
// list unchanged for an unrestricted viewer. A chunk without an owner (empty file) is
// dropped for restricted viewers.
template <typename Chunk>
std::vector<Chunk> filter_chunks(const std::optional<json>& viewer, const fs::path& wiki_dir,
                                 const std::vector<Chunk>& chunks) {
  return http::filter_chunks(*decide(viewer, wiki_dir), chunks);
}
// The records whose field value names a readable item (http::record_file_key).
json filter_files(const std::optional<json>& viewer, const fs::path& wiki_dir, const json& records,
                  const std::string& field = "file");

// Whether the viewer may open a report whose access text (its creator's grant_key; blank
// or missing counts as "*") is given: unrestricted viewers always; "*" never; "-" always;
// else when every part between commas is granted.
bool can_read_report(const std::optional<json>& viewer, std::string_view access_text);

// Nothing when unrestricted (all types); else the granted ids, sorted.
std::optional<std::vector<std::string>> visible_doctype_ids(const std::optional<json>& viewer);

// The distinct non-empty `doc_type` values (trimmed, as written) of the folder's summary
// pages; a read failure ends the scan with what was found so far.
std::set<std::string> _doctypes_in_use(const fs::path& wiki_dir);
// The grant choices of the accounts screen: {id, zh, en} (plus retired / in_use / orphan
// marks where true) for dt:0 to dt:4, the customer types in store order (retired ones
// included), dt:other, then, with a wiki folder, the type texts in use that no known type
// has (orphans), and last always dt:none.
json all_doctype_choices(const std::optional<fs::path>& wiki_dir = std::nullopt);

// The unit behind the service's read-access seam; the live wiki folder is the current
// one of the settings.
class Access : public http::ReadAccess {
 public:
  bool can_read(const std::optional<json>& viewer, const std::string& file_key) override;
  bool can_read_report(const std::optional<json>& viewer, const std::string& access_text) override;
  std::string grant_key(const std::optional<json>& viewer) override;
  bool can_read_source(const std::optional<json>& viewer, const fs::path& wiki_dir,
                       const std::string& source_name) override;
  bool is_restricted(const std::optional<json>& viewer) override;
  std::shared_ptr<const http::ReadDecision> decide(const std::optional<json>& viewer,
                                                   const fs::path& wiki_dir) override;
  bool can_read_file(const std::optional<json>& viewer, const fs::path& wiki_dir,
                     std::string_view file_key) override;
  std::optional<std::vector<std::string>> visible_doctype_ids(const std::optional<json>& viewer) override;
};

// Sets Access on the HTTP service and fills the gate's grant-choice hook.
void register_access(Gate& gate);

}  // namespace kb::auth
