#include "wiki/catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "settings/config.h"
#include "wiki/page_changes.h"

namespace kb::wiki {
namespace {

struct Entry {
  std::optional<PageStamp> stamp;  // the page's as its folder's feed knew it before the read
  std::string index_line;
  std::string heading;
  std::string list_item;  // summaries: the entry of the wiki list; empty for a link leading out of the folder
  std::vector<std::string> keys;  // distinct name keys
};

// Page texts the catalogues have read.
std::atomic<uint64_t> PAGES_READ{0};

// The page's text as the index renderer reads it: invalid UTF-8 replaced, an unreadable
// or missing file as no text.
std::string page_text(const fs::path& page) {
  PAGES_READ.fetch_add(1, std::memory_order_relaxed);
  const auto text = core::read_file_if_exists(page);
  return text ? core::to_valid_utf8(*text) : std::string();
}

std::string heading_of(std::string_view text) {
  for (const auto& line : page_lines(text))
    if (line.starts_with("# ")) return core::trim(std::string_view(line).substr(2));
  return {};
}

// The heading keys every catalogue of a folder of that name keeps from its first read on.
std::mutex& KEPT_LOCK = *new std::mutex;
// Guarded by KEPT_LOCK: (folder name, key function).
std::vector<std::pair<std::string, HeadingKey>>& KEPT_KEYS = *new std::vector<std::pair<std::string, HeadingKey>>;

std::vector<HeadingKey> kept_keys_of(const std::string& folder_name) {
  std::vector<HeadingKey> out;
  std::lock_guard lock(KEPT_LOCK);
  for (const auto& [name, key_of] : KEPT_KEYS)
    if (name == folder_name) out.push_back(key_of);
  return out;
}

// ---- The saved catalogues ------------------------------------------------------------

// The saved file: the magic (its last character the format, changed with the layout), the
// SHA-256 of the payload in hexadecimal, then the payload: per folder its path, its pages'
// count and per page the name, the stamp it was read at and its entry. Whether the entries
// were derived as this build derives them is told by a probe: a fixed page's entry as the
// saving build made it, compared with this build's before anything is taken.
constexpr char kSavedMagic[8] = {'K', 'B', 'C', 'A', 'T', 'L', 'G', '1'};

fs::path saved_file() { return settings::paths_for().base / ".wiki_catalogue.cache"; }

void put_entry(core::ByteWriter& w, const Entry& e) {
  w.put_string(e.index_line);
  w.put_string(e.heading);
  w.put_string(e.list_item);
  w.put<uint64_t>(e.keys.size());
  for (const auto& k : e.keys) w.put_string(k);
}

Entry get_entry(core::ByteReader& r) {
  Entry e;
  e.index_line = r.get_string();
  e.heading = r.get_string();
  e.list_item = r.get_string();
  const uint64_t keys = r.get<uint64_t>();
  core::expect(keys <= 4096);
  for (uint64_t k = 0; k < keys; ++k) e.keys.push_back(r.get_string());
  return e;
}

bool operator==(const Entry& a, const Entry& b) {
  return a.index_line == b.index_line && a.heading == b.heading && a.list_item == b.list_item && a.keys == b.keys;
}

// A saved page: its stamp and entry.
using SavedPages = std::map<std::string, std::pair<PageStamp, Entry>>;

std::mutex& SAVED_LOCK = *new std::mutex;
// Guarded by SAVED_LOCK: whether the saved file was read, the folders it held (by
// core::folder_key) whose catalogue has not taken them yet, and the folders' generations
// at the last save.
bool& SAVED_READ = *new bool(false);
std::map<std::string, SavedPages>& SAVED = *new std::map<std::string, SavedPages>;
std::map<std::string, uint64_t>& SAVED_GENERATIONS = *new std::map<std::string, uint64_t>;

// The entry of a page of the folder named folder_name from its text; `leads_out`: the page
// is a link that leads out of its folder.
Entry entry_of(const std::string& folder_name, const std::string& name, const std::string& text, bool leads_out);

// The probe's page, and its entry as a summary page and as a node page.
const std::string& probe_text() {
  static const std::string text =
      "---\nname: Probe Ltd\naliases: [Probe, 探針公司]\nkind: organization\nsource: probe.pdf\n"
      "doc_type: manual\n---\n\n# 探針 Probe 手冊\n\nBody with [[Other]] links.\n";
  return text;
}
std::vector<Entry> probe_entries() {
  return {entry_of(SUMMARIES, "probe.md", probe_text(), false), entry_of(ENTITIES, "probe.md", probe_text(), false)};
}

// Caller holds SAVED_LOCK. Reads the saved file once; a file that is missing, damaged, of
// another layout or derived otherwise offers nothing.
void read_saved_once() {
  if (SAVED_READ) return;
  SAVED_READ = true;
  const auto bytes = core::read_file_if_exists(saved_file());
  if (!bytes || bytes->size() < sizeof kSavedMagic + 64) return;
  try {
    const std::string_view all(*bytes);
    core::expect(all.substr(0, sizeof kSavedMagic) == std::string_view(kSavedMagic, sizeof kSavedMagic));
    const std::string_view payload = all.substr(sizeof kSavedMagic + 64);
    core::expect(core::sha256_hex(payload) == all.substr(sizeof kSavedMagic, 64));
    core::ByteReader r(payload);
    for (const Entry& probe : probe_entries()) core::expect(get_entry(r) == probe);
    std::map<std::string, SavedPages> folders;
    for (uint64_t f = 0, n = r.get<uint64_t>(); f < n; ++f) {
      SavedPages& pages = folders[r.get_string()];
      for (uint64_t k = 0, count = r.get<uint64_t>(); k < count; ++k) {
        std::string name = r.get_string();
        const auto stamp = r.get<PageStamp>();
        pages.emplace_hint(pages.end(), std::move(name), std::make_pair(stamp, get_entry(r)));
      }
    }
    core::expect(r.done());
    SAVED = std::move(folders);
  } catch (const std::exception&) {
    // Damaged or derived otherwise: the pages are read as on a first start.
  }
}

// The saved pages of a folder of the live wiki, handed out once (none after that).
SavedPages take_saved(const fs::path& folder) {
  if (folder.parent_path() != fs::path(core::folder_key(settings::paths_for().wiki))) return {};
  std::lock_guard lock(SAVED_LOCK);
  read_saved_once();
  auto it = SAVED.find(folder.string());
  if (it == SAVED.end()) return {};
  SavedPages out = std::move(it->second);
  SAVED.erase(it);
  return out;
}

// The folder's saved pages are those of its generation.
void note_saved(const fs::path& folder, uint64_t generation) {
  std::lock_guard lock(SAVED_LOCK);
  SAVED_GENERATIONS[folder.string()] = generation;
}

class FolderCatalogue {
 public:
  explicit FolderCatalogue(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }

  // The file name of the first page (in listing order) with the name key. A page written
  // behind the server's back moments ago may name it before its change has reached the
  // folder's feed, and a writer must not create a second page for that name; so a miss
  // looks again once it is sure to know every change made before it. In a watched folder
  // every such change has its kernel event queued already: the lookup waits for the
  // watcher to handle what is queued (reading nothing itself). Without a watch it looks at
  // the folder for pages it has not met yet.
  std::optional<std::string> page_for_name(const std::string& key) {
    std::lock_guard lock(mutex_);
    refresh();
    if (auto hit = first_named(key)) return hit;
    if (folder_is_watched(folder_) && catch_up_with_events()) {
      refresh();
      return first_named(key);
    }
    if (!load_unmet_pages()) return std::nullopt;
    return first_named(key);
  }

  // The index lines of every page in listing order, up to date, as the joined text of
  // each block of pages (shared: a block's text is never changed once made), joined again
  // only for the blocks a change touched.
  std::vector<std::shared_ptr<const std::string>> index_pieces() {
    std::lock_guard lock(mutex_);
    refresh();
    std::vector<std::shared_ptr<const std::string>> out;
    out.reserve(blocks_.size());
    for (auto& block : blocks_) {
      if (!block.text) {
        std::string text;
        for (const auto& name : block.names) text += pages_.at(name).index_line;
        block.text = std::make_shared<const std::string>(std::move(text));
      }
      out.push_back(block.text);
    }
    return out;
  }

  // The wiki list's entries of the pages `keep` allows (all when null), joined into one
  // JSON array, up to date. The whole list is kept joined until a page changes.
  std::shared_ptr<const std::string> list_json(const std::function<bool(const std::string&)>& keep) {
    if (!keep) {
      std::lock_guard lock(mutex_);
      refresh();
      if (!list_all_) {
        size_t size = 2;
        for (const auto& [name, e] : pages_) size += e.list_item.size() + 2;
        std::string out;
        out.reserve(size);
        out += '[';
        for (const auto& [name, e] : pages_) {
          if (e.list_item.empty()) continue;
          if (out.size() > 1) out += ", ";
          out += e.list_item;
        }
        out += ']';
        list_all_ = std::make_shared<const std::string>(std::move(out));
      }
      return list_all_;
    }
    // The viewer's decisions are asked outside the lock (they may read pages of their own).
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lock(mutex_);
      refresh();
      items.reserve(pages_.size());
      for (const auto& [name, e] : pages_)
        if (!e.list_item.empty()) items.emplace_back(name, e.list_item);
    }
    std::string out = "[";
    for (const auto& [name, item] : items) {
      if (!keep(name)) continue;
      if (out.size() > 1) out += ", ";
      out += item;
    }
    out += ']';
    return std::make_shared<const std::string>(std::move(out));
  }

  // The file names (in listing order) whose heading has `key` under `key_of`, up to date.
  std::vector<std::string> with_heading_key(HeadingKey key_of, const std::string& key) {
    std::lock_guard lock(mutex_);
    refresh();
    const auto it = keys_by(key_of);
    const auto found = it->second.find(key);
    if (found == it->second.end()) return {};
    return {found->second.begin(), found->second.end()};
  }

  // Appends the folder's pages with their stamps (those read at a known stamp), up to
  // date; the generation they are up to date with.
  uint64_t save(core::ByteWriter& w) {
    std::lock_guard lock(mutex_);
    refresh();
    w.put_string(folder_.string());
    uint64_t stamped = 0;
    for (const auto& [name, e] : pages_) stamped += e.stamp.has_value();
    w.put<uint64_t>(stamped);
    for (const auto& [name, e] : pages_) {
      if (!e.stamp) continue;
      w.put_string(name);
      w.put(*e.stamp);
      put_entry(w, e);
    }
    return generation_;
  }

  // The pages by their heading's key under key_of, up to date, from now on.
  void keep_heading_key(HeadingKey key_of) {
    std::lock_guard lock(mutex_);
    refresh();
    keys_by(key_of);
  }

 private:
  using Pages = std::map<std::string, Entry>;  // by file name: the listing's order
  using Names = std::unordered_map<std::string, std::set<std::string>>;  // key -> file names

  // Caller holds mutex_. The pages by heading key under key_of, made from the headings
  // held when first asked for.
  std::map<HeadingKey, Names>::iterator keys_by(HeadingKey key_of) {
    auto [it, added] = heading_keys_.try_emplace(key_of);
    if (added) {
      for (const auto& [name, e] : pages_) add_heading_key(it->second, key_of, name, e.heading);
    }
    return it;
  }

  static void add_heading_key(Names& keys, HeadingKey key_of, const std::string& name, const std::string& heading) {
    if (heading.empty()) return;
    if (std::string key = key_of(heading); !key.empty()) keys[std::move(key)].insert(name);
  }

  // Caller holds mutex_. A page met only by the folder look and gone again before the
  // outside check saw it is dropped here, not answered.
  std::optional<std::string> first_named(const std::string& key) {
    while (true) {
      auto it = names_.find(key);
      if (it == names_.end() || it->second.empty()) return std::nullopt;
      const std::string name = *it->second.begin();
      std::error_code ec;
      if (fs::is_regular_file(folder_ / name, ec)) return name;
      drop(name);
    }
  }

  // Caller holds mutex_. Reads the pages of the folder's listing that the catalogue does
  // not hold; the listing is taken again only once the folder itself has changed (an entry
  // added, removed or renamed in). True when a page was read.
  bool load_unmet_pages() {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return false;
    const int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (stamp == listed_stamp_) return false;
    listed_stamp_ = stamp;  // before the listing: a change made while it is read is looked at next time
    bool loaded = false;
    for (const auto& page : list_pages(folder_)) {
      const std::string name = page.filename().string();
      if (pages_.count(name)) continue;
      load(name, folder_page_stamp(folder_, name));
      loaded = true;
    }
    return loaded;
  }

  // Caller holds mutex_.
  void refresh() {
    if (folder_generation(folder_) == generation_) return;  // also the look of period 0
    const FolderChanges changes = changes_since(folder_, generation_);
    if (changes.whole) {
      pages_.clear();
      list_all_.reset();
      blocks_.clear();
      names_.clear();
      heading_keys_.clear();
      // The keys wanted from the first read on are made page by page as the pages are read.
      for (const HeadingKey key_of : kept_keys_of(folder_.filename().string())) heading_keys_.try_emplace(key_of);
      // A page's saved entry stands in for reading it when the page still has the stamp it
      // was read at, as the folder's feed saw it (its first look, taken after its watch was
      // set, so a change since is in a later generation and read again then).
      SavedPages saved = generation_ == 0 ? take_saved(folder_) : SavedPages();
      const auto stamps = folder_page_stamps(folder_);
      auto stamp = stamps.begin();
      const size_t offered = saved.size();
      size_t taken = 0;
      for (const auto& page : list_pages(folder_)) {
        const std::string name = page.filename().string();
        while (stamp != stamps.end() && stamp->first < name) ++stamp;
        const std::optional<PageStamp> known =
            stamp != stamps.end() && stamp->first == name ? std::optional(stamp->second) : std::nullopt;
        auto kept = saved.find(name);
        if (known && kept != saved.end() && kept->second.first == *known) {
          kept->second.second.stamp = known;
          add(name, std::move(kept->second.second));
          ++taken;
        } else {
          load(name, known);
        }
      }
      // Every page as saved: the file holds this generation already.
      if (offered > 0 && taken == offered && taken == pages_.size()) note_saved(folder_, changes.generation);
    } else {
      for (const auto& name : changes.names) {
        drop(name);
        std::error_code ec;
        if (fs::is_regular_file(folder_ / name, ec)) load(name, folder_page_stamp(folder_, name));
      }
    }
    generation_ = changes.generation;
  }

  // Reads the page; `stamp`: the feed's, taken before the read (none when it knows none).
  void load(const std::string& name, const std::optional<PageStamp>& stamp) {
    const fs::path page = folder_ / name;
    std::error_code ec;
    const bool leads_out = fs::is_symlink(page, ec) && !core::is_inside(folder_, page);
    Entry e = entry_of(folder_.filename().string(), name, page_text(page), leads_out);
    e.stamp = stamp;
    add(name, std::move(e));
  }

  void add(const std::string& name, Entry e) {
    for (const auto& key : e.keys) names_[key].insert(name);
    for (auto& [key_of, keys] : heading_keys_) add_heading_key(keys, key_of, name, e.heading);
    list_all_.reset();
    if (pages_.insert_or_assign(name, std::move(e)).second) block_add(name);
    else block_of(name).text.reset();
  }

  void drop(const std::string& name) {
    auto it = pages_.find(name);
    if (it == pages_.end()) return;
    for (const auto& key : it->second.keys) {
      auto n = names_.find(key);
      if (n == names_.end()) continue;
      n->second.erase(name);
      if (n->second.empty()) names_.erase(n);
    }
    if (!it->second.heading.empty()) {
      for (auto& [key_of, keys] : heading_keys_) {
        auto k = keys.find(key_of(it->second.heading));
        if (k == keys.end()) continue;
        k->second.erase(name);
        if (k->second.empty()) keys.erase(k);
      }
    }
    pages_.erase(it);
    list_all_.reset();
    block_remove(name);
  }

  // Consecutive pages in listing order (never empty), with their index lines joined once
  // (none: to be joined again).
  struct Block {
    std::vector<std::string> names;
    std::shared_ptr<const std::string> text;
  };
  static constexpr size_t kBlockMax = 512;

  // Caller holds mutex_. The block a name belongs in: the first whose last name is not
  // below it, else the last. Requires a block.
  Block& block_of(const std::string& name) {
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), name,
                               [](const Block& b, const std::string& n) { return b.names.back() < n; });
    return it == blocks_.end() ? blocks_.back() : *it;
  }

  void block_add(const std::string& name) {
    // A whole read lists in order: past a full last block, a new one is begun.
    if (blocks_.empty() || (blocks_.back().names.back() < name && blocks_.back().names.size() >= kBlockMax)) {
      blocks_.emplace_back();
      blocks_.back().names.push_back(name);
      return;
    }
    Block& block = block_of(name);
    block.names.insert(std::lower_bound(block.names.begin(), block.names.end(), name), name);
    block.text.reset();
    if (block.names.size() <= 2 * kBlockMax) return;
    const auto at = blocks_.begin() + (&block - blocks_.data());
    Block second;
    second.names.assign(at->names.begin() + kBlockMax, at->names.end());
    at->names.resize(kBlockMax);
    blocks_.insert(at + 1, std::move(second));
  }

  void block_remove(const std::string& name) {
    if (blocks_.empty()) return;
    Block& block = block_of(name);
    auto it = std::lower_bound(block.names.begin(), block.names.end(), name);
    if (it == block.names.end() || *it != name) return;
    block.names.erase(it);
    block.text.reset();
    if (block.names.empty()) blocks_.erase(blocks_.begin() + (&block - blocks_.data()));
  }

  const fs::path folder_;
  std::mutex mutex_;
  // Guarded by mutex_: the pages as of generation_ of the folder's feed (0: never read).
  uint64_t generation_ = 0;
  int64_t listed_stamp_ = -1;  // the folder's own time at the last look for unmet pages
  Pages pages_;
  std::vector<Block> blocks_;  // the names of pages_, in blocks
  std::shared_ptr<const std::string> list_all_;  // every list entry joined, none: to be joined
  Names names_;
  // For each key function asked for since the last whole read or kept for the folder's
  // name: heading key -> file names.
  std::map<HeadingKey, Names> heading_keys_;
};

Entry entry_of(const std::string& folder_name, const std::string& name, const std::string& text, bool leads_out) {
  const std::string stem = name.substr(0, name.size() - 3);
  const bool summaries = folder_name == SUMMARIES;
  Entry e;
  e.index_line = summaries ? summary_index_line(stem, text) : node_index_line(folder_name, stem, text);
  e.heading = heading_of(text);
  // The single-page routes refuse a link that leads out of the folder, so the list leaves
  // it out.
  if (summaries && !leads_out) e.list_item = core::dump_compact(json{{"file", name}, {"title", page_title(text, stem)}});
  for (const auto& n : page_all_names(read_front_text(text))) {
    std::string key = norm_name(n);
    if (key.empty() || std::find(e.keys.begin(), e.keys.end(), key) != e.keys.end()) continue;
    e.keys.push_back(std::move(key));
  }
  return e;
}

// Never destroyed: background work may still use it while the process exits.
std::mutex& CATALOGUES_LOCK = *new std::mutex;
// Guarded by CATALOGUES_LOCK: one catalogue per folder, by its core::folder_key.
std::map<std::string, std::shared_ptr<FolderCatalogue>>& CATALOGUES =
    *new std::map<std::string, std::shared_ptr<FolderCatalogue>>;

std::shared_ptr<FolderCatalogue> catalogue_of(const fs::path& folder) {
  const std::string key = core::folder_key(folder);
  std::lock_guard lock(CATALOGUES_LOCK);
  auto& slot = CATALOGUES[key];
  if (!slot) slot = std::make_shared<FolderCatalogue>(fs::path(key));
  return slot;
}

std::string stem_of(const std::string& file_name) { return file_name.substr(0, file_name.size() - 3); }

}  // namespace

std::string summary_index_line(const std::string& stem, std::string_view text) {
  const FrontMatter front = read_front_text(text);
  std::string out = "- " + wiki_link(SUMMARIES, stem) + " — " + core::one_line(first_heading_text(text, stem));
  if (const std::string source = front.get("source"); !source.empty()) out += " · source: " + core::one_line(source);
  out += "\n";
  return out;
}

std::string node_index_line(std::string_view folder, const std::string& stem, std::string_view text) {
  const FrontMatter front = read_front_text(text);
  const std::string name = front.get("name");
  std::string out = "- " + wiki_link(folder, stem) + " — " + core::one_line(name.empty() ? stem : name);
  if (const std::string kind = front.get("kind"); !kind.empty()) out += " (" + core::one_line(kind) + ")";
  out += "\n";
  return out;
}

std::vector<std::shared_ptr<const std::string>> catalogue_index_pieces(const fs::path& folder) {
  return catalogue_of(folder)->index_pieces();
}

std::optional<std::string> catalogue_page_for_name(const fs::path& folder, const std::string& key) {
  const auto found = catalogue_of(folder)->page_for_name(key);
  if (!found) return std::nullopt;
  return stem_of(*found);
}

void catalogue_keep_heading_key(const std::string& folder_name, HeadingKey key_of) {
  {
    std::lock_guard lock(KEPT_LOCK);
    const std::pair<std::string, HeadingKey> kept(folder_name, key_of);
    if (std::find(KEPT_KEYS.begin(), KEPT_KEYS.end(), kept) != KEPT_KEYS.end()) return;
    KEPT_KEYS.push_back(kept);
  }
  // The catalogues made already make theirs now.
  std::vector<std::shared_ptr<FolderCatalogue>> made;
  {
    std::lock_guard lock(CATALOGUES_LOCK);
    for (const auto& [key, catalogue] : CATALOGUES)
      if (fs::path(key).filename() == folder_name) made.push_back(catalogue);
  }
  for (const auto& catalogue : made) catalogue->keep_heading_key(key_of);
}

std::shared_ptr<const std::string> catalogue_list_json(const fs::path& folder,
                                                      const std::function<bool(const std::string&)>& keep) {
  return catalogue_of(folder)->list_json(keep);
}

bool catalogue_save(const fs::path& wiki_dir) {
  if (wiki_dir != settings::paths_for().wiki) return false;
  std::vector<std::shared_ptr<FolderCatalogue>> folders;
  std::map<std::string, uint64_t> now;
  {
    std::lock_guard lock(CATALOGUES_LOCK);
    for (const char* name : {SUMMARIES, ENTITIES, CONCEPTS}) {
      auto it = CATALOGUES.find(core::folder_key(wiki_dir / name));
      if (it == CATALOGUES.end()) continue;
      folders.push_back(it->second);
      now[it->first] = folder_generation(it->first);
    }
  }
  if (folders.empty()) return false;
  {
    std::lock_guard lock(SAVED_LOCK);
    if (SAVED_GENERATIONS == now) return false;
  }
  core::ByteWriter w;
  for (const Entry& probe : probe_entries()) put_entry(w, probe);
  w.put<uint64_t>(folders.size());
  std::map<std::string, uint64_t> written;
  for (const auto& catalogue : folders) written[core::folder_key(catalogue->folder())] = catalogue->save(w);
  std::string out(kSavedMagic, sizeof kSavedMagic);
  out += core::sha256_hex(w.bytes());
  out += w.bytes();
  std::lock_guard lock(SAVED_LOCK);
  // Marked first: a file that cannot be written is tried again after the next change only.
  SAVED_GENERATIONS = std::move(written);
  core::atomic_write(saved_file(), out);
  return true;
}

uint64_t catalogue_pages_read() { return PAGES_READ.load(std::memory_order_relaxed); }

void catalogue_refresh(const fs::path& folder) {
  // The index lines joined too: the next index.md is then written without joining any.
  catalogue_of(folder)->index_pieces();
}

std::vector<std::string> catalogue_pages_with_heading_key(const fs::path& folder, HeadingKey key_of,
                                                          const std::string& key) {
  if (key.empty()) return {};
  std::vector<std::string> stems = catalogue_of(folder)->with_heading_key(key_of, key);
  for (auto& s : stems) s = stem_of(s);
  return stems;
}

}  // namespace kb::wiki
