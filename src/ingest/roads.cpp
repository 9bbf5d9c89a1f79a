/*
 * Two typed extractions share one shape: decide whether the document's type applies, ask the model
 * for a record, convert the record's script, look for an existing entry on the same thing, then
 * write. A match is filed under that entry and gets no page of its own. Otherwise the entity and
 * concept nodes come first, then the page that lists them, then the index and the log, all under
 * one PageWrites. Returning nothing hands the document on to the next kind of extraction.
 * install_roads must run before the orchestrator can use either road.
 */
#include "ingest/roads.h"

#include "core/clock.h"
#include "core/console.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/product.h"
#include "doctypes/store.h"
#include "ingest/extraction.h"
#include "ingest/filing.h"
#include "wiki/folders.h"
#include "wiki/index_log.h"
#include "wiki/product_page.h"
#include "wiki/summary_page.h"
#include "wiki/wiki_lock.h"

namespace kb::ingest {

namespace {

using core::say;

const char* const PRODUCT_TYPE_ZH = "產品規格";
const char* const PRODUCT_ID = "dt:0";

// A choice made only of blanks counts as no choice, so the text itself then decides the type.
bool chosen(const RoadInput& input) { return input.chosen_type && !core::trim(*input.chosen_type).empty(); }

// Tolerates a model's loose output: anything but an array gives an empty list, and items that are
// not strings are skipped.
std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

void say_done(const std::string& slug, size_t entities, size_t concepts) {
  say("  [done] " + slug + ".md（實體 " + std::to_string(entities) + "、概念 " + std::to_string(concepts) + "）");
}

}  // namespace

doctypes::ExtractCall typed_call(const CallFn& call) {
  // An empty call falls back to the build role's client here, once; the lambda holds its own copy,
  // so the result may outlive the argument.
  CallFn c = call ? call : llm_call();
  return [c](const std::string& system, const std::string& user, int64_t max_tokens,
             const std::optional<std::string>& effort) {
    return call_with_retry(c, system, user, max_tokens, effort, extract_json, RetryTake::kNonEmptyObject);
  };
}

bool chosen_is_product(const std::string& chosen_type) {
  const std::string zh = doctypes::normalize_doctype(chosen_type, "zh");
  if (doctypes::looks_like_product(zh, "")) return true;
  return doctypes::doctype_id(zh) == PRODUCT_ID;
}

std::optional<fs::path> product_road(const RoadInput& in, const CallFn& call) {
  // A choice settles the matter alone, and the text is tested only without one. A document chosen
  // as another type is therefore declined even when it reads like a datasheet.
  if (chosen(in) ? !chosen_is_product(*in.chosen_type) : !doctypes::looks_like_product("", in.text)) return std::nullopt;

  auto rec = doctypes::extract_product(in.text, typed_call(call), TYPED_MAX_TOKENS, in.entry_lang, reasoning_effort());
  if (rec) {
    // Converted before the name is read below, so that the title, the duplicate search and the
    // page all use the same script.
    rec->typed = _to_trad(rec->typed, in.entry_lang);
    rec->sections = _to_trad(rec->sections, in.entry_lang);
    rec->entities = _to_trad(rec->entities, in.entry_lang);
    rec->concepts = _to_trad(rec->concepts, in.entry_lang);
  }
  const json name_value = rec ? rec->typed.value("product_name", json()) : json();
  const std::string product_name = name_value.is_string() ? core::trim(name_value.get<std::string>()) : "";
  // Either a name or some sections is enough to go on. Only when both are missing, or there is no
  // record, does the generic extraction take over.
  if (!rec || (product_name.empty() && rec->sections.empty())) {
    say("  [warn] 產品抽取沒拿到有效結果,退回通用抽取");
    return std::nullopt;
  }

  const std::string title = product_name.empty() ? in.source_name : product_name;
  if (auto match = _find_duplicate(in.wiki, title, in.slug, true, {})) {
    std::string overview = doctypes::overview_text(rec->sections, in.entry_lang);
    if (overview.empty()) overview = product_name;
    const json attrs = doctypes::build_attributes(rec->typed, in.entry_lang);
    const std::string sep = in.entry_lang == "en" ? ": " : ":";
    std::vector<std::string> points;
    // Only the first eight attributes become points, each as label, separator and value, with the
    // separator following the entry language.
    for (const auto& [label, value] : attrs.items()) {
      if (points.size() >= 8) break;
      points.push_back(label + sep + value.get<std::string>());
    }
    const PageWrites writes(in.wiki, in.version);
    return file_under_duplicate(writes.held(), *match, in.slug, in.source_name, title, overview, points,
                                doctypes::normalize_doctype(PRODUCT_TYPE_ZH, in.entry_lang));
  }

  // Lives until the return, so the nodes, page, index and log are written under the same held
  // lock.
  PageWrites writes(in.wiki, in.version);
  const wiki::WikiLock& held = writes.held();
  const auto entities = write_nodes(held, wiki::ENTITIES, rec->entities, true, in.slug, in.source_name);
  const auto concepts = write_nodes(held, wiki::CONCEPTS, rec->concepts, false, in.slug, in.source_name);
  wiki::ProductPage page;
  page.source = in.source_name;
  page.typed = rec->typed;
  page.sections = rec->sections;
  page.ingested = core::now_iso();
  page.entities = entities;
  page.concepts = concepts;
  page.lang = in.entry_lang;
  const fs::path written = wiki::write_summary_page(in.wiki, in.slug, wiki::render_product_page(page));
  // Reached only when the nodes and the page were written without an exception; the index rebuild
  // after it can then include the new page.
  writes.pages_written();
  wiki::rebuild_index(held);
  wiki::append_log(held, in.source_name, in.slug, entities, concepts, "產品 profile");
  say_done(in.slug, entities.size(), concepts.size());
  return written;
}

std::optional<std::string> profile_name_for(const RoadInput& in) {
  // A chosen type without a profile ends the search here. Detection is not tried, because it could
  // override the choice with another type.
  if (chosen(in)) {
    const std::string name = doctypes::normalize_doctype(*in.chosen_type, in.entry_lang);
    if (doctypes::profiles(in.entry_lang).contains(name)) return name;
    return std::nullopt;
  }
  auto hit = doctypes::detect(in.text, 3, in.doc_lang);
  if (!hit) return std::nullopt;
  return doctypes::translate_name(*hit, in.entry_lang);
}

std::optional<fs::path> type_profile_road(const RoadInput& in, const CallFn& call) {
  const auto name = profile_name_for(in);
  if (!name) return std::nullopt;

  auto rec = doctypes::extract(*name, in.text, typed_call(call), TYPED_MAX_TOKENS, reasoning_effort(), in.entry_lang);
  if (rec) rec = _to_trad(*rec, in.entry_lang);
  // One of outline, summary or attributes must hold something; a title, key points or entities
  // alone do not make the record usable.
  const bool usable = rec && (!(*rec)["outline"].empty() || !(*rec)["summary"].get<std::string>().empty() ||
                              !(*rec)["attributes"].empty());
  if (!usable) {
    say("  [warn] 類型表單沒拿到有效結果,退回通用抽取");
    return std::nullopt;
  }
  const json& r = *rec;
  const std::string title = r["title"].get<std::string>();
  const std::string summary = r["summary"].get<std::string>();
  const std::vector<std::string> key_points = texts_of(r["key_points"]);
  if (auto match = _find_duplicate(in.wiki, title, in.slug, false, in.text)) {
    const PageWrites writes(in.wiki, in.version);
    return file_under_duplicate(writes.held(), *match, in.slug, in.source_name, title, summary, key_points, *name);
  }

  PageWrites writes(in.wiki, in.version);
  const wiki::WikiLock& held = writes.held();
  const auto entities = write_nodes(held, wiki::ENTITIES, r["entities"], true, in.slug, in.source_name);
  const auto concepts = write_nodes(held, wiki::CONCEPTS, r["concepts"], false, in.slug, in.source_name);
  wiki::SummaryPage page;
  page.source = in.source_name;
  page.title = title;
  page.doc_type = *name;
  page.summary = summary;
  page.attributes = r["attributes"];
  page.entities = entities;
  page.concepts = concepts;
  page.ingested = core::now_iso();
  // The two languages may differ: the page's text is in the content language, its labels in the
  // entry language.
  page.lang = in.content_lang;
  page.label_lang = in.entry_lang;
  for (const auto& c : r["outline"]) page.outline.push_back(wiki::OutlineChapter::from_json(c));
  page.key_points = key_points;
  for (const auto& rel : r["relations"]) page.relations.push_back(wiki::EntityRelation::from_json(rel));
  const fs::path written = wiki::write_summary_page(in.wiki, in.slug, wiki::render_summary_page(page));
  writes.pages_written();
  wiki::rebuild_index(held);
  wiki::append_log(held, in.source_name, in.slug, entities, concepts, core::one_line(*name) + " 表單");
  say_done(in.slug, entities.size(), concepts.size());
  return written;
}

void install_roads() {
  IngestRoads roads = ingest_roads();
  // Wrapped in lambdas because the hook passes only the input; the default empty call then selects
  // the build role's client.
  roads.product = [](const RoadInput& in) { return product_road(in); };
  roads.type_profile = [](const RoadInput& in) { return type_profile_road(in); };
  set_ingest_roads(std::move(roads));
  set_profile_fields_source([](const std::string& lang) {
    std::vector<ProfileFields> out;
    // Profiles are read at each call and not at installation, so a later change to them is seen. A
    // profile without a fields list still yields an entry, with no fields.
    const json all = doctypes::profiles(lang);
    for (auto it = all.begin(); it != all.end(); ++it) {
      ProfileFields pf{it.key(), {}};
      if (auto f = it.value().find("fields"); f != it.value().end())
        for (const auto& item : *f)
          if (item.is_string()) pf.fields.push_back(item.get<std::string>());
      out.push_back(std::move(pf));
    }
    return out;
  });
}

}  // namespace kb::ingest
