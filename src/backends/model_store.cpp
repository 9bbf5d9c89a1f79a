/*
 * Finds, sizes and deletes model files on disk, and checks or converts the names and paths that
 * refer to them. GGUF work rests on shard_of(), which splits the name of one part of a model;
 * listing, sibling search and deletion group files by its result. gguf_files() collects the
 * candidates from the roots, and the two GGUF lists and the completeness check each filter a fresh
 * collection, so nothing is cached between calls. An unset callback in seams_ counts as nothing
 * running, nothing downloading or no roots.
 */
#include "backends/model_store.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "backends/backend_common.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"

namespace kb::backends {

namespace {

// One dash, five digits, "-of-", five digits and ".gguf": 1 + 5 + 4 + 5 + 5 = 20.
constexpr size_t kShardEnding = 20;  // "-00001-of-00005.gguf"

bool five_digits(std::string_view s) { return s.size() == 5 && core::is_ascii_digits(s); }

double gb(uint64_t bytes, int digits) { return round_to(static_cast<double>(bytes) / 1e9, digits); }

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string label_of(const std::string& name) { return name.substr(0, name.size() - 5); }

// A regular file or a symbolic link: what a deletion may remove (a link as the link).
bool removable_entry(const fs::path& p) {
  // symlink_status() looks at the link itself, so a link whose target is gone can still be
  // removed, and a folder does not qualify.
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && (fs::is_regular_file(st) || fs::is_symlink(st));
}

// The shard set of a file name in a folder (same base and shard ending, any case), or the
// file alone; names only, in name order.
std::vector<std::string> set_in_folder(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  const auto shard = shard_of(name, true);
  if (!shard) {
    if (removable_entry(folder / name)) out.push_back(name);
    return out;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    const auto s = shard_of(n, true);
    if (s && s->base == shard->base && removable_entry(e.path())) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Resolves links, so two paths that reach the same file compare equal; a path that cannot be
// resolved is compared as it stands.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// Looks only at the last 20 characters: "q/m-00002-of-00005.gguf" gives base "q/m", number 2 and
// count 5.
std::optional<ShardName> shard_of(const std::string& name, bool any_case) {
  if (name.size() < kShardEnding) return std::nullopt;
  const std::string_view end = std::string_view(name).substr(name.size() - kShardEnding);
  const std::string_view a = end.substr(1, 5), of = end.substr(6, 4), b = end.substr(10, 5), ext = end.substr(15);
  if (end[0] != '-' || !five_digits(a) || !five_digits(b)) return std::nullopt;
  if (any_case ? (core::ascii_lower(of) != "-of-" || core::ascii_lower(ext) != ".gguf")
               : (of != "-of-" || ext != ".gguf")) {
    return std::nullopt;
  }
  return ShardName{name.substr(0, name.size() - kShardEnding), std::stoi(std::string(a)), std::stoi(std::string(b))};
}

bool is_mmproj(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = core::ascii_lower(dot == std::string::npos ? name : name.substr(0, dot));
  // The word must start the stem or follow '-', '_' or '.': "x-mmproj-f16.gguf" matches,
  // "xmmproj.gguf" does not. The search goes on after a miss, since a later occurrence may
  // qualify.
  for (size_t at = stem.find("mmproj"); at != std::string::npos; at = stem.find("mmproj", at + 1)) {
    if (at == 0 || stem[at - 1] == '-' || stem[at - 1] == '_' || stem[at - 1] == '.') return true;
  }
  return false;
}

bool is_gguf_name(const std::string& name) {
  return name.size() >= 5 && core::ascii_lower(name.substr(name.size() - 5)) == ".gguf";
}

// Callers need the returned id and not their own text, as blanks and outer slashes are trimmed:
// "/org/name/" comes back as "org/name". A single segment is refused, and each segment must begin
// with a letter or digit.
std::optional<std::string> checked_repo_id(const std::string& repo_id) {
  const std::string id = core::trim_chars(core::trim(repo_id), "/");
  if (id.find('/') == std::string::npos) return std::nullopt;
  for (const auto& seg : core::split(id, "/")) {
    if (seg.empty() || seg == "." || seg == ".." || !std::isalnum(static_cast<unsigned char>(seg[0]))) return std::nullopt;
    for (unsigned char c : seg) {
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
    }
  }
  return id;
}

// Accepts only relative paths with '/' as separator. An empty segment, "." or ".." refuses the
// whole path, so "a/../b" fails although it would end inside the folder.
bool is_safe_hub_path(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (const auto& seg : core::split(path, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

std::string _safe_model_name(const std::string& repo_id) {
  std::string id = core::trim_chars(core::trim(repo_id), "/");
  const size_t slash = id.rfind('/');
  if (slash != std::string::npos) id = id.substr(slash + 1);
  std::string out;
  // Works on code points, so a letter outside ASCII is kept whole and a refused character becomes
  // one '_' however many bytes it has: "org/My Model" gives "My_Model".
  for (char32_t cp : core::to_u32(core::to_valid_utf8(id))) {
    if (u_isalnum(static_cast<UChar32>(cp)) || cp == U'_' || cp == U'.' || cp == U'-') {
      core::append_utf8(out, cp);
    } else {
      out += '_';
    }
  }
  return out;
}

// "m-00001-of-00003.gguf" and "m.gguf" both give "m"; a name shorter than the five characters of
// the ending gives "".
std::string _shard_base(const std::string& file_name) {
  if (auto s = shard_of(file_name, true)) return s->base;
  return file_name.size() >= 5 ? file_name.substr(0, file_name.size() - 5) : "";
}

// Base and count must both match, so a 3-part and a 5-part split of one model stay apart. The base
// includes the folder, which separates equal names in different folders. A name without a shard
// ending is returned as it is, without a look into repo_files.
std::vector<std::string> _shard_siblings(const std::string& file_name, const std::vector<std::string>& repo_files) {
  const auto shard = shard_of(file_name, true);
  if (!shard) return {file_name};
  std::vector<std::string> out;
  for (const auto& f : repo_files) {
    const auto s = shard_of(f, true);
    if (s && s->base == shard->base && s->count == shard->count) out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool matches_pattern(const std::string& path, const std::string& pattern) {
  // Greedy glob with one back-tracking point: "*" is the only special character.
  size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      // A mismatch goes back to the last star and gives it one more character. With "a*c" and
      // "abcc" the star first takes "b" and then, as a "c" is left over, "bc". It takes "/" as
      // well, so a pattern can reach into subfolders.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Links are neither counted nor followed, so only bytes stored in the folder itself add up; a
// folder that cannot be opened gives 0.
uint64_t folder_bytes(const fs::path& folder, bool skip_git) {
  uint64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (!e2) {
      if (skip_git && fs::is_directory(st) && it->path().filename() == ".git") {
        it.disable_recursion_pending();
      } else if (fs::is_regular_file(st)) {
        const auto n = fs::file_size(it->path(), e2);
        // A failed file_size() returns the largest value of its type, which must not reach the
        // sum.
        if (!e2) sum += n;
      }
    }
    it.increment(ec);
    if (ec) {
      // A folder that vanished while being walked: skip it and go on.
      ec.clear();
      if (it == end) break;
    }
  }
  return sum;
}

json ModelStore::list_models() const {
  json out = json::array();
  std::error_code ec;
  if (!fs::is_directory(pytorch_dir(), ec)) return out;
  const auto busy = seams_.downloading_pytorch ? seams_.downloading_pytorch() : std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(pytorch_dir(), ec)) {
    std::error_code e2;
    if (!e.is_directory(e2) || !fs::is_regular_file(e.path() / "config.json", e2)) continue;
    const std::string name = e.path().filename().string();
    // config.json can be in place while the weights are still arriving, so the folder being
    // fetched is left out by name.
    if (busy && *busy == name) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    out.push_back({{"file", n}, {"label", n}, {"backend", "pytorch"}, {"size_gb", gb(folder_bytes(pytorch_dir() / n, true), 1)}});
  }
  return out;
}

std::vector<fs::path> ModelStore::gguf_files() const {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& root : seams_.gguf_roots ? seams_.gguf_roots() : std::vector<fs::path>{}) {
    std::error_code ec;
    std::vector<fs::path> here;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      std::error_code e2;
      const std::string name = e.path().filename().string();
      // The ending in any case, as downloads match it: a fetched "x.GGUF" is listed too.
      if (!is_gguf_name(name) || !e.is_regular_file(e2)) continue;
      here.push_back(e.path());
    }
    std::sort(here.begin(), here.end());
    for (auto& p : here) {
      // The earlier root wins when two hold the same file name, so the order of the roots decides
      // which copy is listed and sized.
      if (seen.insert(p.filename().string()).second) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

json ModelStore::list_gguf_models() const {
  struct Group {
    uint64_t bytes = 0;
    int shards = 0;
    std::string first;
  };
  std::vector<json> entries;
  std::map<std::string, Group> groups;
  std::vector<std::string> group_order;
  for (const auto& p : gguf_files()) {
    const std::string name = p.filename().string();
    if (is_mmproj(name)) continue;
    const uint64_t bytes = size_or_zero(p);
    if (auto s = shard_of(name, false)) {
      auto [it, fresh] = groups.try_emplace(s->base);
      if (fresh) group_order.push_back(s->base);
      it->second.bytes += bytes;
      it->second.shards += 1;
      if (s->number == 1) it->second.first = name;
    } else {
      entries.push_back({{"file", name}, {"label", label_of(name)}, {"size_gb", gb(bytes, 1)}, {"shards", 1}});
    }
  }
  for (const auto& base : group_order) {
    const Group& g = groups[base];
    // Without part 1 there is no file to name in the entry, so the set is dropped. Otherwise
    // shards counts the parts found: parts 1 and 2 of 5 give 2, and only gguf_complete_names()
    // tells that the set is unfinished.
    if (g.first.empty()) continue;
    entries.push_back({{"file", g.first}, {"label", base}, {"size_gb", gb(g.bytes, 1)}, {"shards", g.shards}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return core::lower(a["label"].get<std::string>()) < core::lower(b["label"].get<std::string>());
  });
  return json(entries);
}

json ModelStore::list_mmproj() const {
  json out = json::array();
  for (const auto& p : gguf_files()) {
    const std::string name = p.filename().string();
    if (!is_mmproj(name)) continue;
    out.push_back({{"file", name}, {"label", label_of(name)}, {"size_gb", gb(size_or_zero(p), 2)}});
  }
  return out;
}

std::set<std::string> ModelStore::gguf_complete_names() const {
  struct Group {
    int declared = 0;
    std::set<int> numbers;
    std::string first;
  };
  std::set<std::string> out;
  std::map<std::string, Group> groups;
  for (const auto& p : gguf_files()) {
    const std::string name = p.filename().string();
    const auto s = shard_of(name, false);
    if (!s) {
      out.insert(name);
      continue;
    }
    auto [it, fresh] = groups.try_emplace(s->base);
    if (fresh) it->second.declared = s->count;
    it->second.numbers.insert(s->number);
    if (s->number == 1) it->second.first = name;
  }
  for (const auto& [base, g] : groups) {
    // Distinct part numbers are counted against the declared count: parts 1 and 2 of 3 are left
    // out, while all three put the name of part 1 into the result.
    if (!g.first.empty() && static_cast<int>(g.numbers.size()) >= g.declared) out.insert(g.first);
  }
  return out;
}

// Only the last component of file is used. The running and downloading checks come before the
// first removal, so a call refused by them leaves the disk unchanged.
json ModelStore::delete_model(const std::string& backend, const std::string& file) const {
  const std::string name = core::last_component_or_empty(file);
  if (name.empty()) throw core::BiValueError("沒有指定要刪的模型", "No model specified to delete");
  const auto running_error = [] {
    return core::BiRuntimeError("這個模型正在運作中,請先到「總攬」停止再刪除。",
                                "This model is currently running; stop it in the Dashboard before deleting.");
  };
  const auto downloading_error = [] {
    return core::BiRuntimeError("這個模型正在下載中,請等下載結束再刪除。",
                                "This model is being downloaded; wait until the download ends before deleting it.");
  };
  const auto not_found = [&] { return core::BiFileNotFoundError("找不到模型:" + name, "Model not found: " + name); };

  if (backend == "pytorch") {
    const auto running = seams_.running_pytorch ? seams_.running_pytorch() : std::nullopt;
    if (running && core::last_component_or_empty(*running) == name) throw running_error();
    const auto busy = seams_.downloading_pytorch ? seams_.downloading_pytorch() : std::nullopt;
    if (busy && *busy == name) throw downloading_error();
    const fs::path folder = pytorch_dir() / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw not_found();
    fs::remove_all(folder, ec);
    if (ec) throw core::BiRuntimeError("刪除失敗:" + ec.message(), "Delete failed: " + ec.message());
    return json{{"deleted", json::array({name})}};
  }
  if (backend == "gguf") {
    // Looks only into gguf_dir(); a model listed from another root is reported here as not found.
    const std::vector<std::string> doomed = set_in_folder(gguf_dir(), name);
    if (doomed.empty()) throw not_found();
    // The running child's files, by resolved path: its whole shard set when it is a shard.
    if (const auto running = seams_.running_gguf ? seams_.running_gguf() : std::nullopt) {
      const std::string leaf = core::last_component_or_empty(*running);
      std::set<fs::path> held;
      for (const auto& root : seams_.gguf_roots ? seams_.gguf_roots() : std::vector<fs::path>{}) {
        if (leaf.empty() || !removable_entry(root / leaf)) continue;
        for (const auto& n : set_in_folder(root, leaf)) held.insert(canonical_or_self(root / n));
        // The first root with the running file settles which copy is held, so a file of the same
        // name in gguf_dir() can be deleted while the server runs another copy from an earlier
        // root.
        break;
      }
      for (const auto& n : doomed) {
        if (held.count(canonical_or_self(gguf_dir() / n))) throw running_error();
      }
    }
    if (seams_.downloading_gguf) {
      const auto writing = seams_.downloading_gguf();
      for (const auto& n : doomed) {
        if (std::find(writing.begin(), writing.end(), n) != writing.end()) throw downloading_error();
      }
    }
    json deleted = json::array();
    for (const auto& n : doomed) {
      std::error_code ec;
      // Only names really removed enter the answer: if one of three parts has gone in the
      // meantime, it holds the other two.
      if (fs::remove(gguf_dir() / n, ec)) deleted.push_back(n);
    }
    if (deleted.empty()) throw not_found();
    return json{{"deleted", deleted}};
  }
  throw core::ValueError("unknown backend: " + backend);
}

}  // namespace kb::backends
