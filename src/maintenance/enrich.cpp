/*
 * Takes one queued job from its target record to merged wiki pages. _process_enrich_job reads the
 * record, has job_text turn the job file into plain text, and picks the entity/concept path or the
 * summary path by page_dir. Both paths first check that the page exists and ask the model without
 * a lock, then take the WikiLock, check and read the page again, and write from that second read.
 * The index and the log follow the page writes. finish_job comes last, so an error thrown before
 * it leaves the job file and its record in place.
 */
#include "maintenance/enrich.h"

#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "convert/dispatcher.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/files.h"
#include "core/links.h"
#include "core/paths.h"
#include "core/text.h"
#include "ingest/chunked.h"
#include "ingest/extraction.h"
#include "maintenance/entry_rewrite.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"
#include "wiki/page_files.h"
#include "wiki/summary_page.h"
#include "wiki/wiki_lock.h"

namespace kb::maintenance {
namespace {

using core::say;

const char* const NO_TEXT = "新來源沒有可用文字";

// A folder of its own under the system's temporary folder, removed with its content.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    // mkdtemp overwrites the six X in this buffer with the name it created, so the template has to
    // be a writable string and path_ is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kb-enrich-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
  }
  ~PrivateTempDir() {
    // The error_code form keeps the destructor from throwing, which would end the program if it
    // ran while a conversion error was already unwinding the stack.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Not copyable, because the first of two owners to be destroyed would delete the folder the
  // other still uses.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool is_blank(const std::string& text) { return core::trim(text).empty(); }

// Model answers do not always hold text where text is asked for: 3 becomes "3" and true becomes
// "true", while null, arrays and objects become empty.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return "";
}

// A missing key, a value that is not a scalar and a blank text all come back as the empty string,
// so callers need one test for all three.
std::string field(const json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? std::string() : core::trim(text_of(*it));
}

std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    const std::string t = core::trim(text_of(item));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The number 0 and the value false count as real values here, so an attribute holding one of them
// is still added; a text of spaces is not.
bool is_empty_value(const json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return is_blank(value.get<std::string>());
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// The entry's page path inside the live wiki; the name is reduced to its last component.
fs::path entry_page(const fs::path& wiki, const std::string& page_dir, const std::string& main_file) {
  return core::join_inside(wiki / page_dir, core::last_component(main_file));
}

// Writes the sub-page under the smallest free number from 1, never replacing one.
fs::path claim_numbered(const fs::path& folder, const std::string& prefix, const std::string& text) {
  fs::create_directories(folder);
  // Gaps are filled: with 1 and 3 on disk the new page becomes 2, so the numbers do not prove the
  // order in which sub-pages were added.
  for (int n = 1;; ++n) {
    const fs::path page = folder / (prefix + std::to_string(n) + ".md");
    if (wiki::create_page(page, text)) return page;
  }
}

std::vector<std::string> merged_key_points(const std::vector<std::string>& old_points,
                                           const std::vector<std::string>& new_points) {
  json all = json::array();
  // The page's points go ahead of the new ones in the joined list; texts_of then trims what the
  // merge returns and drops blank entries.
  for (const auto& p : old_points) all.push_back(p);
  for (const auto& p : new_points) all.push_back(p);
  return texts_of(ingest::_merge_key_points(all));
}

std::vector<wiki::EntityRelation> merged_relations(const std::vector<wiki::EntityRelation>& old_rel,
                                                   const json& new_rel) {
  // Both sides are brought to JSON for _merge_relations and turned back into EntityRelation
  // afterwards. New relations come from the model, so entries that are not objects are dropped
  // before the merge.
  json all = json::array();
  for (const auto& r : old_rel) all.push_back(r.to_json());
  if (new_rel.is_array())
    for (const auto& r : new_rel)
      if (r.is_object()) all.push_back(r);
  std::vector<wiki::EntityRelation> out;
  for (const auto& r : ingest::_merge_relations(all)) out.push_back(wiki::EntityRelation::from_json(r));
  return out;
}

// Old attributes first; a new key is added only when the page lacks it and its value is
// not empty, so old values always win.
json merged_attributes(const json& old_attrs, const json& new_attrs) {
  json out = old_attrs.is_object() ? old_attrs : json::object();
  if (!new_attrs.is_object()) return out;
  // Keys are compared after trimming: if the page has "Owner", a new " Owner " is skipped. The
  // test runs against the growing result, so of two new keys that trim to the same text, the first
  // with a non-empty value stays.
  for (const auto& [raw_key, value] : new_attrs.items()) {
    const std::string key = core::trim(raw_key);
    if (key.empty() || out.contains(key) || is_empty_value(value)) continue;
    out[key] = value;
  }
  return out;
}

std::vector<std::string> aliases_of(const json& item) {
  std::vector<std::string> out;
  auto it = item.find("aliases");
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    const std::string t = core::trim(text_of(a));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// ensure_page for each named item; new slugs are added to the list.
void file_nodes(const wiki::WikiLock& held, const char* folder, const json& items, bool with_kind,
                const std::string& entry_slug, const std::string& source_label, std::vector<std::string>& slugs) {
  if (!items.is_array()) return;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string name = field(item, "name");
    if (name.empty()) continue;
    // The list takes the slug that ensure_page returns, not the name, so two names that lead to
    // one page are listed once. Concepts are filed with an empty kind.
    const std::string slug = wiki::ensure_page(held, folder, name, with_kind ? field(item, "kind") : "",
                                               field(item, "note"), entry_slug, source_label, "", aliases_of(item));
    if (std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(slug);
  }
}

// The job's end on success: the file job's bytes kept in sources/ (a failure there is
// ignored), then the target record and the job file removed.
void finish_job(const fs::path& job_path, const EnrichTarget& target) {
  // A URL job holds fetched text and no uploaded file, so nothing of it is kept in sources/. For a
  // file job the copy is made under a temporary name in the same folder and then moved, so a
  // half-written file does not appear under the final name.
  if (target.kind != KIND_URL) {
    try {
      const fs::path sources = settings::paths_for().sources;
      fs::create_directories(sources);
      const fs::path dest = sources / job_path.filename();
      const fs::path tmp = sources / ("." + job_path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
      core::copy_keeping_times(job_path, tmp);
      core::move_into_place(tmp, dest);
    } catch (const std::exception&) {
    }
  }
  // The record goes first because a job is queued only while its record exists. A stop between the
  // two removals leaves an unqueued job file; the other order would leave a record that keeps the
  // name taken in add_job.
  std::error_code ec;
  fs::remove(target_path(job_path), ec);
  fs::remove(job_path, ec);
}

// Merges the extraction into a summary entry. New entity and concept pages come first, then the
// sub-page, then the summary page that lists the slugs. The caller runs finish_job after this
// returns, when the lock is already released.
void process_summary(const fs::path& job_path, const EnrichTarget& target, const std::string& text,
                     const ingest::ProgressFn& progress) {
  const fs::path wiki = settings::paths_for().wiki;
  const fs::path page_path = entry_page(wiki, wiki::SUMMARIES, target.main_file);
  const std::string missing = "主條目不存在:" + target.main_file;
  // Checked before the slow model call so that a job for a deleted entry fails early; the same
  // check is repeated under the lock.
  if (!core::is_file(page_path)) throw std::runtime_error(missing);
  if (is_blank(text)) throw std::runtime_error(NO_TEXT);
  const std::string entry_slug = page_path.stem().string();

  // This read serves only to find the label language for the extraction; the merge uses old_text,
  // read under the lock.
  const std::string first_read = wiki::read_page(page_path);
  const std::string label_lang = settings::detect_label_lang(first_read).value_or("");
  // No result, or one that is not an object, becomes an empty object. The job then goes on with
  // nothing to merge and still adds a sub-page and a log block.
  const json result = ingest::extract_structured(text, progress, {}, label_lang).value_or(json::object());
  const json r = result.is_object() ? result : json::object();

  // The defaults stand in for missing keys only: a key present with null still yields null. That
  // is why the helpers test for array or object themselves.
  const std::vector<std::string> new_points = texts_of(r.value("key_points", json::array()));
  const json new_relations = r.value("relations", json::array());
  const json new_attrs = r.value("attributes", json::object());
  const std::string new_summary = core::trim(text_of(r.value("summary", json(""))));
  const std::string new_doc_type = core::trim(text_of(r.value("doc_type", json(""))));

  wiki::WikiLock held(wiki);
  // The entry may have been deleted while the model was working; without this second check the
  // write below would bring it back.
  if (!core::is_file(page_path)) throw std::runtime_error(missing);
  const std::string old_text = wiki::read_page(page_path);
  const std::string lang = settings::detect_label_lang(old_text).value_or(label_lang);
  const wiki::ParsedSummaryPage old = wiki::parse_summary_page(old_text);

  // Starting from the slugs already on the page lets file_nodes append just the missing ones and
  // keeps the existing order.
  std::vector<std::string> entities = old.entities;
  std::vector<std::string> concepts = old.concepts;
  file_nodes(held, wiki::ENTITIES, r.value("entities", json::array()), true, entry_slug, target.source_label, entities);
  file_nodes(held, wiki::CONCEPTS, r.value("concepts", json::array()), false, entry_slug, target.source_label, concepts);

  // One time is used for both the sub-page and the summary's ingested field, so the two agree.
  const std::string now = core::now_iso();
  claim_numbered(wiki / wiki::ENRICHMENTS, entry_slug + "__",
                 wiki::render_enrichment_page(entry_slug, target.source_label, now, new_summary, new_points,
                                              new_doc_type, lang));

  wiki::SummaryPage page;
  // Source, title, type, summary and outline stay those of the old page. The new summary and
  // document type are recorded in the sub-page alone.
  page.source = old.source;
  page.title = old.title.empty() ? entry_slug : old.title;
  page.doc_type = old.doc_type;
  page.summary = old.summary;
  page.attributes = merged_attributes(old.attributes, new_attrs);
  page.entities = entities;
  page.concepts = concepts;
  page.ingested = now;
  page.outline = old.outline;
  page.key_points = merged_key_points(old.key_points, new_points);
  page.relations = merged_relations(old.relations, new_relations);
  page.label_lang = lang;
  wiki::write_summary_page(wiki, entry_slug, render_keeping(page, kept_parts(old_text)));

  wiki::rebuild_index(held);
  // The log receives the merged lists, so it names the entry's earlier entities and concepts along
  // with the new ones.
  wiki::append_log(held, target.source_label, entry_slug, entities, concepts, "加深:" + target.source_label);
}

}  // namespace

std::string job_text(const fs::path& job_path, const EnrichTarget& target) {
  if (target.kind == KIND_URL) return core::to_valid_utf8(core::read_file(job_path));
  // Lower-cased so that "REPORT.PDF" finds the converter for ".pdf" and "NOTES.MD" is read
  // directly.
  const std::string ext = core::ascii_lower(job_path.extension().string());
  if (ext == ".md") return core::to_valid_utf8(core::read_file(job_path));
  // The empty text is not an error here; both enrichment paths turn it into the NO_TEXT failure.
  if (!convert::converter_for(ext)) return "";
  PrivateTempDir tmp;
  const auto staged = convert::convert_file(job_path, tmp.path());
  if (!staged) return "";
  // The return value is built before tmp is destroyed, so the converted file is read while its
  // folder still exists.
  return core::to_valid_utf8(core::read_file(*staged));
}

void _process_node_enrich(const fs::path& job_path, const EnrichTarget& target, const std::string& text) {
  const fs::path wiki = settings::paths_for().wiki;
  const std::string& folder = target.page_dir;
  const fs::path page_path = entry_page(wiki, folder, target.main_file);
  const std::string missing = "實體/概念頁不存在:" + folder + "/" + target.main_file;
  if (!core::is_file(page_path)) throw std::runtime_error(missing);
  if (is_blank(text)) throw std::runtime_error(NO_TEXT);
  const std::string slug = page_path.stem().string();

  const wiki::ParsedNodePage first = wiki::parse_node_page(wiki::read_page(page_path));
  // A page without a name is presented to the model under its slug.
  const std::string name = first.name.empty() ? slug : first.name;
  const std::string kind_word = folder == wiki::ENTITIES ? "實體" : "概念";
  const auto about = ingest::extract_about(name, kind_word, text, 1536, ingest::reasoning_effort());
  const std::string summary = about ? core::trim(text_of(about->value("summary", json("")))) : "";
  const std::vector<std::string> points = about ? texts_of(about->value("key_points", json::array()))
                                                : std::vector<std::string>{};
  // Either part is enough to go on: a summary without points still gives a sub-page, though the
  // node page gains no deep point. With neither, the job fails before anything is written.
  if (summary.empty() && points.empty())
    throw std::runtime_error("這份來源沒有跟「" + name + "」直接相關、可加深的內容");

  wiki::WikiLock held(wiki);
  if (!core::is_file(page_path)) throw std::runtime_error(missing);
  const wiki::ParsedNodePage page = wiki::parse_node_page(wiki::read_page(page_path));
  std::vector<std::string> deep = page.deep_points;
  // Seeded with the points on the page, the set lets through exact texts not seen before: A, B on
  // the page and B, C, C from the model give A, B, C.
  std::set<std::string> seen(deep.begin(), deep.end());
  for (const auto& p : points)
    if (seen.insert(p).second) deep.push_back(p);
  wiki::write_node_page(held, folder, slug, wiki::render_node_page(page, deep));

  const std::string parent = folder + "/" + slug;
  // The prefix is empty because each node has a folder of its own. Labels follow settings::lang()
  // here, while the summary path follows the language found on the page.
  claim_numbered(wiki / wiki::ENRICHMENTS / "nodes" / folder / slug, "",
                 wiki::render_enrichment_page(parent, target.source_label, core::now_iso(), summary, points, "",
                                              settings::lang()));
  wiki::rebuild_index(held);
  wiki::append_log_linking(held, folder, target.source_label, slug,
                           "加深" + kind_word + "「" + name + "」:" + target.source_label);
  finish_job(job_path, target);
}

void _process_enrich_job(const fs::path& job_path, const ingest::ProgressFn& progress) {
  const std::optional<EnrichTarget> target = read_target(job_path);
  // Only an absent record leads here; a damaged one makes read_target throw and the job file
  // stays.
  if (!target) {
    std::error_code ec;
    fs::remove(job_path, ec);
    return;
  }
  const std::string text = job_text(job_path, *target);
  if (target->page_dir == wiki::ENTITIES || target->page_dir == wiki::CONCEPTS) {
    // This path calls finish_job itself, so it must return before the call below.
    _process_node_enrich(job_path, *target, text);
    return;
  }
  process_summary(job_path, *target, text, progress);
  finish_job(job_path, *target);
}

}  // namespace kb::maintenance
