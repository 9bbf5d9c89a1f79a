/*
 * Parses markdown prompt files with a front block into Skill values and builds the system prompt
 * for extraction. Text goes through parse_skill whether it comes from list_skills, which keeps
 * whole folders in memory, or from ingest_format_rules, which reads its file on each call.
 * build_extract_system then joins the base prompt, the format rules and at most one guidance block
 * from the document-type store. The folder setting is looked up on each call, so a new override
 * applies from the next call, and the listings are kept by full path, so two folders never mix.
 */
#include "doctypes/skills.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/file_memo.h"
#include "core/files.h"
#include "core/paths.h"

namespace kb::doctypes {

namespace {

std::mutex skills_dir_mutex;
std::optional<fs::path> skills_dir_override;  // guarded by skills_dir_mutex

// Counted in characters, not bytes; triggers further into the document do not count.
constexpr size_t kGuidanceHeadChars = 3000;
// One hit is too weak to add guidance that nobody asked for. A type chosen by the user skips this
// threshold.
constexpr int kGuidanceMinScore = 2;

// Turns CR LF and a lone CR into one LF, so "a\r\nb\rc" becomes "a\nb\nc". parse_skill depends on
// this, because it looks for its fences with "\n" only.
std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool truthy_flag(std::string_view value) {
  const std::string v = core::lower(core::trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "y" || v == "on";
}

std::string forced_block(const TypeGuidance& g, bool en) {
  std::string head =
      en ? "The user has already decided that this document is of the type \"" + g.name +
               "\". Do not re-classify it and do not output any other doc_type; extract the fields of this type "
               "following the guidance below."
         : "使用者已經指定這份文件的類型是「" + g.name +
               "」。請不要重新判斷類型,也不要輸出其他的 doc_type;請依照以下這個類型的指示抽取欄位。";
  return head + "\n" + g.body;
}

std::string optional_block(const TypeGuidance& g, bool en) {
  std::string head =
      en ? "If this document is of the type \"" + g.name +
               "\", the guidance below applies. You still decide the actual type from the content; if you judge "
               "that the document is of another type, ignore this guidance."
         : "如果這份文件屬於「" + g.name +
               "」類型,以下指示適用。實際類型仍由你依內容判斷;若你判斷它是別的類型,請忽略這段指示。";
  return head + "\n" + g.body;
}

}  // namespace

// The override wins. The folder beside the executable is worked out once, at the first call
// without an override. The path is returned by value, so no caller reads the guarded setting
// outside the lock.
fs::path skills_dir() {
  std::lock_guard lock(skills_dir_mutex);
  if (skills_dir_override) return *skills_dir_override;
  static const fs::path beside = core::executable_dir() / "skills";
  return beside;
}

void set_skills_dir(const fs::path& dir) {
  std::lock_guard lock(skills_dir_mutex);
  skills_dir_override = dir;
}

// For "---\nname: A\n---\nHi" the closing fence is found at 11, the front is the 7 characters from
// 4, and the body starts at 16 after the fence and its line end.
std::optional<Skill> parse_skill(std::string_view raw, const std::string& file_name) {
  const std::string text = unify_line_ends(core::to_valid_utf8(raw));
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts at 3, the line end of the opening fence, so an empty front block
  // ("---\n---\n") is also recognised.
  const size_t end = text.find("\n---", 3);
  if (end == std::string::npos) return std::nullopt;
  // With an empty front block end is 3, and end - 4 would wrap around to a huge length.
  const std::string front = end > 4 ? text.substr(4, end - 4) : "";
  size_t rest = end + 4;
  if (rest < text.size() && text[rest] == '\n') ++rest;

  Skill s;
  s.file = file_name;
  for (const auto& line : core::split(front, "\n")) {
    // Only the first colon separates, so a value may contain colons itself. Lines without one and
    // unknown keys are ignored, and a repeated key replaces the earlier value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = core::trim(std::string_view(line).substr(0, colon));
    const std::string value = core::trim(std::string_view(line).substr(colon + 1));
    if (key == "name") {
      s.name = value;
    } else if (key == "description") {
      s.description = value;
    } else if (key == "triggers") {
      s.triggers.clear();
      for (const auto& item : core::split(value, ",")) {
        std::string t = core::trim(item);
        if (!t.empty()) s.triggers.push_back(std::move(t));
      }
    } else if (key == "no_retrieval") {
      s.no_retrieval = truthy_flag(value);
    }
  }
  if (s.name.empty()) s.name = fs::path(file_name).stem().string();
  s.body = rest < text.size() ? core::trim(std::string_view(text).substr(rest)) : "";
  return s;
}

std::optional<Skill> read_skill(const fs::path& path) {
  auto text = core::read_file_if_exists(path);
  if (!text) return std::nullopt;
  return parse_skill(*text, path.filename().string());
}

namespace {

// The skills of one folder as last read, with the stamps of the folder and of each file
// taken before reading them. A file added, removed or renamed changes the folder's stamp; an
// edit changes the file's.
struct SkillListing {
  core::FileStamp folder;
  // Holds files that did not parse as well, so correcting such a file also makes the listing
  // stale.
  std::vector<std::pair<fs::path, core::FileStamp>> files;
  std::vector<Skill> skills;
  // True only when the stamps of the folder and of every file were settled. An unsettled listing
  // is still returned but never reused.
  bool settled = false;
};

// A missing folder gives an empty listing, which is kept like any other and checked by the
// folder's stamp.
SkillListing read_listing(const fs::path& dir) {
  SkillListing listing;
  listing.folder = core::file_stamp(dir);
  listing.settled = core::stamp_settled(listing.folder);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return listing;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->path().extension() == ".md" && it->is_regular_file(fec)) files.push_back(it->path());
  }
  // Directory order is unspecified. The sort makes results repeatable, and it decides ties, since
  // select_skill keeps the earlier candidate.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& f : files) {
    // Stamped before the read: if the file changes in between, the kept stamp is the old one and
    // the next check reads again. The other order could keep old text under a new stamp.
    const core::FileStamp stamp = core::file_stamp(f);
    listing.settled = listing.settled && core::stamp_settled(stamp);
    listing.files.emplace_back(f, stamp);
    if (auto s = read_skill(f)) listing.skills.push_back(std::move(*s));
  }
  return listing;
}

bool unchanged(const fs::path& dir, const SkillListing& listing) {
  if (!listing.settled || core::file_stamp(dir) != listing.folder) return false;
  for (const auto& [file, stamp] : listing.files)
    if (core::file_stamp(file) != stamp) return false;
  return true;
}

}  // namespace

std::vector<Skill> list_skills(std::string_view subdir) {
  // The chat chooses a skill for every question: a folder is read again only after it or
  // one of its files changed, which costs a stat per file.
  static std::mutex& mutex = *new std::mutex;
  static auto& kept = *new std::map<fs::path, std::shared_ptr<const SkillListing>>;  // guarded by mutex
  // The sub-folder is one plain name inside skills/, never a path that could leave it.
  if (subdir.empty() || core::last_component_or_empty(subdir) != subdir) return {};
  const fs::path dir = skills_dir() / std::string(subdir);
  std::shared_ptr<const SkillListing> listing;
  {
    // The lock covers only the map, not the stats and reads. Two threads may therefore read the
    // same folder at once, and the later one's listing stays. The shared pointer keeps a listing
    // alive when another thread clears the map.
    std::lock_guard lock(mutex);
    if (auto it = kept.find(dir); it != kept.end()) listing = it->second;
  }
  if (listing && unchanged(dir, *listing)) return listing->skills;
  listing = std::make_shared<const SkillListing>(read_listing(dir));
  std::lock_guard lock(mutex);
  // A simple bound on memory: at eight folders everything is dropped, which costs only another
  // read.
  if (kept.size() >= 8) kept.clear();
  kept[dir] = listing;
  return listing->skills;
}

// The caller must pass text that is already lower-cased; only the triggers are lowered here.
// Matching is by substring, so "art" hits "party", and each list entry counts by itself: "nda" and
// "NDA" in one list score 2.
int skill_score(std::string_view lowered_text, const std::vector<std::string>& triggers) {
  int score = 0;
  for (const auto& t : triggers)
    if (!t.empty() && lowered_text.find(core::lower(t)) != std::string_view::npos) ++score;
  return score;
}

std::string ingest_format_rules(std::string_view lang) {
  std::vector<std::string> names;
  if (lang == "en") names.push_back("ingest_format_en.md");
  names.push_back("ingest_format.md");
  const fs::path dir = skills_dir();
  // The first file that parses wins, even with an empty body. A missing or malformed English file
  // falls back to the general one.
  for (const auto& n : names)
    if (auto s = read_skill(dir / n)) return s->body;
  return "";
}

std::string build_extract_system(std::string_view base_prompt, std::string_view doc_text, std::string_view lang,
                                 std::string_view chosen_type) {
  std::vector<std::string> blocks{std::string(base_prompt)};
  const std::string rules = ingest_format_rules(lang);
  if (!rules.empty()) blocks.push_back(rules);

  std::vector<TypeGuidance> pool;
  // Guidance is an extra: when the pool cannot be built, the prompt still goes out with the base
  // text and the rules.
  try {
    pool = guidance_pool(lang);
  } catch (const std::exception&) {
    pool.clear();
  }
  const bool en = lang == "en";
  const std::string chosen = core::lower(core::trim(chosen_type));
  // A chosen type switches trigger matching off altogether, so a name that matches no pool entry
  // adds no guidance. Pool names are in the language of lang, and the comparison ignores case and
  // outer blanks.
  if (!chosen.empty()) {
    for (const auto& g : pool)
      if (core::lower(core::trim(g.name)) == chosen) {
        blocks.push_back(forced_block(g, en));
        break;
      }
  } else if (auto hit = select_skill(core::cp_prefix(doc_text, kGuidanceHeadChars), pool, kGuidanceMinScore)) {
    blocks.push_back(optional_block(*hit, en));
  }
  return core::join(blocks, "\n\n");
}

}  // namespace kb::doctypes
