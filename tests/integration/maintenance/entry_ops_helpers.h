// What the tests of the entry operations share: JSON posts, documents built through the
// pipeline against fake-llm, hand-made pages and staging files, and a check that every
// page of a wiki folder is whole.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "ingest_server.h"

namespace kb::test {

// A document the tests build through the pipeline: its upload name and text, and the
// model's extraction of it (chosen by a word only its text holds).
struct Doc {
  std::string name;
  std::string text;
  std::string word;
  std::string reply;
};
// alpha.txt (entity "Zorblax Corp", concept "門禁管制") and beta.txt (entity "Zorblax
// Corp", concept "消防演練"), so their entity page is shared.
Doc alpha_doc();
Doc beta_doc();
// The fake's rules answering the documents' extractions.
json doc_rules(const std::vector<Doc>& docs);

// Uploads the document (UI language zh) and waits until its entry is built.
void build_doc(IngestServer& server, const Doc& doc);

// POST of a JSON body; the answer's body parsed (null when it is not JSON).
struct JsonReply {
  int status = 0;
  json body;
  std::string raw;
};
JsonReply post_json(const IngestServer& server, const std::string& path, const json& body,
                    const std::string& ui_lang = "en");
JsonReply post_raw(const IngestServer& server, const std::string& path, const std::string& body,
                   const std::string& ui_lang = "en");

// A root URL where nothing listens: the build loop waits for its backend and builds nothing.
std::string dead_llm();

// A hand-made summary page summaries/<slug>.md (source, type, entity and concept slugs,
// Chinese labels) and its staging copy staging/<source stem>.md when staged.
void write_summary(const fs::path& ws_wiki, const std::string& slug, const std::string& source,
                   const std::vector<std::string>& entities = {}, const std::vector<std::string>& concepts = {});
// A hand-made entity or concept page linking the summaries.
void write_node(const fs::path& ws_wiki, const std::string& folder, const std::string& slug, const std::string& name,
                const std::vector<std::string>& summary_slugs);
void write_staging(const fs::path& ws, const std::string& stem, const std::string& source);

// Every .md file under the folder (recursively) with its text.
std::map<std::string, std::string> pages_under(const fs::path& folder);
// The pages of a wiki folder that are not whole: not opening with a front-matter block
// that closes, or not ending in a line feed.
std::vector<std::string> broken_pages(const fs::path& wiki);

// The single reanalyze_* folder under deleted/, or empty.
std::vector<std::string> backup_folders(const IngestServer& server, const std::string& prefix = "reanalyze_");

}  // namespace kb::test
