// A temporary workspace for the retrieval and context tests: the settings point at it
// (workspaces root, configuration folder, model tag "t"), and small helpers write pages
// the way the wiki store writes them, as files changed behind the server's back, which
// the caches notice at once here (KB_WIKI_CHECK_MS 0).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "settings/config.h"
#include "support.h"
#include "wiki/summary_page.h"

namespace kb::test {

class KbWorkspace {
 public:
  KbWorkspace()
      : root_guard_("KB_WORKSPACES_ROOT", (dir_.path() / "ws").string()),
        config_guard_("KB_CONFIG_DIR", (dir_.path() / "config").string()),
        tag_guard_("MODEL_TAG", "t"),
        lang_guard_("KB_LANG", "zh"),
        check_guard_("KB_WIKI_CHECK_MS", "0") {
    fs::create_directories(dir_.path() / "config");
    settings::reload();
    fs::create_directories(wiki());
  }

  fs::path base() const { return dir_.path() / "ws"; }
  fs::path wiki() const { return base() / "wiki_t"; }
  fs::path staging() const { return base() / "staging"; }
  fs::path config() const { return dir_.path() / "config"; }

  // summaries/<slug>.md through the store's own writer.
  fs::path summary(const std::string& slug, wiki::SummaryPage page) const {
    if (page.ingested.empty()) page.ingested = "2026-01-01T10:00:00";
    const fs::path p = wiki() / "summaries" / (slug + ".md");
    write_file(p, wiki::render_summary_page(page));
    return p;
  }

  fs::path page(const std::string& rel, const std::string& text) const {
    const fs::path p = wiki() / rel;
    write_file(p, text);
    return p;
  }

  // An entity or concept page with back-links to the given summary slugs.
  fs::path node(const std::string& folder, const std::string& slug, const std::string& name,
                const std::vector<std::string>& backlinks, const std::string& note = "") const {
    std::string text = std::string("---\ntype: ") + (folder == "entities" ? "entity" : "concept") + "\nname: " + name +
                       "\n---\n\n# " + name + "\n\n" + note + "\n\n## 出現於\n";
    for (const auto& b : backlinks) text += "- [[summaries/" + b + "]] — " + b + ".pdf\n";
    return page(folder + "/" + slug + ".md", text);
  }

  fs::path staged(const std::string& name, const std::string& body) const {
    const fs::path p = staging() / name;
    write_file(p, "---\nsource: " + fs::path(name).stem().string() + ".pdf\n---\n\n" + body);
    return p;
  }

 private:
  TempDir dir_;
  EnvGuard root_guard_;
  EnvGuard config_guard_;
  EnvGuard tag_guard_;
  EnvGuard lang_guard_;
  // The helpers write pages behind the store's back and read at once: look every time.
  EnvGuard check_guard_;
};

}  // namespace kb::test
