/*
 * Turns a viewer record and a wiki folder into yes-or-no read decisions. A question first reduces
 * the viewer to its granted ids; with no restriction the answer is given there. Otherwise the file
 * key is looked up in a label map built from the front matter and links of the wiki pages, and its
 * labels are compared with the grants. The one state shared between calls is the table of built
 * maps, which is checked against fresh file stamps at every lookup. The Access methods at the end
 * forward to the free functions, and register_access installs them in the HTTP service.
 */
#include "auth/access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "auth/gate.h"
#include "core/paths.h"
#include "core/text.h"
#include "doctypes/store.h"
#include "http/server.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::auth {
namespace {

// The page folders whose pages carry labels, in signature order.
const char* const PAGE_FOLDERS[] = {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS, wiki::ENRICHMENTS};

// The pages a folder contributes: the names list_pages lists ("*.md", not hidden, regular
// files), each with its size and time from one stat.
std::vector<PageStamp> stamp_folder(const fs::path& folder) {
  std::vector<PageStamp> stamps;
  DIR* dir = ::opendir(folder.c_str());
  // A missing folder gives the same empty list as a folder without pages, so a wiki that is only
  // partly set up still has a valid signature.
  if (!dir) return stamps;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const size_t len = std::strlen(e->d_name);
    // The length test keeps the suffix pointer inside the name: "a.md" has length 4 and is
    // compared from index 1.
    if (len <= 3 || e->d_name[0] == '.' || std::strcmp(e->d_name + len - 3, ".md") != 0) continue;
    struct stat st;
    // Flag 0 follows symbolic links, so a link to a regular file is stamped with the size and time
    // of its target. A page that vanishes between readdir and the stat is skipped.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
    stamps.push_back(PageStamp{e->d_name, static_cast<int64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  // readdir promises no order. Without the sort, an unchanged folder could compare unequal and
  // force a rebuild.
  std::sort(stamps.begin(), stamps.end(), [](const PageStamp& a, const PageStamp& b) { return a.name < b.name; });
  return stamps;
}

// Makes different spellings of one folder share a cache entry. weakly_canonical also accepts a
// path whose last parts don't exist yet; if it fails, the absolute path is tidied by text alone,
// without resolving links.
std::string cache_path_of(const fs::path& wiki_dir) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(wiki_dir, ec);
  if (ec) canon = fs::absolute(wiki_dir, ec).lexically_normal();
  return canon.string();
}

// A built map with the signature it was built under. The shared pointer lets a decision go on
// reading its map after the entry is replaced or the cache cleared.
struct CacheEntry {
  WikiSignature signature;
  std::shared_ptr<const LabelMap> map;
};

std::mutex LABEL_CACHE_LOCK;
// Guarded by LABEL_CACHE_LOCK; maps in it are never changed once stored.
std::map<std::string, CacheEntry> LABEL_CACHE;

// Turns a read failure into an empty result so that each caller picks its own reaction: the label
// map skips the page, while _doctypes_in_use stops its scan.
std::optional<std::string> read_text(const fs::path& page) {
  try {
    return wiki::read_page(page);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The base name of a source value: its text after the last "/".
std::string base_name(std::string_view value) {
  const size_t slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

// Every back-link slug of an entity or concept page: the text after "[[summaries/" up to
// the first "]" or "|", trimmed; an empty capture is no link.
std::vector<std::string> backlink_slugs(std::string_view text) {
  static constexpr std::string_view head = "[[summaries/";
  std::vector<std::string> slugs;
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    const size_t start = at + head.size();
    // "[[summaries/report|Q1]]" gives "report". A link that is never closed takes the rest of the
    // text as its slug.
    const size_t end = text.find_first_of("]|", start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop == start) continue;
    slugs.push_back(core::trim(text.substr(start, stop - start)));
  }
  return slugs;
}

// The decision for a restricted viewer. It holds its own grants and one map, so every item of a
// list is judged against the same state even if pages change meanwhile.
class LabelDecision : public http::ReadDecision {
 public:
  LabelDecision(std::set<std::string> grants, std::shared_ptr<const LabelMap> map)
      : grants_(std::move(grants)), map_(std::move(map)) {}
  bool can_read(std::string_view file_key) const override {
    const auto it = map_->find(wiki::normalize_file_key(file_key));
    // A key the map lacks is refused. The explicit Grants selects the overload that takes granted
    // ids, and auth:: is needed because the member's name hides the free functions.
    return it != map_->end() && auth::can_read(Grants(grants_), it->second);
  }

 private:
  std::set<std::string> grants_;
  std::shared_ptr<const LabelMap> map_;
};

class AllDecision : public http::ReadDecision {
 public:
  bool can_read(std::string_view) const override { return true; }
  bool reads_all() const override { return true; }
};

}  // namespace

// ---- Ids and grants --------------------------------------------------------------------

std::string _dtid(std::string_view doc_type, const std::map<std::string, doctypes::DocTypeLabel>& labels) {
  const std::string text = core::trim(doc_type);
  if (text.empty()) return UNCLASSIFIED;
  const std::string id = doctypes::doctype_id(text, labels);
  // An empty id must not get into a label set, where it would match no grant, since grants_of
  // drops empty ids.
  return id.empty() ? UNCLASSIFIED : id;
}

std::string _dtid(std::string_view doc_type) {
  // Blank text is answered before the type label map is fetched, as its result doesn't depend on
  // it.
  if (core::trim(doc_type).empty()) return UNCLASSIFIED;
  return _dtid(doc_type, doctypes::doc_type_label_map());
}

Grants grants_of(const std::optional<json>& viewer) {
  if (!viewer || viewer->is_null()) return std::nullopt;
  // An empty set and nullopt are opposites here: the set means restricted with nothing granted,
  // nullopt means no restriction.
  if (!viewer->is_object()) return std::set<std::string>{};
  if (viewer->empty()) return std::nullopt;
  if (core::get_string(*viewer, "role") == "admin") return std::nullopt;
  const auto it = viewer->find("grants");
  if (it == viewer->end() || it->is_null()) return std::nullopt;
  std::set<std::string> ids;
  if (!it->is_array()) return ids;
  for (const auto& g : *it) {
    // Elements that aren't strings are granted by their JSON text: ["dt:1 ", "", 7] gives {"dt:1",
    // "7"}.
    const std::string id = core::trim(g.is_string() ? g.get<std::string>() : core::dump_compact(g));
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

// Two viewers with the same grants get the same key whatever order their grants were listed in.
// The order is by text, not number: dt:2 and dt:10 give "dt:10,dt:2". can_read_report reads this
// format back, so the two must change together.
std::string grant_key(const std::optional<json>& viewer) {
  const Grants grants = grants_of(viewer);
  if (!grants) return "*";
  if (grants->empty()) return "-";
  // std::set of UTF-8 texts orders by byte, which is code-point order.
  return core::join(std::vector<std::string>(grants->begin(), grants->end()), ",");
}

bool is_restricted(const std::optional<json>& viewer) { return grants_of(viewer).has_value(); }

bool can_read(const Grants& grants, const LabelSet& labels) {
  if (!grants) return true;
  // This test is needed because all_of over an empty range is true, which would open unlabelled
  // items to every restricted viewer.
  if (labels.empty()) return false;
  // With labels dt:0 and dt:2, a viewer granted only dt:0 is refused: one missing grant is enough.
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return grants->count(l) > 0; });
}

bool can_read(const std::optional<json>& viewer, const LabelSet& labels) { return can_read(grants_of(viewer), labels); }

// ---- Label map -------------------------------------------------------------------------

WikiSignature wiki_signature(const fs::path& wiki_dir) {
  // Stats the pages without opening them. The fixed folder order lets two signatures be compared
  // position by position.
  WikiSignature sig;
  for (const char* folder : PAGE_FOLDERS) sig.push_back(stamp_folder(wiki_dir / folder));
  return sig;
}

// Summaries must come first: they fill summary_label, from which the entity, concept and
// enrichment pages below take their labels. A page that can't be read gets no entry, and an
// unreadable summary also counts as gone for the pages that link to it.
LabelMap _build_label_map(const fs::path& wiki_dir) {
  LabelMap map;
  const auto type_labels = doctypes::doc_type_label_map();
  std::unordered_map<std::string, std::string> summary_label;  // slug -> id
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) {
    const auto text = read_text(page);
    if (!text) continue;
    const std::string file = page.filename().string();
    const std::string label = _dtid(wiki::front_first(*text, "doc_type"), type_labels);
    summary_label[page.stem().string()] = label;
    map[std::string(wiki::SUMMARIES) + "/" + file] = {label};
    const std::string source = base_name(wiki::front_first(*text, "source"));
    if (source.empty()) continue;
    // One summary also labels the files it came from: source "in/report.docx" labels
    // "sources/report.docx" and, on the next line, "staging/report.md".
    map["sources/" + source] = {label};
    map["staging/" + fs::path(source).stem().string() + ".md"] = {label};
  }
  for (const char* folder : {wiki::ENTITIES, wiki::CONCEPTS}) {
    for (const auto& page : wiki::list_pages(wiki_dir / folder)) {
      const auto text = read_text(page);
      if (!text) continue;
      // The set collects the label of every linked summary: links to a dt:1 and a dt:3 summary
      // give {dt:1, dt:3}, so a reader needs both. A page with no links keeps the empty set.
      LabelSet labels;
      const std::vector<std::string> slugs = backlink_slugs(*text);
      for (const auto& slug : slugs) {
        const auto it = summary_label.find(slug);
        if (it == summary_label.end()) {
          // One link to a summary that is gone leaves the whole page unlabelled.
          labels.clear();
          break;
        }
        labels.insert(it->second);
      }
      map[std::string(folder) + "/" + page.filename().string()] = std::move(labels);
    }
  }
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::ENRICHMENTS)) {
    const auto text = read_text(page);
    if (!text) continue;
    // An enrichment takes the label of its parent summary, named by file stem. If no such summary
    // was read, the page is stored with an empty set.
    const auto it = summary_label.find(wiki::front_first(*text, "parent"));
    LabelSet labels;
    if (it != summary_label.end()) labels.insert(it->second);
    map[std::string(wiki::ENRICHMENTS) + "/" + page.filename().string()] = std::move(labels);
  }
  return map;
}

std::shared_ptr<const LabelMap> label_map(const fs::path& wiki_dir) {
  const std::string key = cache_path_of(wiki_dir);
  // The signature is taken before the build. If a page changes while the map is being built, the
  // stored signature is the older one, so the next call sees a difference and rebuilds. Taken
  // afterwards, it could vouch for a map that missed the change.
  WikiSignature sig = wiki_signature(wiki_dir);
  {
    std::lock_guard<std::mutex> lock(LABEL_CACHE_LOCK);
    const auto it = LABEL_CACHE.find(key);
    if (it != LABEL_CACHE.end() && it->second.signature == sig) return it->second.map;
  }
  auto map = std::make_shared<const LabelMap>(_build_label_map(wiki_dir));
  std::lock_guard<std::mutex> lock(LABEL_CACHE_LOCK);
  LABEL_CACHE[key] = CacheEntry{std::move(sig), map};
  return map;
}

// Only drops the table's references; decisions already handed out keep their maps alive.
void invalidate() {
  std::lock_guard<std::mutex> lock(LABEL_CACHE_LOCK);
  LABEL_CACHE.clear();
}

LabelSet labels_of_file(const fs::path& wiki_dir, std::string_view file_key) {
  const auto map = label_map(wiki_dir);
  const auto it = map->find(wiki::normalize_file_key(file_key));
  return it == map->end() ? LabelSet{} : it->second;
}

// Unrestricted viewers share one static object and no label map is loaded for them. For the
// others, the folder is stamped once per decision, not once per item.
std::shared_ptr<const http::ReadDecision> decide(const std::optional<json>& viewer, const fs::path& wiki_dir) {
  static const auto all = std::make_shared<const AllDecision>();
  Grants grants = grants_of(viewer);
  if (!grants) return all;
  return std::make_shared<const LabelDecision>(std::move(*grants), label_map(wiki_dir));
}

bool can_read_file(const std::optional<json>& viewer, const fs::path& wiki_dir, std::string_view file_key) {
  const Grants grants = grants_of(viewer);
  if (!grants) return true;
  return can_read(grants, labels_of_file(wiki_dir, file_key));
}

bool can_read_source(const std::optional<json>& viewer, const fs::path& wiki_dir, std::string_view file_name) {
  const Grants grants = grants_of(viewer);
  if (!grants) return true;
  // The key is normalized before it is cut, so "in\a.docx" also yields "a.docx". A name ending in
  // a slash yields nothing and is refused.
  const std::string name = base_name(wiki::normalize_file_key(file_name));
  if (name.empty()) return false;
  return can_read(grants, labels_of_file(wiki_dir, "sources/" + name));
}

json filter_files(const std::optional<json>& viewer, const fs::path& wiki_dir, const json& records,
                  const std::string& field) {
  // Access declares no filter_files of its own, so this runs the one inherited from
  // http::ReadAccess. A temporary object will do because Access has no fields.
  return Access().filter_files(viewer, wiki_dir, records, field);
}

bool can_read_report(const std::optional<json>& viewer, std::string_view access_text) {
  const Grants grants = grants_of(viewer);
  if (!grants) return true;
  std::string text = core::trim(access_text);
  if (text.empty()) text = "*";
  // Both markers are settled before the split, since neither is a type id. "*" marks a report by
  // an unrestricted creator, "-" one whose creator had no granted id.
  if (text == "*") return false;
  if (text == "-") return true;
  // Access text "dt:1,dt:3" needs both ids: a viewer granted only dt:1 is refused.
  for (const auto& part : core::split(text, ","))
    if (!part.empty() && !grants->count(part)) return false;
  return true;
}

// Callers must tell the two empty results apart: nullopt is no limit, an empty vector is no type
// at all.
std::optional<std::vector<std::string>> visible_doctype_ids(const std::optional<json>& viewer) {
  const Grants grants = grants_of(viewer);
  if (!grants) return std::nullopt;
  return std::vector<std::string>(grants->begin(), grants->end());
}

// ---- Grant choices ---------------------------------------------------------------------

std::set<std::string> _doctypes_in_use(const fs::path& wiki_dir) {
  std::set<std::string> found;
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) {
    const auto text = read_text(page);
    if (!text) break;
    std::string value = wiki::front_first(*text, "doc_type");
    if (!value.empty()) found.insert(std::move(value));
  }
  return found;
}

json all_doctype_choices(const std::optional<fs::path>& wiki_dir) {
  std::vector<json> records;
  try {
    records = doctypes::load();
  } catch (const std::exception&) {
    // If the store can't be loaded, the list is still built, only without customer records.
    records.clear();
  }
  const auto labels = doctypes::doc_type_label_map(records);
  std::set<std::string> retired;
  for (const auto& r : records)
    if (doctypes::is_retired(r)) retired.insert(core::get_string(r, "id"));
  std::set<std::string> in_use_texts;
  std::set<std::string> in_use;
  if (wiki_dir) {
    in_use_texts = _doctypes_in_use(*wiki_dir);
    // Texts in use are turned into ids with the same label table as the rows, so a page naming a
    // type in either language marks the same row.
    for (const auto& t : in_use_texts) in_use.insert(_dtid(t, labels));
  }
  // The ids in their order: the built-in ones by position, the customer ones in store
  // order, the catch-all last; each with the label the type map gives it.
  std::vector<std::string> order;
  for (int i = 0; i < doctypes::BUILTIN_COUNT; ++i) order.push_back("dt:" + std::to_string(i));
  for (const auto& r : records) {
    const std::string id = core::get_string(r, "id");
    if (id.starts_with("dt:c")) order.push_back(id);
  }
  order.push_back(doctypes::OTHER_ID);
  std::map<std::string, doctypes::DocTypeLabel> by_id;
  // Several names can carry the same id; emplace keeps the first label met for each.
  for (const auto& [name, label] : labels) by_id.emplace(label.id, label);

  json out = json::array();
  std::set<std::string> listed;
  for (const auto& id : order) {
    const auto it = by_id.find(id);
    // Skips ids without a label, and listed keeps an id from getting a second row. The orphan loop
    // below relies on the same set.
    if (it == by_id.end() || !listed.insert(id).second) continue;
    json row = {{"id", id}, {"zh", it->second.zh}, {"en", it->second.en}};
    if (retired.count(id)) row["retired"] = true;
    if (in_use.count(id)) row["in_use"] = true;
    out.push_back(std::move(row));
  }
  for (const auto& text : in_use_texts) {
    // A text that no type has stays its own id, so "Foo" becomes a row with id, zh and en all
    // "Foo". Blank texts map to UNCLASSIFIED, which has its own row at the end.
    const std::string id = _dtid(text, labels);
    if (id == UNCLASSIFIED || !listed.insert(id).second) continue;
    out.push_back(json{{"id", id}, {"zh", text}, {"en", text}, {"orphan", true}, {"in_use", true}});
  }
  out.push_back(json{{"id", UNCLASSIFIED}, {"zh", "未分類"}, {"en", "Unclassified"}});
  return out;
}

// ---- The seam --------------------------------------------------------------------------

bool Access::can_read(const std::optional<json>& viewer, const std::string& file_key) {
  // The wiki path is asked from the settings at each call, not stored. The auth:: prefix here and
  // in the methods below reaches the free functions; without it the member of the same name would
  // be found first.
  return auth::can_read_file(viewer, settings::paths_for().wiki, file_key);
}

bool Access::can_read_report(const std::optional<json>& viewer, const std::string& access_text) {
  return auth::can_read_report(viewer, access_text);
}

std::string Access::grant_key(const std::optional<json>& viewer) { return auth::grant_key(viewer); }

bool Access::can_read_source(const std::optional<json>& viewer, const fs::path& wiki_dir,
                             const std::string& source_name) {
  return auth::can_read_source(viewer, wiki_dir, source_name);
}

bool Access::is_restricted(const std::optional<json>& viewer) { return auth::is_restricted(viewer); }

std::shared_ptr<const http::ReadDecision> Access::decide(const std::optional<json>& viewer, const fs::path& wiki_dir) {
  return auth::decide(viewer, wiki_dir);
}

bool Access::can_read_file(const std::optional<json>& viewer, const fs::path& wiki_dir, std::string_view file_key) {
  return auth::can_read_file(viewer, wiki_dir, file_key);
}

std::optional<std::vector<std::string>> Access::visible_doctype_ids(const std::optional<json>& viewer) {
  return auth::visible_doctype_ids(viewer);
}

// One Access object serves all requests, since its methods keep nothing between calls except
// through the locked label cache. The grant-choice hook builds its list anew at each call, so it
// reflects the types and pages of that moment.
void register_access(Gate& gate) {
  http::service().set_access(std::make_shared<Access>());
  gate.hooks().grant_choices = [](const std::optional<fs::path>& wiki) { return all_doctype_choices(wiki); };
}

}  // namespace kb::auth
