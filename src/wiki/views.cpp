/*
 * Builds the JSON records and link names behind the wiki's read views, going to the page files and
 * image folders on each call. The folder-wide builders take one decision from the Reader, list
 * pages through view_pages and drop a refused page before its text is read, so records and
 * statistics cover the same pages. A Reader that fails to get an answer refuses, while one without
 * an access object allows. The image and link helpers take no Reader; they reduce the given name
 * to its last component and look it up under the configured folders.
 */
#include "wiki/views.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/paths.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "http/handler.h"
#include "settings/config.h"
#include "wiki/figures.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::wiki {
namespace {


// A page that cannot be read, for instance because it vanished after the listing, counts as empty
// text, so one page does not abort the whole record.
std::string read_or_empty(const fs::path& p) {
  try {
    return read_page(p);
  } catch (...) {
    return {};
  }
}

// Counts matches that do not overlap, as each search resumes behind the last hit: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would never advance.
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

// ---- Reader ----------------------------------------------------------------------------

namespace {

// Stands in for a decision that could not be taken, so callers can use the result without a null
// check.
class NothingReadable : public http::ReadDecision {
 public:
  bool can_read(std::string_view) const override { return false; }
};

class AllReadable : public http::ReadDecision {
 public:
  bool can_read(std::string_view) const override { return true; }
  bool reads_all() const override { return true; }
};

}  // namespace

// Shared through a shared_ptr by copies of a Reader, which may run on different threads; hence the
// mutex beside the data.
struct Reader::Memo {
  std::mutex lock;
  // Guarded by lock: the decision taken for each wiki folder.
  std::vector<std::pair<fs::path, std::shared_ptr<const http::ReadDecision>>> decisions;
};

// Never returns null: no access object gives the shared all-readable decision, a failed or null
// answer the shared refusing one. Only real decisions enter the memo.
std::shared_ptr<const http::ReadDecision> Reader::decision(const fs::path& wiki_dir) const {
  static const auto all = std::make_shared<const AllReadable>();
  static const auto nothing = std::make_shared<const NothingReadable>();
  if (!access) return all;
  // The memo key is normalized as text, so "a/./b" and "a/b" share one entry; links are not
  // resolved.
  const fs::path folder = wiki_dir.lexically_normal();
  if (memo) {
    std::lock_guard<std::mutex> hold(memo->lock);
    for (const auto& [dir, d] : memo->decisions)
      if (dir == folder) return d;
  }
  std::shared_ptr<const http::ReadDecision> d;
  try {
    // Runs without the memo lock, so a slow decision does not hold up other threads. Two threads
    // may therefore both miss and both append the same folder; later lookups return the entry that
    // was appended first.
    d = access->decide(viewer, wiki_dir);
  } catch (const std::exception&) {
    d = nullptr;
  }
  if (!d) return nothing;  // a failure is not kept: the next list asks again
  if (memo) {
    std::lock_guard<std::mutex> hold(memo->lock);
    memo->decisions.emplace_back(folder, d);
  }
  return d;
}

// A default Reader has no access object, so a null reader ends in the all-readable decision.
std::shared_ptr<const http::ReadDecision> decision_of(const Reader* reader, const fs::path& wiki_dir) {
  return reader ? reader->decision(wiki_dir) : Reader{}.decision(wiki_dir);
}

// With a memo the answer comes from the folder's kept decision and so agrees with the lists of the
// same request; without one only this item is asked about. An exception refuses the item.
bool Reader::can_read_file(const fs::path& wiki_dir, std::string_view file_key) const {
  if (!access) return true;
  if (memo) return decision(wiki_dir)->can_read(file_key);
  try {
    return access->can_read_file(viewer, wiki_dir, file_key);
  } catch (const std::exception&) {
    return false;
  }
}

// Asks the access object on each call, past the memo. An exception counts as restricted.
bool Reader::unrestricted() const {
  if (!access) return true;
  try {
    return !access->is_restricted(viewer);
  } catch (const std::exception&) {
    return false;
  }
}

std::string Reader::grant_key() const {
  if (!access) return "*";
  try {
    return access->grant_key(viewer);
  } catch (const std::exception&) {
    // A fingerprint no grant set has: a cached result is then shared with nobody.
    return "?";
  }
}

// Only symbolic links go through the is_inside check; a link whose target stays within the folder
// is kept.
std::vector<fs::path> view_pages(const fs::path& folder) {
  std::vector<fs::path> pages = list_pages(folder);
  std::erase_if(pages, [&](const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(p, ec) && !core::is_inside(folder, p);
  });
  return pages;
}

Reader reader_of(http::Handler& handler) {
  Reader reader;
  reader.viewer = handler._viewer();
  reader.access = handler._access();
  reader.memo = std::make_shared<Reader::Memo>();
  return reader;
}

// ---- Titles ----------------------------------------------------------------------------

// ---- Structure and comparison ----------------------------------------------------------

json build_structure(const fs::path& wiki_dir, const Reader& reader) {
  // "wiki_small" gives the tag "small"; a folder without the prefix keeps its whole name.
  std::string tag = wiki_dir.filename().string();
  if (tag.starts_with("wiki_")) tag = tag.substr(5);
  json summaries = json::array();
  size_t no_link = 0, parse_errors = 0;
  const auto decision = reader.decision(wiki_dir);
  for (const auto& page : view_pages(wiki_dir / SUMMARIES)) {
    const std::string file = page.filename().string();
    // The file key is folder name, slash and file name. Skipping here keeps a refused page out of
    // the counters below as well as out of the list.
    if (!decision->can_read(std::string(SUMMARIES) + "/" + file)) continue;
    const std::string text = read_or_empty(page);
    const FrontMatter front = read_front_text(text);
    const auto entities = front_list(text, "entities");
    const auto concepts = front_list(text, "concepts");
    const bool parse_error = core::contains(text, "parse_error: true");
    if (entities.empty() && concepts.empty()) ++no_link;
    if (parse_error) ++parse_errors;
    summaries.push_back(json{{"file", file},
                             {"title", page_title(text, page.stem().string())},
                             {"doc_type", front.get("doc_type")},
                             {"attributes", front_attrs(text)},
                             {"entities", entities},
                             {"concepts", concepts},
                             {"parse_error", parse_error},
                             {"chars", core::cp_length(text)},
                             {"ingested", front.get("ingested")},
                             {"edited", front.get("edited")}});
  }
  // Captured by reference and raised by both calls of nodes, so it adds up entities and concepts.
  size_t single_source = 0;
  auto nodes = [&](const char* folder) {
    json list = json::array();
    for (const auto& page : view_pages(wiki_dir / folder)) {
      if (!decision->can_read(std::string(folder) + "/" + page.filename().string())) continue;
      const std::string text = read_or_empty(page);
      const FrontMatter front = read_front_text(text);
      const std::string slug = page.stem().string();
      // Counts link occurrences, so two links to the same summary give 2. Pages with 0 or 1 both
      // raise single_source.
      const size_t backlinks = count_of(text, "[[summaries/");
      if (backlinks <= 1) ++single_source;
      list.push_back(json{{"slug", slug},
                          {"name", front.get("name").empty() ? slug : front.get("name")},
                          {"kind", front.get("kind")},
                          {"backlinks", backlinks}});
    }
    return list;
  };
  // Both calls must come before stats is built, which reads their sizes and single_source; the
  // lists are moved away only after that.
  json entities = nodes(ENTITIES);
  json concepts = nodes(CONCEPTS);
  json stats = {{"summaries", summaries.size()},       {"entities", entities.size()},
                {"concepts", concepts.size()},         {"no_link_summaries", no_link},
                {"parse_errors", parse_errors},        {"single_source", single_source}};
  return json{{"tag", tag}, {"summaries", std::move(summaries)}, {"entities", std::move(entities)},
              {"concepts", std::move(concepts)}, {"stats", std::move(stats)}};
}

// Merges the summary pages of all tags into one row per file name, in the order the names are
// first met.
json build_compare(const Reader& reader) {
  const fs::path base = settings::paths_for().base;
  const std::vector<std::string> tags = list_wiki_tags(base);
  struct Row {
    std::string file;
    std::vector<std::string> tags;
    std::string title;
    bool titled = false;
  };
  std::vector<Row> rows;
  // Maps a file name to its index in rows. An index stays valid when the vector grows, where a
  // pointer could dangle.
  std::map<std::string, size_t> at;
  for (const auto& tag : tags) {
    const fs::path wiki_dir = base / ("wiki_" + tag);
    const auto decision = reader.decision(wiki_dir);
    for (const auto& page : view_pages(wiki_dir / SUMMARIES)) {
      const std::string file = page.filename().string();
      if (!decision->can_read(std::string(SUMMARIES) + "/" + file)) continue;
      auto it = at.find(file);
      if (it == at.end()) {
        // The index is taken before the push, so it equals the position of the new row.
        it = at.emplace(file, rows.size()).first;
        rows.push_back(Row{file, {}, page.stem().string(), false});
      }
      Row& row = rows[it->second];
      row.tags.push_back(tag);
      // The first title that differs from the file stem wins. If x.md yields "x" under the first
      // tag and "Report" under the second, the row gets "Report" and later copies are not read; if
      // none differs, the stem stays.
      if (!row.titled) {
        const std::string stem = page.stem().string();
        const std::string title = page_title(read_or_empty(page), stem);
        if (title != stem) {
          row.title = title;
          row.titled = true;
        }
      }
    }
  }
  json pages = json::array();
  for (const auto& r : rows) pages.push_back(json{{"file", r.file}, {"tags", r.tags}, {"title", r.title}});
  return json{{"tags", tags}, {"pages", std::move(pages)}};
}

// ---- Images and links ------------------------------------------------------------------

std::string kb_uncat() { return doctypes::doc_type_other(); }

std::string image_url(const std::string& folder, const std::string& file) {
  return "/images/" + core::percent_encode(folder) + "/" + core::percent_encode(file);
}

// For "docs/report.pdf" the folder is sources/images/report. An unusable name or a missing folder
// gives an empty array.
json page_images(const std::string& source) {
  json records = json::array();
  const std::string name = core::last_component_or_empty(source);
  if (name.empty()) return records;
  const std::string stem = fs::path(name).stem().string();
  // Removing the extension can create a special name: the stem of "..." is "..", which would lead
  // out of images. So the stem is checked again.
  if (core::last_component_or_empty(stem).empty()) return records;
  const fs::path folder = settings::paths_for().sources / "images" / stem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return records;
  const auto descriptions = load_descriptions(folder);
  const auto sections = load_sections(folder);
  std::vector<std::string> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.empty() || file[0] == '_') continue;
    // A separate error code, so that trouble with one entry does not end the loop, which stops on
    // ec.
    std::error_code fec;
    if (it->is_directory(fec)) continue;
    // A link that leads out of the folder is never served, so it is not offered either.
    if (it->is_symlink(fec) && !core::is_inside(folder, it->path())) continue;
    files.push_back(file);
  }
  // A listing that breaks off midway is dropped whole, not returned in part.
  if (ec) return json::array();
  // Directory order is unspecified; sorting makes it repeatable. It compares characters, so
  // "10.png" comes before "2.png".
  std::sort(files.begin(), files.end());
  const std::string uncat = kb_uncat();
  for (const auto& file : files) {
    auto s = sections.find(file);
    auto d = descriptions.find(file);
    records.push_back(json{{"name", file},
                           {"url", image_url(stem, file)},
                           {"section", s == sections.end() ? uncat : s->second},
                           {"desc", d == descriptions.end() ? std::string() : d->second}});
  }
  return records;
}

// Only the last component counts, so "docs/a.pdf" is looked up as sources/a.pdf. A file system
// error gives the empty string, as for a missing file.
std::string source_file_ref(const std::string& source) {
  const std::string name = core::last_component_or_empty(source);
  if (name.empty()) return "";
  std::error_code ec;
  return fs::is_regular_file(settings::paths_for().sources / name, ec) ? name : "";
}

// Swaps the extension: "report.pdf" and "report.docx" both lead to "report.md".
std::string staging_ref(const std::string& source) {
  const std::string name = core::last_component_or_empty(source);
  if (name.empty()) return "";
  const std::string staged = fs::path(name).stem().string() + ".md";
  if (core::last_component_or_empty(staged).empty()) return "";
  std::error_code ec;
  return fs::is_regular_file(settings::paths_for().staging / staged, ec) ? staged : "";
}

// Goes from the summary page to the source named in its front matter. The two lookups are
// independent, so one link may be empty while the other is set.
std::pair<std::string, std::string> entry_refs(const std::string& summary_file) {
  const std::string name = core::last_component_or_empty(summary_file);
  if (name.empty()) return {};
  const fs::path page = settings::paths_for().wiki / SUMMARIES / name;
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return {};
  const std::string source = read_front(page).get("source");
  if (source.empty()) return {};
  return {source_file_ref(source), staging_ref(source)};
}

}  // namespace kb::wiki
