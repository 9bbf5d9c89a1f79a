// The catalogue kept in memory follows the store's writers page by page: after every step
// of a run of writes, merges and removals, index.md equals the index rendered from nothing
// (a copy of the folder, read whole), and name lookups find what a full scan would.
#include "wiki/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/json.h"
#include "core/text.h"
#include "support.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"
#include "wiki/page_changes.h"
#include "wiki/summary_page.h"

namespace kb::wiki {
namespace {

using test::EnvGuard;
using test::read_file;
using test::TempDir;

constexpr const char* WHEN = "2026-01-01T10:00:00";

// index.md rendered over a fresh copy of the wiki folder: a folder no catalogue has seen.
std::string index_from_nothing(const fs::path& wiki, const TempDir& tmp, int step) {
  const fs::path copy = tmp / ("copy_" + std::to_string(step));
  fs::copy(wiki, copy, fs::copy_options::recursive);
  return render_index(copy, WHEN);
}

void summary(const fs::path& wiki, const std::string& slug, const std::string& title, const std::string& source) {
  SummaryPage p;
  p.title = title;
  p.source = source;
  p.summary = "about " + title;
  p.ingested = WHEN;
  write_summary_page(wiki, slug, render_summary_page(p));
}

// A heading key for the lookups: the heading's words before a bracket, lower-cased.
std::string heading_word_key(std::string_view heading) {
  std::string key(heading.substr(0, heading.find(" (")));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The stems whose first "# " heading has `key`, from the pages themselves, in listing order.
std::vector<std::string> heading_key_from_pages(const fs::path& folder, const std::string& key) {
  std::vector<std::string> stems;
  for (const auto& page : list_pages(folder)) {
    for (const auto& line : page_lines(read_file(page))) {
      if (!line.starts_with("# ")) continue;
      const std::string heading = core::trim(std::string_view(line).substr(2));
      if (!heading.empty() && heading_word_key(heading) == key) stems.push_back(page.stem().string());
      break;
    }
  }
  return stems;
}

TEST(Catalogue, IndexAndLookupsAgreeWithAFullReadAfterEveryStep) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  const EnvGuard events("KB_WIKI_EVENTS", "0");
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  fs::create_directories(wiki);
  std::error_code ec;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"first document", [&] {
         summary(wiki, "a", "Alpha Guide", "a.pdf");
         ensure_page(wiki, ENTITIES, "Acme Corp", "organisation", "maker", "a", "a.pdf", "", {"ACME"});
         ensure_page(wiki, CONCEPTS, "Safety", "", "", "a", "a.pdf", "");
       }},
      {"an alias finds the page", [&] {
         summary(wiki, "b", "Beta Notes", "b.docx");
         EXPECT_EQ(ensure_page(wiki, ENTITIES, "acme", "", "", "b", "b.docx", ""), "Acme_Corp");
       }},
      {"a new name takes a new page, an alias added to an old one", [&] {
         ensure_page(wiki, ENTITIES, "Zeta Works", "", "", "b", "b.docx", "");
         ensure_page(wiki, ENTITIES, "Acme Corp", "", "", "b", "b.docx", "", {"Acme Corporation"});
         EXPECT_EQ(catalogue_page_for_name(wiki / ENTITIES, norm_name("acme corporation")), "Acme_Corp");
       }},
      {"a renamed node", [&] { rewrite_front(wiki / ENTITIES / "Zeta_Works.md", {{"name", "Zeta Ltd"}, {"kind", "firm"}}); }},
      {"a merge marker and a retitled entry", [&] {
         merge_as_source(wiki, wiki / SUMMARIES / "a.md", "c", "c.pdf", "more", {"point"}, "", WHEN);
         summary(wiki, "a", "Alpha Guide (2nd edition)", "a.pdf");
       }},
      {"a removed entry and node", [&] {
         EXPECT_TRUE(remove_page(wiki / SUMMARIES / "b.md", ec));
         EXPECT_TRUE(remove_page(wiki / ENTITIES / "Acme_Corp.md", ec));
         EXPECT_EQ(catalogue_page_for_name(wiki / ENTITIES, "acme"), std::nullopt);
       }},
      {"a page another node held by alias", [&] {
         ensure_page(wiki, ENTITIES, "Acme Corp", "", "", "a", "a.pdf", "");
         EXPECT_TRUE(fs::exists(wiki / ENTITIES / "Acme_Corp.md"));
       }},
  };
  // Asked for before the first write, so the heading keys are kept up to date page by page.
  EXPECT_TRUE(catalogue_pages_with_heading_key(wiki / SUMMARIES, &heading_word_key, "alpha guide").empty());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first);
    steps[i].second();
    for (const char* key : {"alpha guide", "beta notes", "delta"}) {
      EXPECT_EQ(catalogue_pages_with_heading_key(wiki / SUMMARIES, &heading_word_key, key),
                heading_key_from_pages(wiki / SUMMARIES, key))
          << key;
    }
    rebuild_index(wiki, WHEN);
    EXPECT_EQ(read_file(wiki / "index.md"), index_from_nothing(wiki, tmp, static_cast<int>(i)));
    EXPECT_EQ(alias_index(wiki / ENTITIES).count("acme corp") ? alias_index(wiki / ENTITIES).at("acme corp") : "",
              catalogue_page_for_name(wiki / ENTITIES, "acme corp").value_or(""));
  }
  EXPECT_EQ(catalogue_pages_with_heading_key(wiki / SUMMARIES, &heading_word_key, "alpha guide"),
            std::vector<std::string>{"a"});
  EXPECT_TRUE(catalogue_pages_with_heading_key(wiki / SUMMARIES, &heading_word_key, "").empty());

  // Behind the store's back: seen once the outside check has looked.
  test::write_file(wiki / SUMMARIES / "d.md", "---\ntype: summary\nsource: d.pdf\n---\n\n# Delta\n");
  EXPECT_EQ(render_index(wiki, WHEN).find("summaries/d"), std::string::npos);
  check_all_folders();
  EXPECT_EQ(render_index(wiki, WHEN), index_from_nothing(wiki, tmp, 99));
  EXPECT_EQ(catalogue_pages_with_heading_key(wiki / SUMMARIES, &heading_word_key, "delta"),
            std::vector<std::string>{"d"});
}

TEST(Catalogue, TheFirstPageInListingOrderKeepsASharedKey) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "0");
  TempDir tmp;
  const fs::path folder = tmp / "entities";
  // "a-b.md" lists before "a.md" ('-' before '.'), though stem "a" sorts before "a-b".
  test::write_file(folder / "a.md", "---\nname: Shared\n---\n");
  test::write_file(folder / "a-b.md", "---\nname: Other\naliases: [shared]\n---\n");
  EXPECT_EQ(alias_index(folder).at("shared"), "a-b");
  EXPECT_EQ(catalogue_page_for_name(folder, "shared"), "a-b");
  fs::remove(folder / "a-b.md");
  EXPECT_EQ(catalogue_page_for_name(folder, "shared"), "a");
}

// Pages written behind the server's back in a burst, the last naming the name looked up
// at once: the lookup finds it, with events (waiting for the watcher to handle what is
// queued) and without (looking at the folder), and never answers a page removed behind
// its back.
TEST(Catalogue, ANameWrittenBehindOurBackJustBeforeTheLookupIsFound) {
  for (const char* events : {"1", "0"}) {
    SCOPED_TRACE(std::string("KB_WIKI_EVENTS=") + events);
    const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
    const EnvGuard on("KB_WIKI_EVENTS", events);
    TempDir tmp;
    const fs::path folder = tmp / "entities";
    fs::create_directories(folder);
    write_page(folder / "Ours.md", "---\nname: Ours\n---\n");
    EXPECT_EQ(catalogue_page_for_name(folder, "ours"), "Ours");
    EXPECT_EQ(folder_is_watched(folder), std::string(events) == "1");
    for (int round = 0; round < 10; ++round) {
      const std::string r = std::to_string(round);
      for (int i = 0; i < 40; ++i)
        test::write_file(folder / ("r" + r + "_" + std::to_string(i) + ".md"), "---\nname: Page " + r + "_" + std::to_string(i) + "\n---\n");
      test::write_file(folder / ("hand_" + r + ".md"), "---\nname: Hand " + r + "\naliases: [Target " + r + "]\n---\n");
      EXPECT_EQ(catalogue_page_for_name(folder, norm_name("Target " + r)), "hand_" + r);
      fs::remove(folder / ("r" + r + "_0.md"));
      EXPECT_EQ(catalogue_page_for_name(folder, norm_name("Page " + r + "_0")), std::nullopt);
    }
  }
}

// Heading keys kept from a catalogue's first read on (and by a catalogue read before they
// were asked for) follow the writers like the ones asked for by a lookup.
TEST(Catalogue, KeptHeadingKeysFollowTheWritersFromTheFirstRead) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  const EnvGuard events("KB_WIKI_EVENTS", "0");
  TempDir tmp;
  const fs::path early = tmp / "one" / SUMMARIES;
  const fs::path late = tmp / "two" / SUMMARIES;
  for (const auto& wiki : {tmp / "one", tmp / "two"}) {
    summary(wiki, "a", "Delta (draft)", "a.pdf");
    summary(wiki, "b", "Epsilon", "b.pdf");
  }
  catalogue_refresh(late);  // read before the key is kept
  catalogue_keep_heading_key(SUMMARIES, &heading_word_key);
  for (const auto& wiki : {tmp / "one", tmp / "two"}) {
    summary(wiki, "c", "delta", "c.pdf");
    summary(wiki, "b", "Delta (final)", "b.pdf");
    std::error_code ec;
    remove_page(wiki / SUMMARIES / "a.md", ec);
  }
  for (const auto& folder : {early, late}) {
    EXPECT_EQ(catalogue_pages_with_heading_key(folder, &heading_word_key, "delta"), heading_key_from_pages(folder, "delta"));
    EXPECT_EQ(catalogue_pages_with_heading_key(folder, &heading_word_key, "delta"), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(catalogue_pages_with_heading_key(folder, &heading_word_key, "epsilon").empty());
  }
}

// Thousands of entries, written out of order, retitled and removed in scattered places and
// in runs: index.md stays the index rendered from nothing after every phase.
TEST(Catalogue, ALargeIndexFollowsScatteredWritesAndRemovals) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  const EnvGuard events("KB_WIKI_EVENTS", "0");
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_big";
  fs::create_directories(wiki);
  const int n = 1300;
  auto slug = [](int i) { return "p" + std::to_string(i); };  // p10 lists before p2
  std::error_code ec;
  const std::vector<std::pair<std::string, std::function<void()>>> phases = {
      {"written out of order", [&] {
         for (int k = 0; k < n; ++k) {
           const int i = (k * 7919) % n;
           summary(wiki, slug(i), "Entry " + std::to_string(i), slug(i) + ".pdf");
         }
       }},
      {"every fifth retitled", [&] {
         for (int i = 0; i < n; i += 5) summary(wiki, slug(i), "Retitled " + std::to_string(i), slug(i) + ".pdf");
       }},
      {"every seventh removed, then a run of 300", [&] {
         for (int i = 0; i < n; i += 7) EXPECT_TRUE(remove_page(wiki / SUMMARIES / (slug(i) + ".md"), ec));
         for (int i = 500; i < 800; ++i) remove_page(wiki / SUMMARIES / (slug(i) + ".md"), ec);
       }},
      {"the run written again and the first and last names", [&] {
         for (int i = 500; i < 800; ++i) summary(wiki, slug(i), "Back " + std::to_string(i), slug(i) + ".pdf");
         summary(wiki, "a_first", "First", "a.pdf");
         summary(wiki, "z_last", "Last", "z.pdf");
       }},
  };
  for (size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(phases[i].first);
    phases[i].second();
    rebuild_index(wiki, WHEN);
    EXPECT_EQ(read_file(wiki / "index.md"), index_from_nothing(wiki, tmp, 100 + static_cast<int>(i)));
  }
}

// The wiki list over a large folder: the first use reads every page once, later uses read
// only the pages that changed since (our writer's, or one changed behind our back once its
// kernel event is in), and the list always equals the titles read from the pages now.
TEST(Catalogue, WikiListReadsOnlyChangedPages) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  const fs::path folder = wiki / SUMMARIES;
  fs::create_directories(folder);
  constexpr size_t kPages = 3000;
  for (size_t i = 0; i < kPages; ++i) {
    const std::string n = std::to_string(i);
    // Headings, a page titled by its first plain line, and one with invalid UTF-8.
    std::string text = "---\nsource: d" + n + ".pdf\ntitle_like_field: not this\n---\n";
    text += i % 7 == 0 ? "* bullet\nPlain line " + n + "\n" : "# 文件 " + n + " Guide\n\nbody\n";
    if (i == 5) text = "# Bad \xff byte\n";
    test::write_file(folder / ("p" + n + ".md"), text);
  }
  // A link that leads out of the folder is not listed; one inside it is.
  test::write_file(tmp / "outside.md", "# Outside\n");
  fs::create_symlink(tmp / "outside.md", folder / "zz_out.md");
  fs::create_symlink(folder / "p1.md", folder / "zz_in.md");

  auto expected = [&] {
    json list = json::array();
    for (const auto& page : list_pages(folder)) {
      if (page.filename() == "zz_out.md") continue;
      list.push_back(json{{"file", page.filename().string()},
                          {"title", page_title(core::to_valid_utf8(read_file(page)), page.stem().string())}});
    }
    return list;
  };
  auto reads_of_a_list = [&](json* list = nullptr) {
    const uint64_t before = catalogue_pages_read();
    const json got = json::parse(*catalogue_list_json(folder, {}));
    if (list) *list = got;
    EXPECT_EQ(got, expected());
    return catalogue_pages_read() - before;
  };

  json list;
  EXPECT_EQ(reads_of_a_list(&list), kPages + 1);  // and the link inside; the one leading out is no page
  ASSERT_TRUE(folder_is_watched(folder));
  const auto p1001 = std::find_if(list.begin(), list.end(), [](const json& e) { return e["file"] == "p1001.md"; });
  ASSERT_NE(p1001, list.end());
  EXPECT_EQ((*p1001)["title"], "Plain line 1001");
  EXPECT_EQ(reads_of_a_list(), 0u);

  // Our own writer: that page alone is read again.
  write_page(folder / "p2.md", "# Renamed entry\n");
  EXPECT_EQ(reads_of_a_list(), 1u);

  // Behind our back: once the kernel's event is handled, that page alone.
  test::write_file(folder / "p3.md", "# Edited outside\n");
  ASSERT_TRUE(catch_up_with_events());
  EXPECT_EQ(reads_of_a_list(), 1u);

  // A viewer's filter only picks from the list.
  const json mine = json::parse(*catalogue_list_json(folder, [](const std::string& f) { return f == "p3.md"; }));
  EXPECT_EQ(mine, json::parse(R"([{"file": "p3.md", "title": "Edited outside"}])"));
}

}  // namespace
}  // namespace kb::wiki
