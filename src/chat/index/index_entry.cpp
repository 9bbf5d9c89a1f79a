/*
 * Keeps the side tables of a cache entry in step with its page records, and builds the search
 * index from the two together. Update works page by page: dropping or replacing a record marks its
 * old chunks in masks, moves its keys in the tables and notes the stems whose owner owner_in may
 * now answer differently. index_whole starts from the records alone, remaking the tables and
 * choosing the base before it hands its layers to index_over. The table keys carry their order in
 * their bytes, so lookups rely on the first key at or after a prefix.
 */
#include "chat/index/index_entry.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/text.h"

namespace kb::chat::cache_entry {
namespace {

std::atomic<uint64_t> NEXT_STAMP{1};

// The folder digit follows the stem, so among one stem's keys those of summaries ('0') sort before
// those of enrichments ('3'), and names decide within a folder.
std::string owner_key(const std::string& stem, size_t folder, const std::string& name) {
  std::string key = stem;
  key += '\0';
  key += page_key(folder, name);
  return key;
}

// The owner a summary page or merge marker makes of its source's raw chunks, if any.
std::optional<WikiChunk> owner_by(size_t folder, const std::string& name, const PageInfo& info) {
  if (folder == kSummaries) return summary_owner(name, info);
  if (folder == kEnrichments) return merged_owner(info);
  return std::nullopt;
}

// The entry's enrichment pages and owners, for the record of a page going (gone) and the
// one coming (now); the stems whose owner may have moved are noted in stems.
void note_record(CacheEntry& entry, size_t f, const std::string& name, const PageRecord* gone, const PageRecord* now,
                 std::set<std::string>* stems) {
  if (f != kSummaries && f != kEnrichments) return;
  // The old keys go before the new ones come: a page that keeps its parent or stem has the same
  // key in both records, and the other order would erase the key just put.
  if (gone) {
    if (f == kEnrichments && !gone->info.parent.empty()) entry.children.erase(gone->info.parent + '\0' + name);
    if (owner_by(f, name, gone->info)) {
      entry.owners.erase(owner_key(gone->info.source_stem, f, name));
      if (stems) stems->insert(gone->info.source_stem);
    }
  }
  if (now) {
    if (f == kEnrichments && !now->info.parent.empty()) entry.children.put(now->info.parent + '\0' + name);
    if (owner_by(f, name, now->info)) {
      entry.owners.put(owner_key(now->info.source_stem, f, name));
      if (stems) stems->insert(now->info.source_stem);
    }
  }
}

}  // namespace

// The closing '\0' in the prefix keeps stem "a" from matching keys of stem "ab". What follows it
// is a page_key, split back into folder digit and name to find the record. The record must exist
// and still make an owner, so owners has to be updated along with pages.
WikiChunk owner_in(const CacheEntry& entry, const std::string& stem) {
  std::string prefix = stem;
  prefix += '\0';
  const auto it = entry.owners.lower_bound(prefix);
  if (it == entry.owners.end() || it->first.compare(0, prefix.size(), prefix) != 0) return no_owner();
  const std::string_view page = std::string_view(it->first).substr(prefix.size());
  const size_t f = static_cast<size_t>(page[0] - '0');
  const std::string name(page.substr(1));
  const PageRecord* rec = entry.pages[f].find(name);
  expect(rec != nullptr);
  return owner_by(f, name, rec->info).value();
}

std::string stem_of_staged(const std::string& name) { return name.substr(0, name.size() - 3); }

void rebuild_sides(CacheEntry& entry) {
  std::vector<PageMap<char>::Item> children;
  std::vector<PageMap<char>::Item> owners;
  for (const size_t f : {kSummaries, kEnrichments})
    for (const auto& [name, rec] : entry.pages[f]) {
      if (f == kEnrichments && !rec.info.parent.empty()) children.emplace_back(rec.info.parent + '\0' + name, 0);
      if (owner_by(f, name, rec.info)) owners.emplace_back(owner_key(rec.info.source_stem, f, name), 0);
    }
  // The pages were met in folder and name order, but the keys begin with the parent or the stem,
  // so they have to be sorted anew.
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(children.begin(), children.end(), by_name);
  std::sort(owners.begin(), owners.end(), by_name);
  entry.children = PageMap<char>::sorted(std::move(children));
  entry.owners = PageMap<char>::sorted(std::move(owners));
}

// Counting starts at 1, so the 0 of a default PageRecord is never handed out.
uint64_t next_stamp() { return NEXT_STAMP++; }

void Update::retire(const PageRecord& rec) {
  if (rec.segment && rec.count) masks[rec.segment.get()].emplace_back(rec.first, rec.count);
}

void Update::drop(size_t f, const std::string& name) {
  const PageRecord* rec = entry.pages[f].find(name);
  if (!rec) return;
  retire(*rec);
  if (sides) note_record(entry, f, name, rec, nullptr, &stems);
  entry.outside.erase(page_key(f, name));
  // Erased last, because rec points into this map and the steps above still read it.
  entry.pages[f].erase(name);
}

// The old record is read before put overwrites it. The outside table is not touched here, though
// index_over takes the pages to place from it.
void Update::replace(size_t f, const std::string& name, PageRecord rec) {
  const PageRecord* was = entry.pages[f].find(name);
  if (was) retire(*was);
  if (sides) note_record(entry, f, name, was, &rec, &stems);
  entry.pages[f].put(name) = std::move(rec);
}

std::shared_ptr<const SearchIndex> index_over(const CacheEntry& entry, std::vector<SearchIndex::Layer> layers) {
  std::unordered_map<const Segment*, size_t> start_of;
  size_t total = 0;
  for (const auto& layer : layers) {
    start_of[layer.segment.get()] = total;
    total += layer.segment->size();
  }
  const size_t base_size = layers.empty() ? 0 : layers[0].segment->size();
  // One place per id past the base; ids that no outside page names keep 0.
  std::vector<uint64_t> places(total - base_size, 0);
  const BasePages empty;
  const BasePages& base = entry.base_pages ? *entry.base_pages : empty;
  uint32_t rank = 0;
  for (const auto& [key, unused] : entry.outside) {
    const PageRecord* rec = entry.pages[static_cast<size_t>(key[0] - '0')].find(std::string_view(key).substr(1));
    expect(rec && rec->segment && start_of.count(rec->segment.get()));
    // A replaced base page finds its own old key here, so its new chunks take the position of the
    // old ones.
    const auto next = std::lower_bound(base.begin(), base.end(), key,
                                       [](const auto& page, const std::string& k) { return page.first < k; });
    const uint64_t after = next == base.end() ? base_size : next->second;
    const size_t at = start_of[rec->segment.get()] - base_size + rec->first;
    // The high half is the base chunk to come before, the low half a running rank that keeps
    // outside chunks in list order. With base pages "0a" at 0 and "0c" at 4, a two-chunk page "0b"
    // gets 4 << 32 | 0 and 4 << 32 | 1.
    for (uint32_t k = 0; k < rec->count; ++k) places[at + k] = after << 32 | rank++;
  }
  return std::make_shared<const SearchIndex>(std::move(layers), std::move(places));
}

void index_whole(CacheEntry& entry) {
  rebuild_sides(entry);
  entry.outside = {};
  std::vector<std::shared_ptr<const Segment>> met;
  std::unordered_map<const Segment*, size_t> uses;
  for (size_t f = 0; f < entry.pages.size(); ++f)
    for (const auto& [name, rec] : entry.pages[f]) {
      if (!rec.segment) continue;
      if (!uses.count(rec.segment.get())) met.push_back(rec.segment);
      // The page counts as well as its chunks: two pages of 3 chunks give 8, one page of 6 gives
      // 7.
      uses[rec.segment.get()] += rec.count + 1;
    }
  std::stable_sort(met.begin(), met.end(), [&](const auto& a, const auto& b) { return uses[a.get()] > uses[b.get()]; });
  auto base_pages = std::make_shared<BasePages>();
  std::unordered_map<const Segment*, std::vector<char>> named;
  for (const auto& seg : met) named[seg.get()].assign(seg->size(), 0);
  for (size_t f = 0; f < entry.pages.size(); ++f)
    for (const auto& [name, rec] : entry.pages[f]) {
      if (!rec.segment) continue;
      // Going by folder, then name, leaves base_pages sorted by key, as the binary search in
      // index_over needs.
      if (rec.segment == met[0]) base_pages->emplace_back(page_key(f, name), rec.first);
      else entry.outside.put(page_key(f, name));
      std::fill_n(named[rec.segment.get()].begin() + rec.first, rec.count, 1);
    }
  // Set before index_over runs, which reads it to place the outside pages.
  entry.base_pages = std::move(base_pages);
  std::vector<SearchIndex::Layer> layers;
  for (const auto& seg : met) {
    std::vector<std::pair<uint32_t, uint32_t>> dead;
    const auto& flags = named[seg.get()];
    for (uint32_t c = 0; c < flags.size(); ++c)
      if (!flags[c]) dead.emplace_back(c, 1);
    SearchIndex::Layer layer = SearchIndex::Layer::whole(seg);
    layers.push_back(dead.empty() ? std::move(layer) : layer.masked(dead));
  }
  entry.index = index_over(entry, std::move(layers));
}

}  // namespace kb::chat::cache_entry
