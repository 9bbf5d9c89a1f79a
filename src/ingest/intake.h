// Import intake: the classification of an imported file against what the workspace holds
// (content first, then name), the remembered document type and language of each file
// (pending_doctypes.json), and the entry reset that sends a changed document through the
// pipeline again (also the first half of re-analysis).
//
// Thread-safety: request threads and the build loop share pending_doctypes.json; one
// process-wide mutex serialises its read-change-write. Entry resets change wiki pages
// under the wiki folder's mutex (wiki::WikiLock) where they rewrite node pages.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kb::wiki {
class WikiLock;
class BacklinkIndex;
}  // namespace kb::wiki

namespace kb::ingest {

namespace fs = std::filesystem;

// Whether a file name has an accepted suffix (the convertible extensions, any case).
bool is_allowed_name(const std::string& name);

// The sorted file names of a folder: no sub-folders, no names ending ".retry" or ".error",
// no temporary files; only those ending in `suffix` when one is given. A missing folder
// gives none.
std::vector<std::string> list_names(const fs::path& folder, const std::string& suffix = "");

// What sources/ and staging/ hold, kept between intakes and brought up to date from what
// changed in those folders (intake.cpp).
struct KeptImport;

// The names, stems and digests an intake classifies against: sources/ and staging/ as
// kept, with inbox/ and the names this intake took in laid over them. The rules read as if
// inbox/, sources/, staging/ and then the taken names were added in that order: a stem or
// slug belongs to the first file that held it, a digest stands for the last file found
// with it.
struct ImportIndex {
  std::shared_ptr<const KeptImport> kept;
  // inbox/ and the taken names.
  std::set<std::string> names;
  std::set<std::string> stems;
  // Digest -> file name, over the kept one; an empty name: the digest stands for no file.
  std::map<std::string, std::string> hashes;
  std::map<std::string, std::string> by_name;  // file name -> digest, over the kept one
  // The inbox file that holds a stem or a slug (before the kept owners), and the taken
  // name that holds one no other file held.
  std::map<std::string, std::string> stem_owner;
  std::map<std::string, std::string> slug_owner;
  // Names taken in by this intake whose bytes may not have landed yet.
  std::set<std::string> taken;
};

// One intake at a time: an upload or folder import classifies and writes its files under
// this lock, so two requests never both take one stem or both save the same bytes.
std::mutex& intake_mutex();

// Built from inbox/ (listed each time: it holds only the queue), sources/ and staging/
// (kept between calls: only the files their change feeds name as changed since the last
// call are looked at again, the source named at the front of each staging copy read once
// per change) and the current wiki's summaries/ (those asked of the folder's change feed
// by name, not held in `stems`). The digests of sources/ and inbox/ come from the content
// index (.content_index.json in the workspace base), keyed by name, size and modification
// time: only new or changed files are hashed. The caller holds intake_mutex while it uses
// the index.
ImportIndex _import_index();
// Builds the kept part on a thread of its own (under intake_mutex), so that the first
// intake after a start finds it made: the server's start calls it.
void warm_import_index();
// The same built from a whole listing of every folder, leaving the kept one alone: what
// the kept one must agree with.
ImportIndex _fresh_import_index();
// Every name, stem, digest and owner the index gives, as one value (for comparing two).
json _import_index_view(const ImportIndex& index);
// Another file that holds the name's stem (or slug) in inbox/, staging/ or sources/;
// nothing when the stem is free or held by the same name.
std::optional<std::string> stem_taken_by(const std::string& name, const ImportIndex& index);
// The file's stem: its name without the last suffix.
std::string file_stem(const std::string& name);

// (kind, reason): kind "new", "same" or "updated"; reasons are Chinese only.
std::pair<std::string, std::string> _import_kind(const std::string& name, std::string_view data,
                                                 const ImportIndex& index);
void add_to_index(ImportIndex& index, const std::string& name, const std::string& digest);

// ---- Remembered type and language (pending_doctypes.json in the workspace base).
fs::path pending_file();
// Stores the normalised type (null without one) and the language reduced to "en"/"zh"
// (null without one) under the file's stem; nothing when both are empty.
void _remember_doctype(const std::string& file_name, const std::string& doc_type, const std::string& lang);
void remember_for_stem(const std::string& stem, const std::string& doc_type, const std::string& lang);
// What an entry reset remembers for an entry's staging file: its stem, the page's
// `doc_type` (when kept) and label language.
struct ResetMemo {
  std::string stem;
  std::string doc_type;
  std::string lang;
};
// remember_for_stem for many stems in one write of the file (a reset of many entries,
// which would otherwise rewrite the whole file once per entry).
void remember_many(const std::vector<ResetMemo>& memos);
// The same for many stems in one read-change-write.
void remember_for_stems(const std::vector<std::string>& stems, const std::string& doc_type, const std::string& lang);
struct Remembered {
  std::optional<std::string> doc_type;
  std::optional<std::string> lang;
};
Remembered _take_doctype(const std::string& stem);
void _forget_doctype(const std::string& stem);
// For a file that left the pipeline without being built (its conversion failed, its bytes
// did not land): forgets its stem's choice unless another version of it still waits in
// inbox/ or staging/.
void forget_unqueued(const std::string& name);

// ---- Entry reset.
// Resets the entry of a changed document: {entry, prepared, prep_note, backup?}.
json _prepare_update(const std::string& file_name);
// Resets one summary entry so the build loop extracts it again: {ok, file, ...}. Runs
// under the wiki folder's lock in an order an interruption cannot lose the entry by: whole
// copies of the page, its sub-pages, the node pages it changes and its merge markers land
// in the backup folder before anything changes; then the type and language are
// remembered and the source goes back into inbox/ (when the staging copy is missing);
// then back-links, markers and the retry counter go; the page goes last. With an index,
// the node pages to change are taken from it instead of reading every node page.
json _reanalyze_prepare(const std::string& summary_file, bool keep_type, const fs::path& backup_dir,
                        bool stale_staging, const wiki::BacklinkIndex* index = nullptr, bool remembered = false);
// Remembers, in one write, what _reanalyze_prepare would remember for each summary page
// that a reset (without a stale staging copy) would not skip; their resets then pass
// `remembered`.
void _remember_resets(const std::vector<std::string>& summary_files, bool keep_type);
// Removes the summary's back-links from entity and concept pages; pages left without any
// back-link are deleted and returned as "<folder>/<file>". With a backup folder, every
// page changed or deleted is copied there first, whole (under entities/ or concepts/).
std::vector<std::string> _strip_backlinks(const std::string& summary_slug, const std::string& log_tag,
                                          const std::optional<fs::path>& backup_dir = std::nullopt);
// The same with the wiki folder's lock held, over the given node pages (those that link
// the summary; others are left as they are), without backup.
std::vector<std::string> _strip_backlinks(const wiki::WikiLock& held, const std::string& summary_slug,
                                          const std::string& log_tag, const std::vector<fs::path>& pages);

// A new backup folder deleted/<prefix>_<YYYYmmdd_HHMMSS>[_<n>], created by this call.
fs::path new_backup_dir(const std::string& prefix);

// ---- Taking files in (upload and folder import).
struct IntakeLists {
  json saved = json::array();     // new files ("imported" for the folder import)
  json rejected = json::array();
  json skipped = json::array();
  json updated = json::array();
};
// Classifies one file and writes it into inbox/ (atomically, its remembered type and
// language stored first); adds it to the index. The name is taken without surrounding
// blanks. A name whose stem another document holds is refused with the reason in the UI
// language. Throws on a failed write. The caller holds intake_mutex.
void take_in(const std::string& name, std::string_view data, ImportIndex& index, IntakeLists& lists,
             const std::string& doc_type, const std::string& ui_lang);

// take_in for many files at once (an upload's parts): every file is classified first,
// the remembered types of all that are taken are stored in one write, then the bytes
// land. The caller holds intake_mutex.
struct IntakeFile {
  std::string name;
  std::string_view data;
};
void take_in_all(const std::vector<IntakeFile>& files, ImportIndex& index, IntakeLists& lists,
                 const std::string& doc_type, const std::string& ui_lang);

}  // namespace kb::ingest
