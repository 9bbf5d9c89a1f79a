// The read side of the wiki for the web front end and the chat: display titles, the
// structure statistics of a wiki folder, the side-by-side comparison of the wiki folders of
// several model tags, the extracted images of an entry, and the links of an entry to its
// kept upload and its converted text.
//
// Every view reads the pages from disk on each call and caches nothing, but for the list of
// entries (GET /api/wiki), which the catalogue keeps up to date page by page (catalogue.h). Every view is
// filtered through a Reader: the viewer's read decisions, taken once per list, so a list
// leaves out what the viewer may not read and a single item it may not read looks
// missing. Functions are safe to call from any thread; none of them locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/gate.h"
#include "wiki/front_matter.h"  // page_title

namespace kb::http {
class Handler;
}  // namespace kb::http

namespace kb::wiki {

namespace fs = std::filesystem;

// Who reads: the viewer record, taken once per request (nothing: no account applies,
// unrestricted), and the access decisions every read goes through; nothing here decides
// by itself. A default Reader (no access) reads everything.
//
// A list takes one decision (decision) and asks it for each item; a single item may ask
// can_read_file. A decision that fails reads nothing. The Reader of a request (reader_of)
// keeps the first decision for each wiki folder for the rest of the request, so a chat
// that lists, searches and builds its context takes the folder's labels once; copies of
// that Reader share what it kept (under the memo's own lock).
struct Reader {
  struct Memo;
  std::optional<json> viewer;
  std::shared_ptr<http::ReadAccess> access;  // null: everything readable
  std::shared_ptr<Memo> memo;                // null: every list decides afresh

  // The decisions of one list over a wiki folder.
  std::shared_ptr<const http::ReadDecision> decision(const fs::path& wiki_dir) const;
  // Whether the item (a file key, "\" read as "/") of that wiki folder may be read.
  bool can_read_file(const fs::path& wiki_dir, std::string_view file_key) const;
  // Whether the viewer reads everything.
  bool unrestricted() const;
  // The grants fingerprint ("*" unrestricted): what cached results are shared by.
  std::string grant_key() const;
};

// The decisions of a list for an optional reader (nullptr reads everything).
std::shared_ptr<const http::ReadDecision> decision_of(const Reader* reader, const fs::path& wiki_dir);

// The pages of a folder (list_pages) that the views serve: a link that leads out of the
// folder is left out, since the single-page routes refuse it.
std::vector<fs::path> view_pages(const fs::path& folder);

// The Reader of a request: its viewer taken now and the handler's read access.
Reader reader_of(http::Handler& handler);

// The structure record of a wiki folder ({tag, summaries, entities, concepts, stats}).
json build_structure(const fs::path& wiki_dir, const Reader& reader);

// The comparison record of the wiki folders of all known tags ({tags, pages}).
json build_compare(const Reader& reader);

// The Other type name in the knowledge-base language: the section of images without one.
std::string kb_uncat();

// The image records ({name, url, section, desc}) of sources/images/<stem of source>/.
json page_images(const std::string& source);

// For a summary page of the current wiki folder: the source file name when
// sources/<source> is a file, and "<source stem>.md" when that staging file exists; each
// empty otherwise, both empty when the page or its source is missing.
std::pair<std::string, std::string> entry_refs(const std::string& summary_file);

// The two links of a source name alone (used by entry_refs and the page view).
std::string source_file_ref(const std::string& source);
std::string staging_ref(const std::string& source);

// "/images/<folder>/<file>" with both names percent-encoded as UTF-8.
std::string image_url(const std::string& folder, const std::string& file);

}  // namespace kb::wiki
