/*
 * Folds node pages that name the same thing into one canonical page. merge_duplicates collects the
 * pages of each folder, has them clustered through the given model call, matches the answers back
 * to real pages and passes each group to _merge_group under the wiki lock. That step works out the
 * result in memory, saves copies, writes the canonical page and the relinked summaries, and
 * removes the merged pages last. SummaryLinkIndex finds the summaries to relink without searching
 * every text for each slug, and MergeRun carries the index, backups and change list from group to
 * group.
 */
#include "maintenance/merge.h"

#include <algorithm>
#include <ctime>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"
#include "wiki/summary_page.h"

namespace kb::maintenance {
namespace {

// A node folder and the description of its contents that is handed to the clustering.
struct FolderToAsk {
  const char* folder;
  const char* label;
};
const FolderToAsk FOLDERS[] = {{wiki::ENTITIES, "實體(人/組織/產品/技術/地點)"}, {wiki::CONCEPTS, "概念/術語"}};

// The bytes a link token may hold: every non-ASCII byte and the ASCII characters page
// slugs are made of.
bool token_byte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-' || c == '.';
}

// Whether the token index can answer for this slug. One with any other byte, such as a space,
// would be cut short by link_tokens and has to be searched for in the texts.
bool plain_slug(const std::string& slug) {
  return std::all_of(slug.begin(), slug.end(), [](char c) { return token_byte(static_cast<unsigned char>(c)); });
}

// Every "<folder>/<token>" of a text, for both node folders.
std::set<std::string> link_tokens(const std::string& text) {
  std::set<std::string> out;
  for (const char* folder : {wiki::ENTITIES, wiki::CONCEPTS}) {
    const std::string prefix = std::string(folder) + "/";
    for (size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) {
      // The token ends at the first byte a slug of this kind cannot hold: "[[entities/foo|Foo]]"
      // gives "entities/foo".
      size_t end = pos + prefix.size();
      while (end < text.size() && token_byte(static_cast<unsigned char>(text[end]))) ++end;
      out.insert(text.substr(pos, end - pos));
    }
  }
  return out;
}

// A new run folder deleted/merge_<stamp>[_<n>], claimed by creating it.
fs::path claim_run_dir(const fs::path& deleted, const std::string& stamp) {
  fs::create_directories(deleted);
  fs::path candidate = deleted / ("merge_" + stamp);
  // create_directory returns false for a folder that exists, so making it is also the test. Two
  // runs in the same second get merge_<stamp> and merge_<stamp>_2, and never share a folder.
  for (int n = 2; !fs::create_directory(candidate); ++n) candidate = deleted / ("merge_" + stamp + "_" + std::to_string(n));
  return candidate;
}

// Writes the whole list anew each time, so after every group the file on disk covers all changes
// so far.
void write_manifest(const MergeRun& run) {
  json changes = json::array();
  for (const auto& c : run.changes) changes.push_back(c.to_json());
  const json manifest = {{"merged_at", run.stamp}, {"wiki", run.wiki.filename().string()}, {"changes", changes}};
  core::atomic_write(run.run_dir / "manifest.json", core::dump_pretty(manifest, 2));
}

bool is_link_bullet(const std::string& trimmed, const std::string& folder) {
  if (!trimmed.starts_with("-")) return false;
  std::string rest = core::trim(std::string_view(trimmed).substr(1));
  const std::string open = "[[" + folder + "/";
  if (!rest.starts_with(open) || !rest.ends_with("]]")) return false;
  // The first "]]" must also be the last, so a bullet with two links or with text after the link
  // is not a plain link bullet.
  return rest.find("]]") == rest.size() - 2;
}

// The closing line of a leading front-matter block, or 0 when there is none.
size_t leading_block_end(const std::vector<std::string>& lines) {
  auto is_fence = [](const std::string& line) { return core::trim_right(line) == "---"; };
  if (lines.empty() || !is_fence(lines[0])) return 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (is_fence(lines[i])) return i;
  return 0;
}

// A page about to be merged away. The pointer refers to an element of the caller's list, which
// must outlive it.
struct OtherPage {
  const CollectedPage* page;
  std::string text;  // as read, for the backup
  std::string name;
  int relinked = 0;
};

}  // namespace

json MergeChange::to_json() const {
  json moved = json::array();
  for (const auto& m : moved_subpages) moved.push_back({{"from", m.from}, {"to", m.to}});
  return {{"kind", kind},           {"merged_slug", merged_slug}, {"merged_name", merged_name},
          {"into_slug", into_slug}, {"into_name", into_name},     {"summaries_relinked", summaries_relinked},
          {"moved_subpages", moved}};
}

json MergeResult::to_json() const {
  json out = {{"groups", groups}, {"merged_pages", merged_pages}, {"dry", dry}};
  // A run that merged nothing reports no backup, even though its folder was created.
  if (!dry && merged_pages > 0) out["backup"] = run_dir.string();
  return out;
}

// ---- SummaryLinkIndex

void SummaryLinkIndex::index(const std::string& file_name, bool add) {
  // Works on the text stored at the time of the call. To take a file out, call this before its
  // text is replaced or erased, or its old tokens stay behind.
  for (const auto& token : link_tokens(files_.at(file_name).text)) {
    if (add) {
      tokens_[token].insert(file_name);
    } else if (auto it = tokens_.find(token); it != tokens_.end()) {
      it->second.erase(file_name);
      if (it->second.empty()) tokens_.erase(it);
    }
  }
}

// Brings the index in line with the folder, rereading only files whose time or size changed and
// dropping those that are gone.
void SummaryLinkIndex::refresh() {
  std::set<std::string> present;
  for (const fs::path& path : wiki::list_pages(dir_)) {
    const std::string name = path.filename().string();
    present.insert(name);
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    const uintmax_t size = fs::file_size(path, ec);
    auto it = files_.find(name);
    if (it != files_.end() && it->second.mtime == mtime && it->second.size == size) continue;
    // The old tokens must go while the old text is still stored.
    if (it != files_.end()) index(name, false);
    files_[name] = Entry{wiki::read_page(path), mtime, size};
    index(name, true);
  }
  for (auto it = files_.begin(); it != files_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    index(it->first, false);
    it = files_.erase(it);
  }
}

// May return more files than link to the slug: "entities/foo" also finds "entities/foobar".
// Callers must cope with such extras; _rewrite_summary_links skips files whose text does not
// change.
std::vector<std::string> SummaryLinkIndex::containing(const std::string& folder, const std::string& slug) const {
  const std::string needle = folder + "/" + slug;
  std::set<std::string> found;
  if (plain_slug(slug)) {
    // The map is sorted, so all tokens with this prefix stand next to each other from lower_bound
    // on.
    for (auto it = tokens_.lower_bound(needle); it != tokens_.end() && it->first.starts_with(needle); ++it)
      found.insert(it->second.begin(), it->second.end());
  } else {
    for (const auto& [name, entry] : files_)
      if (core::contains(entry.text, needle)) found.insert(name);
  }
  return {found.begin(), found.end()};
}

const std::string& SummaryLinkIndex::text(const std::string& file_name) const { return files_.at(file_name).text; }

// The file must already be indexed, or at() throws. Its stored time and size are left alone, so
// once the new text is on disk the next refresh sees a changed file and reads it again.
void SummaryLinkIndex::update(const std::string& file_name, std::string text) {
  index(file_name, false);
  Entry& entry = files_[file_name];
  entry.text = std::move(text);
  index(file_name, true);
}

// ---- The rewrite of one summary

std::string _rewrite_summary_text(const std::string& text, const std::string& folder, const std::string& old_slug,
                                  const std::string& canon_slug) {
  // A cheap way out; it can let a longer slug through, for which the steps below then find nothing
  // to replace.
  if (!core::contains(text, folder + "/" + old_slug)) return text;
  const std::string replaced =
      core::replace_all(text, wiki::wiki_link(folder, old_slug), wiki::wiki_link(folder, canon_slug));
  std::vector<std::string> lines = core::split(replaced, "\n");
  const bool final_break = replaced.ends_with("\n");
  // The final line break leaves an empty last piece; it is removed here and the break is put back
  // at the end, so the file's ending does not change.
  if (final_break) lines.pop_back();
  const size_t block_end = leading_block_end(lines);

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    const std::string trimmed = core::trim(line);
    const bool in_block = i > 0 && i < block_end;
    // The front-matter lists hold bare slugs, which the link replacement above does not reach.
    // Merging b into a turns "entities: [a, b, c]" into "entities: [a, c]".
    if (in_block && trimmed.starts_with(folder + ":") && core::contains(line, "[")) {
      // Trimming drops a carriage return before the list is parsed, so it is noted here and added
      // back.
      const bool cr = line.ends_with("\r");
      const size_t open = line.find('[');
      std::vector<std::string> items;
      for (auto item : wiki::parse_list_fm(core::trim(std::string_view(line).substr(open)))) {
        if (item == old_slug) item = canon_slug;
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
      }
      line = line.substr(0, open) + "[" + core::join(items, ", ") + "]" + (cr ? "\r" : "");
    } else if (is_link_bullet(trimmed, folder) && seen.count(trimmed)) {
      continue;
    }
    seen.insert(trimmed);
    out.push_back(line);
  }
  std::string result = core::join(out, "\n");
  if (final_break) result += "\n";
  return result;
}

// ---- One group

int _rewrite_summary_links(MergeRun& run, const std::string& kind_dir, const std::string& old_slug,
                           const std::string& canon_slug, std::map<std::string, std::string>& rewritten) {
  int changed = 0;
  for (const std::string& file : run.summaries.containing(kind_dir, old_slug)) {
    // A file already in the map holds changes from an earlier member of this group that are not on
    // disk yet. Reading it again would lose them.
    if (!rewritten.count(file)) {
      // The page itself is what gets rewritten, never an older copy of it.
      const auto disk = core::read_file_if_exists(run.wiki / wiki::SUMMARIES / file);
      // The summary was deleted after the index was refreshed, so there is nothing to relink.
      if (!disk) continue;
      if (std::string text = core::to_valid_utf8(*disk); text != run.summaries.text(file))
        run.summaries.update(file, std::move(text));
    }
    const std::string& current = run.summaries.text(file);
    std::string next = _rewrite_summary_text(current, kind_dir, old_slug, canon_slug);
    if (next == current) continue;
    // Copied into the map before the move below. The index takes the new text as well, so the next
    // member's search and rewrite build on it.
    rewritten[file] = next;
    run.summaries.update(file, std::move(next));
    ++changed;
  }
  return changed;
}

// Merges the others into canon and returns how many pages went. The order is what protects the
// data: results in memory, then backups, then the canonical page, summaries and subpages, and
// removal last. A failure before removal leaves every merged page in place.
int _merge_group(const wiki::WikiLock& held, MergeRun& run, const std::string& kind_dir, const CollectedPage& canon,
                 const std::vector<CollectedPage>& others) {
  wiki::ParsedNodePage page = wiki::parse_node_page(wiki::read_page(canon.path));
  if (page.name.empty()) page.name = canon.slug;
  std::vector<std::string> deep = page.deep_points;
  // Earlier groups and other writers may have changed summaries since the last look.
  run.summaries.refresh();

  // Every change is worked out in memory first.
  std::map<std::string, std::string> rewritten;
  std::vector<OtherPage> merged;
  for (const CollectedPage& other : others) {
    // The raw bytes are kept for the backup; only the parser gets repaired text.
    OtherPage o{&other, core::read_file(other.path), "", 0};
    const wiki::ParsedNodePage parsed = wiki::parse_node_page(core::to_valid_utf8(o.text));
    o.name = parsed.name.empty() ? other.slug : parsed.name;
    std::vector<std::string> names = {o.name};
    names.insert(names.end(), parsed.aliases.begin(), parsed.aliases.end());
    // The merged page's name and its aliases all become aliases here, so the canonical page is
    // still found under them.
    page.aliases = wiki::merge_alias_list(page.name, page.aliases, names);
    for (const auto& point : parsed.deep_points)
      if (std::find(deep.begin(), deep.end(), point) == deep.end()) deep.push_back(point);
    for (const auto& link : parsed.backlinks) {
      // One back-link per summary slug; the canonical page's own entry wins over a merged page's.
      const bool present = std::any_of(page.backlinks.begin(), page.backlinks.end(),
                                       [&](const wiki::Backlink& b) { return b.slug == link.slug; });
      if (!present) page.backlinks.push_back(link);
    }
    o.relinked = _rewrite_summary_links(run, kind_dir, other.slug, canon.slug, rewritten);
    merged.push_back(std::move(o));
  }

  // Whole copies first, byte for byte: each summary's state before the run first changed
  // it, and every page that will go.
  for (const auto& entry : rewritten) {
    const std::string& file = entry.first;
    // Saved once per run. A second group touching the same summary would otherwise overwrite its
    // original state with text this run had already changed.
    if (run.saved_summaries.count(file)) continue;
    core::atomic_write(run.backup() / ("summary__" + file), core::read_file(run.wiki / wiki::SUMMARIES / file));
    run.saved_summaries.insert(file);
  }
  // The folder prefix keeps an entity and a concept with the same slug apart in the one backup
  // folder.
  for (const auto& o : merged) core::atomic_write(run.backup() / (kind_dir + "__" + o.page->slug + ".md"), o.text);

  // The canonical page holds every name, point and back-link before anything goes.
  wiki::write_node_page(held, kind_dir, canon.slug, wiki::render_node_page(page, deep));
  for (const auto& [file, text] : rewritten)
    wiki::write_summary_page(run.wiki, fs::path(file).stem().string(), text);
  std::vector<std::vector<wiki::MovedSubpage>> moves;
  // All moves are done before the first removal; moves[i] belongs to merged[i].
  for (const auto& o : merged) moves.push_back(wiki::move_node_subpages(held, kind_dir, o.page->slug, canon.slug));

  for (size_t i = 0; i < merged.size(); ++i) {
    const OtherPage& o = merged[i];
    wiki::remove_node_page(held, kind_dir, o.page->slug);
    // Recorded only after the page is gone, so if a later removal fails the manifest lists just
    // the pages really removed.
    run.changes.push_back({kind_dir, o.page->slug, o.name, canon.slug, page.name, o.relinked, moves[i]});
    run.log("    ← 併入「" + o.name + "」(改寫 " + std::to_string(o.relinked) + " 份 summaries 連結)");
  }
  return static_cast<int>(merged.size());
}

// ---- The run

MergeResult merge_duplicates(const fs::path& wiki_dir, const MergeLlmCall& call_llm, const JsonCutter& extract_json,
                             bool dry, const MergeLog& log) {
  MergeRun run{wiki_dir, core::format_local(std::time(nullptr), "%Y%m%d%H%M%S"), {}, dry, log,
               SummaryLinkIndex(wiki_dir / wiki::SUMMARIES), {}, {}};
  MergeResult result;
  result.dry = dry;
  if (!dry) {
    run.run_dir = claim_run_dir(wiki_dir.parent_path() / "deleted", run.stamp);
    fs::create_directories(run.backup());
    result.run_dir = run.run_dir;
  }
  // Takes the lock itself, so it must run when no group holds it; each group's lock ends with its
  // loop pass, or when an exception leaves that pass.
  auto finish_index = [&] {
    if (run.changes.empty()) return;
    wiki::WikiLock held(wiki_dir);
    wiki::rebuild_index(held);
  };

  try {
    for (const auto& [folder, label] : FOLDERS) {
      // Each list is clustered on its own, so pages from different lists never end up in one
      // group.
      for (const std::vector<CollectedPage>& pages : _same_readers(wiki_dir, folder, _collect(wiki_dir / folder))) {
        for (const DupGroup& group : _cluster(label, pages, call_llm, extract_json, log)) {
          std::vector<size_t> matched;
          for (const auto& member : group.members) {
            // The clustering answers with names. Those that match no page are dropped, and two
            // names for one page count once, so a group needs two real pages to go on.
            const auto index = _match_page(member, pages);
            if (index && std::find(matched.begin(), matched.end(), *index) == matched.end()) matched.push_back(*index);
          }
          if (matched.size() < 2) continue;

          // Taken only after the clustering has returned, so other writers are not blocked while
          // the model is being asked.
          wiki::WikiLock held(wiki_dir);
          // Pages an earlier group or another writer removed meanwhile take no part.
          std::erase_if(matched, [&](size_t i) { return !core::is_file(pages[i].path); });
          if (matched.size() < 2) continue;
          const std::string key = wiki::norm_name(group.canonical);
          // The page whose normalised name equals the proposed one is kept; if none does, the
          // first match is. Chosen after the vanished pages are dropped, so it is a page that
          // still exists.
          size_t canon = matched.front();
          for (size_t i : matched)
            if (wiki::norm_name(pages[i].name) == key) {
              canon = i;
              break;
            }
          std::vector<CollectedPage> others;
          json members = json::array();
          for (size_t i : matched) {
            members.push_back(pages[i].name);
            if (i != canon) others.push_back(pages[i]);
          }
          log(std::string("  [") + folder + "] 合併群組 → 正規名「" + pages[canon].name + "」,併入 " +
              std::to_string(others.size()) + " 頁");
          result.groups.push_back({{"kind", folder}, {"canonical", pages[canon].name}, {"members", members}});
          // Nothing is removed in a dry run, so a page may be reported in more than one group.
          if (dry) continue;
          result.merged_pages += _merge_group(held, run, folder, pages[canon], others);
          write_manifest(run);
        }
      }
    }
  } catch (...) {
    // What went before the failure stays explained and listed.
    try {
      if (!run.changes.empty()) write_manifest(run);
      finish_index();
    } catch (const std::exception&) {
    }
    // Rethrows the first failure; an exception from the clean-up above is dropped so that it
    // cannot hide the cause.
    throw;
  }
  finish_index();
  return result;
}

}  // namespace kb::maintenance
