// What the chat keeps of each wiki page for its overview, its product list and its map of
// entity and concept names (one page memo each, wiki/page_memo.h), and the file that
// carries them over a restart: `.overview.cache` in the workspace, beside the search
// index's file and checked the same way, by every page's name, size, time and inode, so
// that the first chat after a start reads only the pages changed since the save instead
// of every page. Derived data: a missing, damaged or foreign file is ignored and the next
// save replaces it.
//
// Thread-safety: the memos have their own locks; saving and loading may run on any thread
// (the save is made by the warm-up thread when the wiki has gone quiet).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "chat/context.h"
#include "chat/products.h"
#include "wiki/page_memo.h"

namespace kb::chat {

namespace fs = std::filesystem;

// What the overview needs of a summary page.
struct OverviewPage {
  std::string doc_type;
  std::string title;
  std::string source;  // the front block's source, for the links of a chat's sources
};

// A summary page that carries a typed block, whatever its type: the type is decided at
// each call, since the type store may rename types while the pages stay as they are.
struct ProductPage {
  Product product;
  std::string doc_type;
};

// The summary pages of each document type as their front blocks give it (empty: none),
// each in listing order with its value in the memo: what an overview of many pages lists
// without a walk over them.
struct PagesByType {
  using Pages = std::map<std::string, const OverviewPage*>;  // by file name
  std::map<std::string, Pages> pages;
  void add(const std::string& name, const OverviewPage& page) { pages[page.doc_type].emplace(name, &page); }
  void remove(const std::string& name, const OverviewPage& page) {
    auto it = pages.find(page.doc_type);
    if (it == pages.end()) return;
    it->second.erase(name);
    if (it->second.empty()) pages.erase(it);
  }
};

// The summary pages that carry a typed block, in listing order.
struct PagesWithProduct {
  std::set<std::string> names;
  void add(const std::string& name, const std::optional<ProductPage>& page) {
    if (page) names.insert(name);
  }
  void remove(const std::string& name, const std::optional<ProductPage>&) { names.erase(name); }
};

// How many display names a node folder has and what they cost joined into one list.
struct NameTally {
  size_t count = 0;
  TokenCount chars;
  void add(const std::string&, const std::string& name) {
    ++count;
    chars.add(name);
  }
  void remove(const std::string&, const std::string& name) {
    --count;
    chars.remove(name);
  }
  // approx_tokens of the names joined by one character that is not an ideograph (the
  // map's 、).
  int64_t joined_tokens() const;
};

wiki::PageMemo<OverviewPage, PagesByType>& overview_pages();
wiki::PageMemo<std::optional<ProductPage>, PagesWithProduct>& product_memo();
// The display name of each page of an entities or concepts folder (the front block's
// name, else the stem); `folder` is wiki::ENTITIES or wiki::CONCEPTS.
wiki::PageMemo<std::string, NameTally>& node_name_memo(const std::string& folder);

// Offers the saved values of the wiki folder to the memos, once per folder and process,
// before their first read; later calls do nothing.
void load_overview_cache(const fs::path& wiki_dir);
// Writes the memos' values when they moved since the last save; true when written.
bool save_overview_cache(const fs::path& wiki_dir);
// Whether so many pages changed since the last save (or none was made) that a restart
// would read a sizeable share of the wiki again: at least 64 pages, and at least one in
// 128 of the pages the last save wrote. The file is written whole, which at 100,000 pages
// costs about as much as the server's own work on a document.
bool overview_cache_due(const fs::path& wiki_dir);

}  // namespace kb::chat
