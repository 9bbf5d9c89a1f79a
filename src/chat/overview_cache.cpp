#include "chat/overview_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "chat/index/bytes.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/page_changes.h"

namespace kb::chat {
namespace {

constexpr char kMagic[8] = {'K', 'B', 'O', 'V', 'R', 'V', 'W', '1'};

fs::path cache_file() { return settings::paths_for().base / ".overview.cache"; }

// ---- One value of each kind, written and read back.

void put_value(ByteWriter& w, const OverviewPage& v) {
  w.put_string(v.doc_type);
  w.put_string(v.title);
  w.put_string(v.source);
}
void get_value(ByteReader& r, OverviewPage& v) {
  v.doc_type = r.get_string();
  v.title = r.get_string();
  v.source = r.get_string();
}

void put_value(ByteWriter& w, const std::optional<ProductPage>& v) {
  w.put<uint8_t>(v.has_value());
  if (!v) return;
  w.put_string(v->product.title);
  w.put_string(v->product.file);
  w.put_string(core::dump_compact(v->product.meta));
  w.put_string(v->doc_type);
}
void get_value(ByteReader& r, std::optional<ProductPage>& v) {
  if (!r.get<uint8_t>()) {
    v.reset();
    return;
  }
  ProductPage p;
  p.product.title = r.get_string();
  p.product.file = r.get_string();
  const auto meta = core::try_parse_json(r.get_string());
  expect(meta && meta->is_object());
  p.product.meta = *meta;
  p.doc_type = r.get_string();
  v = std::move(p);
}

void put_value(ByteWriter& w, const std::string& v) { w.put_string(v); }
void get_value(ByteReader& r, std::string& v) { v = r.get_string(); }

// ---- One memo: its folder, then each page's name, stamp and value.

template <typename T, typename Each>
void put_memo(ByteWriter& w, const std::string& folder, const Each& each, size_t count) {
  w.put_string(folder);
  w.put<uint64_t>(count);
  each([&](const std::string& name, const wiki::PageStamp& stamp, const T& value) {
    w.put_string(name);
    w.put(stamp);
    put_value(w, value);
  });
}

template <typename T>
typename wiki::PageMemo<T>::Stamped get_memo(ByteReader& r, const std::string& folder) {
  expect(r.get_string() == folder);
  typename wiki::PageMemo<T>::Stamped out;
  const uint64_t n = r.get<uint64_t>();
  for (uint64_t i = 0; i < n; ++i) {
    std::string name = r.get_string();
    const auto stamp = r.get<wiki::PageStamp>();
    T value;
    get_value(r, value);
    out.emplace(std::move(name), std::make_pair(stamp, std::move(value)));
  }
  return out;
}

std::mutex& CACHE_LOCK = *new std::mutex;
// Guarded by CACHE_LOCK: the wiki folders whose file was offered already, and the
// generations of the summaries, entities and concepts folders at the last save.
std::set<std::string>& OFFERED = *new std::set<std::string>;
std::string& SAVED_WIKI = *new std::string;
std::array<uint64_t, 3>& SAVED_FOLDERS = *new std::array<uint64_t, 3>{};
// The payload's size and the pages it held at the last save.
std::atomic<size_t> LAST_PAYLOAD{0};
std::atomic<size_t> LAST_PAGES{0};

}  // namespace

void load_overview_cache(const fs::path& wiki_dir) {
  std::lock_guard lock(CACHE_LOCK);
  if (!OFFERED.insert(wiki_dir.string()).second) return;
  if (wiki_dir != settings::paths_for().wiki) return;
  const auto bytes = core::read_file_if_exists(cache_file());
  if (!bytes || bytes->size() < sizeof kMagic + 64) return;
  try {
    const std::string_view all(*bytes);
    expect(all.substr(0, sizeof kMagic) == std::string_view(kMagic, sizeof kMagic));
    const std::string_view digest = all.substr(sizeof kMagic, 64);
    const std::string_view payload = all.substr(sizeof kMagic + 64);
    expect(core::sha256_hex(payload) == digest);
    ByteReader r(payload);
    expect(r.get_string() == wiki_dir.string());
    auto overview = get_memo<OverviewPage>(r, wiki::SUMMARIES);
    auto products = get_memo<std::optional<ProductPage>>(r, wiki::SUMMARIES);
    auto entities = get_memo<std::string>(r, wiki::ENTITIES);
    auto concepts = get_memo<std::string>(r, wiki::CONCEPTS);
    expect(r.done());
    overview_pages().offer(wiki_dir / wiki::SUMMARIES, std::move(overview));
    product_memo().offer(wiki_dir / wiki::SUMMARIES, std::move(products));
    node_name_memo(wiki::ENTITIES).offer(wiki_dir / wiki::ENTITIES, std::move(entities));
    node_name_memo(wiki::CONCEPTS).offer(wiki_dir / wiki::CONCEPTS, std::move(concepts));
  } catch (const std::exception&) {
    // Damaged or of another wiki: every page is read as on a first start.
  }
}

bool save_overview_cache(const fs::path& wiki_dir) {
  if (wiki_dir != settings::paths_for().wiki) return false;
  load_overview_cache(wiki_dir);  // offered first, so a save never reads pages the file holds
  const std::array<uint64_t, 3> folders = {wiki::folder_generation(wiki_dir / wiki::SUMMARIES),
                                           wiki::folder_generation(wiki_dir / wiki::ENTITIES),
                                           wiki::folder_generation(wiki_dir / wiki::CONCEPTS)};
  {
    std::lock_guard lock(CACHE_LOCK);
    if (SAVED_WIKI == wiki_dir.string() && SAVED_FOLDERS == folders) return false;
  }
  ByteWriter w;
  // About the size of the last file: a wiki of 100,000 pages writes some 20 MB, which
  // would otherwise be copied over and over as the buffer grows.
  w.bytes().reserve(LAST_PAYLOAD.load() + (LAST_PAYLOAD.load() >> 4) + 4096);
  w.put_string(wiki_dir.string());
  std::array<uint64_t, 4> generations{};
  size_t pages = 0;
  overview_pages().stamped(wiki_dir / wiki::SUMMARIES, [&](const auto& each, size_t count, uint64_t g) {
    put_memo<OverviewPage>(w, wiki::SUMMARIES, each, count);
    pages += count;
    generations[0] = g;
  });
  product_memo().stamped(wiki_dir / wiki::SUMMARIES, [&](const auto& each, size_t count, uint64_t g) {
    put_memo<std::optional<ProductPage>>(w, wiki::SUMMARIES, each, count);
    generations[1] = g;
  });
  node_name_memo(wiki::ENTITIES).stamped(wiki_dir / wiki::ENTITIES, [&](const auto& each, size_t count, uint64_t g) {
    put_memo<std::string>(w, wiki::ENTITIES, each, count);
    pages += count;
    generations[2] = g;
  });
  node_name_memo(wiki::CONCEPTS).stamped(wiki_dir / wiki::CONCEPTS, [&](const auto& each, size_t count, uint64_t g) {
    put_memo<std::string>(w, wiki::CONCEPTS, each, count);
    pages += count;
    generations[3] = g;
  });
  std::lock_guard lock(CACHE_LOCK);
  const std::string& payload = w.bytes();
  LAST_PAYLOAD.store(payload.size());
  LAST_PAGES.store(pages);
  const std::string digest = core::sha256_hex(payload);
  // Marked first: a file that cannot be written is tried again after the next change only.
  SAVED_WIKI = wiki_dir.string();
  // The folders as of the values written (a change meanwhile makes the next save write).
  SAVED_FOLDERS = {generations[0], generations[2], generations[3]};
  const std::string_view pieces[] = {std::string_view(kMagic, sizeof kMagic), digest, payload};
  core::atomic_write_pieces(cache_file(), pieces);
  return true;
}

bool overview_cache_due(const fs::path& wiki_dir) {
  std::array<uint64_t, 3> saved;
  {
    std::lock_guard lock(CACHE_LOCK);
    if (SAVED_WIKI != wiki_dir.string()) return true;
    saved = SAVED_FOLDERS;
  }
  const size_t due = std::max<size_t>(64, LAST_PAGES.load() / 128);
  const char* const folders[] = {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS};
  size_t changed = 0;
  for (size_t k = 0; k < 3; ++k) {
    const wiki::FolderChanges c = wiki::changes_since(wiki_dir / folders[k], saved[k]);
    if (c.whole) return true;
    changed += c.names.size();
  }
  return changed >= due;
}

}  // namespace kb::chat
