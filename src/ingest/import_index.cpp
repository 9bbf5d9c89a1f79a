// The import index: what an intake classifies against. sources/ and staging/ are kept in
// memory between intakes and brought up to date from their change feeds; inbox/ is listed
// each time and laid over them, with the names the intake takes in.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "ingest/ingested.h"
#include "ingest/intake.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"
#include "wiki/page_files.h"

namespace kb::ingest {

// sources/ and staging/ as of their feeds' generations. A stem or slug held by several
// source files belongs to the first by name; a digest stands for the last by name.
struct KeptImport {
  fs::path sources, staging;
  uint64_t sources_generation = 0, staging_generation = 0;
  // Every file of sources/ -> its digest (empty for names not taken in, or unreadable).
  std::map<std::string, std::string> source_digest;
  std::map<std::string, std::set<std::string>> source_stems, source_slugs, digest_sources;
  // Every staging copy -> the file it came from (the last component of its `source`);
  // empty when it names none but itself.
  std::map<std::string, std::string> staged_source;
  // The slug of that file -> the staging copies that name it.
  std::map<std::string, std::set<std::string>> staged_slugs;
};

namespace {

using Holders = std::map<std::string, std::set<std::string>>;

void hold(Holders& holders, const std::string& key, const std::string& name) { holders[key].insert(name); }

void let_go(Holders& holders, const std::string& key, const std::string& name) {
  auto it = holders.find(key);
  if (it == holders.end()) return;
  it->second.erase(name);
  if (it->second.empty()) holders.erase(it);
}

const std::string* first_holder(const Holders& holders, const std::string& key) {
  auto it = holders.find(key);
  return it == holders.end() ? nullptr : &*it->second.begin();
}

void forget_source(KeptImport& k, const std::string& name) {
  auto it = k.source_digest.find(name);
  if (it == k.source_digest.end()) return;
  if (!it->second.empty()) let_go(k.digest_sources, it->second, name);
  let_go(k.source_stems, file_stem(name), name);
  let_go(k.source_slugs, wiki::slugify(name), name);
  k.source_digest.erase(it);
}

void add_source(KeptImport& k, const std::string& name, const std::string& digest) {
  k.source_digest[name] = digest;
  if (!digest.empty()) hold(k.digest_sources, digest, name);
  hold(k.source_stems, file_stem(name), name);
  hold(k.source_slugs, wiki::slugify(name), name);
}

void forget_staged(KeptImport& k, const std::string& name) {
  auto it = k.staged_source.find(name);
  if (it == k.staged_source.end()) return;
  if (!it->second.empty()) let_go(k.staged_slugs, wiki::slugify(it->second), name);
  k.staged_source.erase(it);
}

// The source a staging copy names (empty when it names only itself); reads the copy.
std::string staged_source_of(const fs::path& staging, const std::string& name) {
  std::string source = core::last_component_or_empty(source_name_of(staging / name));
  // The staging copy holds its own stem for the source it came from.
  if (source == name) source.clear();
  return source;
}

void hold_staged(KeptImport& k, const std::string& name, std::string source) {
  if (!source.empty()) hold(k.staged_slugs, wiki::slugify(source), name);
  k.staged_source[name] = std::move(source);
}

void add_staged(KeptImport& k, const std::string& name) { hold_staged(k, name, staged_source_of(k.staging, name)); }

// ---- The content index: "<folder>/<name>" -> {size, mtime, sha256}. Loaded once, kept in
// memory and written back when it changed: at once after a whole look, else at most once
// per kSaveEvery (the file is a cache: an entry it lacks is hashed again, and an entry is
// used only while the file's size and time match it). Guarded by intake_mutex like its
// callers.
struct Hashed {
  int64_t size = 0, mtime = 0;
  std::string sha256;
  bool operator==(const Hashed&) const = default;
};
using Entries = std::map<std::string, Hashed>;
constexpr auto kSaveEvery = std::chrono::seconds(30);
struct ContentIndex {
  fs::path file;
  Entries entries;
  bool loaded = false;
  bool unsaved = false;
  std::chrono::steady_clock::time_point saved_at;
};
ContentIndex content_index;  // guarded by intake_mutex()

void load_content_index(const fs::path& index_file) {
  if (content_index.loaded && content_index.file == index_file) return;
  content_index = ContentIndex{};
  content_index.file = index_file;
  content_index.loaded = true;
  const auto text = core::read_file_if_exists(index_file);
  if (!text) return;
  // Read as a sorted object: one of insertion order finds each key by a walk over the
  // keys before it, which for 100,000 files is minutes.
  nlohmann::json parsed;
  try {
    if (core::json_nests_deeper(*text, 4)) return;
    parsed = nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    return;  // a broken cache is hashed again
  }
  if (!parsed.is_object()) return;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const nlohmann::json& e = it.value();
    if (!e.is_object() || !e.contains("sha256") || !e["sha256"].is_string()) continue;
    try {
      content_index.entries[it.key()] =
          Hashed{e.value("size", int64_t{-1}), e.value("mtime", int64_t{0}), e["sha256"].get<std::string>()};
    } catch (const std::exception&) {
      // An entry of the wrong shape is hashed again.
    }
  }
}

// The file's digest, from its entry when its size and time still match, else hashed; its
// entry lands in `fresh`. Nothing for a file that cannot be read.
std::optional<std::string> cached_digest(const fs::path& folder, const std::string& tag, const std::string& name,
                                         Entries& fresh) {
  std::error_code ec;
  const fs::path path = folder / name;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const int64_t stamp = static_cast<int64_t>(time.time_since_epoch().count());
  const std::string key = tag + "/" + name;
  const auto it = content_index.entries.find(key);
  if (it != content_index.entries.end() && it->second.size == static_cast<int64_t>(size) && it->second.mtime == stamp) {
    fresh[key] = it->second;
    return it->second.sha256;
  }
  const auto hashed = core::sha256_file_hex(path.string());
  if (!hashed) return std::nullopt;
  fresh[key] = Hashed{static_cast<int64_t>(size), stamp, *hashed};
  return *hashed;
}

// The content index's entries under "<tag>/" become `fresh`'s; true when that changed them.
bool replace_entries(const std::string& tag, const Entries& fresh) {
  auto& all = content_index.entries;
  const std::string prefix = tag + "/";
  const auto from = all.lower_bound(prefix);
  auto to = from;
  while (to != all.end() && to->first.starts_with(prefix)) ++to;
  if (std::equal(from, to, fresh.begin(), fresh.end())) return false;
  all.erase(from, to);
  all.insert(fresh.begin(), fresh.end());
  return true;
}

// Writes the content index when it changed and `now` or its time has come.
void save_content_index(bool now) {
  if (!content_index.unsaved) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - content_index.saved_at < kSaveEvery) return;
  content_index.unsaved = false;
  content_index.saved_at = at;
  // Written entry by entry: a whole JSON value of 100,000 entries first would hold several
  // times the index's memory for a moment.
  std::string out = "{";
  for (const auto& [key, e] : content_index.entries) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ":{\"size\":" + std::to_string(e.size) + ",\"mtime\":" + std::to_string(e.mtime) + ",\"sha256\":";
    out += nlohmann::json(e.sha256).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  out += '}';
  try {
    core::atomic_write(content_index.file, out);
  } catch (const std::exception&) {
    // The index in memory still serves; the file is a cache.
  }
}

// A source file's digest: empty for a name not taken in, or one that cannot be read.
std::string source_digest(const fs::path& sources, const std::string& name, Entries& fresh) {
  if (!is_allowed_name(name)) return "";
  return cached_digest(sources, "sources", name, fresh).value_or("");
}

// Whether sources/ holds the name as a file of its own (a link to one counts).
bool source_file(const fs::path& sources, const std::string& name) {
  std::error_code ec;
  return !core::is_temp_name(name) && fs::is_regular_file(sources / name, ec);
}

// The staging copies: pages as the change feed counts them.
std::vector<std::string> staging_names(const fs::path& staging) {
  std::vector<std::string> out;
  for (auto& n : list_names(staging, ".md"))
    if (n.size() > 3 && n.front() != '.') out.push_back(std::move(n));
  return out;
}

// Every staging copy, listed whole, their sources read over the cores (a whole look at a
// large staging folder is most of the wait of the first upload after a start).
void add_all_staged(KeptImport& k) {
  const std::vector<std::string> names = staging_names(k.staging);
  std::vector<std::string> sources(names.size());
  core::split_over_cores(names.size(), 4096, 8, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) sources[i] = staged_source_of(k.staging, names[i]);
  });
  for (size_t i = 0; i < names.size(); ++i) hold_staged(k, names[i], std::move(sources[i]));
}

// Every file of sources/, listed whole; returns the content index's entries of them.
Entries add_all_sources(KeptImport& k) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(k.sources, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (!core::is_temp_name(name)) names.push_back(std::move(name));
  }
  // The digests over the cores (each a look at the file, or hashing it when its entry is
  // stale), the content index only read meanwhile.
  Entries fresh;
  std::mutex fresh_lock;
  std::vector<std::string> digests(names.size());
  core::split_over_cores(names.size(), 4096, 8, [&](size_t begin, size_t end) {
    Entries mine;
    for (size_t i = begin; i < end; ++i) digests[i] = source_digest(k.sources, names[i], mine);
    std::lock_guard lock(fresh_lock);
    fresh.merge(mine);
  });
  for (size_t i = 0; i < names.size(); ++i) add_source(k, names[i], digests[i]);
  return fresh;
}

// sources/ and staging/ listed whole, their feeds' generations taken first (so that what
// changes meanwhile is looked at again by the next update). Returns the content index's
// entries of sources/.
Entries build_whole(KeptImport& k, bool follow_feeds) {
  if (follow_feeds) {
    k.sources_generation = wiki::folder_generation_now(k.sources, wiki::Entries::files);
    k.staging_generation = wiki::folder_generation_now(k.staging);
  }
  add_all_staged(k);
  return add_all_sources(k);
}

// Brings sources/ up to date from its feed: only the files it names as changed are looked
// at. True when the content index changed.
bool update_sources(KeptImport& k) {
  const uint64_t now = wiki::folder_generation_now(k.sources, wiki::Entries::files);
  const wiki::FolderChanges changed = wiki::changes_since(k.sources, k.sources_generation, wiki::Entries::files);
  if (changed.whole) {
    for (auto it = k.source_digest.begin(); it != k.source_digest.end();) forget_source(k, (it++)->first);
    k.sources_generation = now;
    return replace_entries("sources", add_all_sources(k));
  }
  k.sources_generation = changed.generation;
  bool dirty = false;
  for (const auto& name : changed.names) {
    forget_source(k, name);
    Entries one;
    if (source_file(k.sources, name)) add_source(k, name, source_digest(k.sources, name, one));
    const std::string key = "sources/" + name;
    const auto old = content_index.entries.find(key);
    const auto now_entry = one.find(key);
    if (now_entry != one.end()) {
      if (old != content_index.entries.end() && old->second == now_entry->second) continue;
      content_index.entries[key] = now_entry->second;
    } else {
      if (old == content_index.entries.end()) continue;
      content_index.entries.erase(old);
    }
    dirty = true;
  }
  return dirty;
}

// Brings staging/ up to date from its feed: only the copies it names as changed are read.
void update_staging(KeptImport& k) {
  const uint64_t now = wiki::folder_generation_now(k.staging);
  const wiki::FolderChanges changed = wiki::changes_since(k.staging, k.staging_generation);
  if (changed.whole) {
    k.staged_source.clear();
    k.staged_slugs.clear();
    k.staging_generation = now;
    add_all_staged(k);
    return;
  }
  k.staging_generation = changed.generation;
  for (const auto& name : changed.names) {
    forget_staged(k, name);
    if (wiki::folder_has_page(k.staging, name)) add_staged(k, name);
  }
}

std::shared_ptr<KeptImport> kept_import;  // guarded by intake_mutex()

std::shared_ptr<KeptImport> new_kept(const settings::WorkspacePaths& paths) {
  auto k = std::make_shared<KeptImport>();
  k->sources = paths.sources;
  k->staging = paths.staging;
  return k;
}

// ---- Reading the layered index.

const std::string* stem_owner_of(const ImportIndex& index, const std::string& stem) {
  if (auto it = index.stem_owner.find(stem); it != index.stem_owner.end()) return &it->second;
  const KeptImport& k = *index.kept;
  if (const auto* s = first_holder(k.source_stems, stem)) return s;
  if (auto it = k.staged_source.find(stem + ".md"); it != k.staged_source.end() && !it->second.empty())
    return &it->second;
  return nullptr;
}

const std::string* slug_owner_of(const ImportIndex& index, const std::string& slug) {
  if (auto it = index.slug_owner.find(slug); it != index.slug_owner.end()) return &it->second;
  const KeptImport& k = *index.kept;
  if (const auto* s = first_holder(k.source_slugs, slug)) return s;
  if (const auto* staged = first_holder(k.staged_slugs, slug)) return &k.staged_source.at(*staged);
  return nullptr;
}

bool has_name(const ImportIndex& index, const std::string& name) {
  return index.names.count(name) || index.kept->source_digest.count(name);
}

bool has_stem(const ImportIndex& index, const std::string& stem) {
  const KeptImport& k = *index.kept;
  return index.stems.count(stem) || k.source_stems.count(stem) || (!stem.empty() && k.staged_source.count(stem + ".md"));
}

// The file the digest stands for.
std::optional<std::string> holder_of(const ImportIndex& index, const std::string& digest) {
  if (auto it = index.hashes.find(digest); it != index.hashes.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  auto it = index.kept->digest_sources.find(digest);
  if (it == index.kept->digest_sources.end()) return std::nullopt;
  return *it->second.rbegin();
}

std::optional<std::string> digest_of(const ImportIndex& index, const std::string& name) {
  if (auto it = index.by_name.find(name); it != index.by_name.end()) return it->second;
  auto it = index.kept->source_digest.find(name);
  if (it == index.kept->source_digest.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The name's current content is `digest`: a digest it held before (its kept upload, once a
// newer version waits in the inbox or was taken in by this request) stands for it no more,
// or that older content would later count as "same" and the newer version be kept.
void set_digest(ImportIndex& index, const std::string& name, const std::string& digest) {
  if (const auto old = digest_of(index, name); old && *old != digest && holder_of(index, *old) == name)
    index.hashes[*old] = "";
  index.hashes[digest] = name;
  index.by_name[name] = digest;
}

// inbox/ laid over the kept part. True when the content index changed.
bool lay_inbox(ImportIndex& index, const fs::path& inbox) {
  const std::vector<std::string> inbox_files = list_names(inbox);
  for (const auto& n : inbox_files) {
    index.names.insert(n);
    index.stems.insert(file_stem(n));
    index.stem_owner.try_emplace(file_stem(n), n);
    index.slug_owner.try_emplace(wiki::slugify(n), n);
  }
  Entries fresh;
  for (const auto& name : inbox_files) {
    if (!is_allowed_name(name)) continue;
    if (const auto digest = cached_digest(inbox, "inbox", name, fresh)) set_digest(index, name, *digest);
  }
  return replace_entries("inbox", fresh);
}

// Whether the current wiki has an entry of that stem (as its change feed knows it).
bool summary_stem(const std::string& stem) {
  return !stem.empty() && wiki::folder_has_page(settings::paths_for().wiki / wiki::SUMMARIES, stem + ".md");
}

}  // namespace

ImportIndex _import_index() {
  const auto paths = settings::paths_for();
  load_content_index(paths.base / ".content_index.json");
  bool whole = false;
  if (!kept_import || kept_import->sources != paths.sources || kept_import->staging != paths.staging) {
    kept_import = new_kept(paths);
    whole = true;
    if (replace_entries("sources", build_whole(*kept_import, true))) content_index.unsaved = true;
  } else {
    // An index handed out before may still be read: it keeps the state it was given.
    if (kept_import.use_count() > 1) kept_import = std::make_shared<KeptImport>(*kept_import);
    if (update_sources(*kept_import)) content_index.unsaved = true;
    update_staging(*kept_import);
  }
  ImportIndex index;
  index.kept = kept_import;
  // The summaries' stems are asked of the folder's change feed name by name (summary_stem),
  // not listed: the wiki may hold many more entries than one upload has files.
  wiki::folder_generation(paths.wiki / wiki::SUMMARIES);
  if (lay_inbox(index, paths.inbox)) content_index.unsaved = true;
  save_content_index(whole);
  if (whole) core::release_free_memory();  // what the whole look read and hashed
  return index;
}

void warm_import_index() {
  std::thread([] {
    try {
      std::lock_guard lock(intake_mutex());
      _import_index();
    } catch (const std::exception&) {
      // The first intake builds it itself.
    }
  }).detach();
}

ImportIndex _fresh_import_index() {
  const auto paths = settings::paths_for();
  load_content_index(paths.base / ".content_index.json");
  auto kept = new_kept(paths);
  build_whole(*kept, false);
  ImportIndex index;
  index.kept = kept;
  const Entries entries = content_index.entries;
  const bool unsaved = content_index.unsaved;
  lay_inbox(index, paths.inbox);
  content_index.entries = entries;  // this look leaves the cache as it was
  content_index.unsaved = unsaved;
  return index;
}

json _import_index_view(const ImportIndex& index) {
  const KeptImport& k = *index.kept;
  std::set<std::string> names(index.names), stems(index.stems), digests, stem_keys, slug_keys;
  for (const auto& [name, digest] : k.source_digest) names.insert(name);
  for (const auto& [stem, unused] : k.source_stems) stems.insert(stem);
  for (const auto& [name, source] : k.staged_source) {
    stems.insert(file_stem(name));
    if (!source.empty()) stem_keys.insert(file_stem(name));
  }
  for (const auto& [digest, unused] : k.digest_sources) digests.insert(digest);
  for (const auto& [digest, unused] : index.hashes) digests.insert(digest);
  for (const auto* table : {&index.stem_owner, &index.slug_owner})
    for (const auto& [key, unused] : *table) (table == &index.stem_owner ? stem_keys : slug_keys).insert(key);
  for (const auto& [stem, unused] : k.source_stems) stem_keys.insert(stem);
  for (const auto& [slug, unused] : k.source_slugs) slug_keys.insert(slug);
  for (const auto& [slug, unused] : k.staged_slugs) slug_keys.insert(slug);
  json view{{"names", names}, {"stems", stems}, {"hashes", json::object()}, {"by_name", json::object()},
            {"stem_owner", json::object()}, {"slug_owner", json::object()}};
  for (const auto& d : digests)
    if (auto holder = holder_of(index, d)) view["hashes"][d] = *holder;
  for (const auto& n : names)
    if (auto digest = digest_of(index, n)) view["by_name"][n] = *digest;
  for (const auto& key : stem_keys)
    if (const auto* owner = stem_owner_of(index, key)) view["stem_owner"][key] = *owner;
  for (const auto& key : slug_keys)
    if (const auto* owner = slug_owner_of(index, key)) view["slug_owner"][key] = *owner;
  return view;
}

std::optional<std::string> stem_taken_by(const std::string& name, const ImportIndex& index) {
  if (const auto* owner = stem_owner_of(index, file_stem(name)); owner && *owner != name) return *owner;
  if (const auto* owner = slug_owner_of(index, wiki::slugify(name)); owner && *owner != name) return *owner;
  return std::nullopt;
}

void add_to_index(ImportIndex& index, const std::string& name, const std::string& digest) {
  index.names.insert(name);
  index.stems.insert(file_stem(name));
  // Taken last: the name holds a stem or slug only where no other file did.
  if (!stem_owner_of(index, file_stem(name))) index.stem_owner.emplace(file_stem(name), name);
  if (!slug_owner_of(index, wiki::slugify(name))) index.slug_owner.emplace(wiki::slugify(name), name);
  index.taken.insert(name);
  set_digest(index, name, digest);
}

std::pair<std::string, std::string> _import_kind(const std::string& name, std::string_view data,
                                                 const ImportIndex& index) {
  const std::string digest = core::sha256_hex(data);
  if (const auto known = holder_of(index, digest)) {
    // A kept upload whose document has left the pipeline and the wiki is no reason to
    // refuse the same bytes again.
    const auto paths = settings::paths_for();
    const bool present = index.taken.count(*known) || core::is_file(paths.inbox / *known) ||
                         core::is_file(paths.staging / (file_stem(*known) + ".md")) ||
                         already_ingested(*known, paths.wiki);
    if (present) return {"same", "內容與既有檔案相同(" + *known + ")"};
  }
  const bool known = has_name(index, name) || has_stem(index, wiki::slugify(name)) ||
                     has_stem(index, file_stem(name)) || summary_stem(wiki::slugify(name)) ||
                     summary_stem(file_stem(name));
  if (known) {
    const auto held = digest_of(index, name);
    if (held && *held != digest) return {"updated", "同名檔案的內容已變更,將取代舊版並重新分析"};
    if (!held) return {"updated", "已有同名來源但取不到舊檔內容,視為新版本並重新分析"};
  }
  return {"new", ""};
}

}  // namespace kb::ingest
