// The ingest orchestrator: one staging markdown becomes wiki pages. It works out the
// languages, appends figure descriptions, tries the product road, the type-profile road
// and the generic extraction in that order, files a document whose title equals an
// existing entry's under that entry, and otherwise writes the entity and concept pages,
// the summary page, the index and the log, with a metrics row for the generic road.
//
// The product and type-profile roads and the figure descriptions belong to other units;
// they take part through hooks (IngestRoads). A road left empty declines, and the next
// road follows.
//
// Thread-safety: one build runs at a time (the build loop), but nothing here keeps state
// between calls; the hooks are set once at start-up and only read afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "ingest/extract_call.h"
#include "ingest/version.h"

namespace kb::ingest {

namespace fs = std::filesystem;

// What a road gets to work with.
struct RoadInput {
  std::string text;          // the staging text with figure descriptions appended
  std::string source_name;
  std::string slug;
  fs::path wiki;
  std::optional<std::string> chosen_type;  // the raw name remembered at import
  std::string entry_lang;    // "zh" or "en"
  std::string doc_lang;      // language of the document text
  std::string content_lang;
  ProgressFn progress;
  StagingVersion version;    // a road writes its pages through PageWrites(wiki, version)
};

// A road answers the page that now stands for the document, or nothing to decline.
using RoadFn = std::function<std::optional<fs::path>(const RoadInput& input)>;
// The descriptions of a document's images: (image file name, description) in order.
using FigureFn =
    std::function<std::vector<std::pair<std::string, std::string>>(const std::string& source_name,
                                                                    const std::string& lang)>;

struct IngestRoads {
  RoadFn product;
  RoadFn type_profile;
  FigureFn figures;
};
// Set once at start-up, before the workers run. Replaces every member.
void set_ingest_roads(IngestRoads roads);
// Replaces the figures member only, keeping the roads another unit installed.
void set_ingest_figures(FigureFn figures);
// The hooks as set (a unit installing its own member keeps the others).
IngestRoads ingest_roads();

// "zh" or "en" by the share of CJK characters among CJK characters and Latin letters.
std::string detect_lang(std::string_view text);
// Text to append for the document's figures (possibly empty); never throws.
std::string _figure_text(const std::string& source_name, const std::string& lang);
// The title key: before the first bracket when strip_paren (unless empty), white space
// removed, case-folded.
std::string _normalize_title(std::string_view title, bool strip_paren);
// Another summary page with the same title key whose source's staging text shares at
// least SAME_CONTENT_SHARE of own_text's shingles (filing.h), or nothing. An empty
// own_text asks for the title alone: a product name names one product, whose variants'
// datasheets are filed under it.
std::optional<fs::path> _find_duplicate(const fs::path& wiki, std::string_view title, const std::string& own_slug,
                                        bool strip_paren, std::string_view own_text);
// Has the summary pages' catalogue keep the title keys _find_duplicate looks up, from its
// first read on (the start's warm-up), so that the first document does not wait for the
// key of every heading.
void keep_title_keys();

// Builds one staging file into the wiki folder; returns the summary page that now stands
// for the document. Throws on an unreadable staging file, a failing generic call and a
// failing page write; throws Superseded, writing nothing, when a newer version of the
// document arrived while it ran (version.h).
fs::path ingest_one(const fs::path& staging_file, const fs::path& wiki, const ProgressFn& progress = {},
                    const std::optional<std::string>& chosen_type = std::nullopt,
                    const std::optional<std::string>& out_lang = std::nullopt);

}  // namespace kb::ingest
