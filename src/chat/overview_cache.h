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
#include <optional>
#include <string>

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

wiki::PageMemo<OverviewPage>& overview_pages();
wiki::PageMemo<std::optional<ProductPage>>& product_memo();
// The display name of each page of an entities or concepts folder (the front block's
// name, else the stem); `folder` is wiki::ENTITIES or wiki::CONCEPTS.
wiki::PageMemo<std::string>& node_name_memo(const std::string& folder);

// Offers the saved values of the wiki folder to the memos, once per folder and process,
// before their first read; later calls do nothing.
void load_overview_cache(const fs::path& wiki_dir);
// Writes the memos' values when they moved since the last save; true when written.
bool save_overview_cache(const fs::path& wiki_dir);

}  // namespace kb::chat
