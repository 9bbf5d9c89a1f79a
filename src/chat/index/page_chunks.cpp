/*
 * Turns one wiki page or staging file into search chunks appended to the caller's list, and works
 * out which page a source's raw chunks are filed under. Reading a summary or enrichment page also
 * yields a PageInfo; add_owner and add_merged_owner build the Owners map from those, and
 * staged_chunks copies the owner it is given into its slices. The map must therefore be filled
 * before an owner is looked up in it. The first page added for a stem keeps it, so the order of
 * adding decides ownership.
 */
#include "chat/index/page_chunks.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/summary_page.h"

namespace kb::chat {
namespace {

// A failed read comes back as empty text; callers that must tell it from an empty page use
// read_text_opt.
std::string read_text(const fs::path& p) {
  try {
    return wiki::read_listed_page(p);
  } catch (...) {
    return {};
  }
}

std::optional<std::string> read_text_opt(const fs::path& p) {
  try {
    return wiki::read_listed_page(p);
  } catch (...) {
    return std::nullopt;
  }
}

void add_slices(const std::string& stem, const std::string& file_name, const std::string& heading,
                const std::string& text, const WikiChunk& owner, ChunkList& out) {
  const std::u32string u = core::to_u32(text);
  // Cuts by code points, not bytes, so no multibyte character is split. Slices do not overlap: 2 *
  // RAW_CHUNK_MAX + 1 code points give three, the last holding one.
  for (size_t at = 0; at < u.size(); at += RAW_CHUNK_MAX) {
    WikiChunk c;
    c.file = owner.file;
    c.title = heading.empty() ? stem : stem + " · " + heading;
    c.kind = RAW_KIND;
    c.doc_type = owner.doc_type;
    c.text = core::to_utf8(std::u32string_view(u).substr(at, RAW_CHUNK_MAX));
    c.raw = true;
    c.raw_file = file_name;
    out.push_back(std::move(c));
  }
}

}  // namespace

FileStamp stamp_of(const fs::path& page) {
  struct stat st {};
  if (::stat(page.c_str(), &st) != 0) return {};
  // Seconds are widened before the multiplication so the total is computed in 64 bits: 2 s and 5
  // ns give 2000000005.
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

// Puts the title into the text of each chunk, so a chunk found alone still names its document. The
// stamp in the returned PageInfo stays at its default.
PageInfo summary_chunks(const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const std::string name = page.filename().string();
  const std::string title = parsed.title.empty() ? page.stem().string() : parsed.title;
  const std::string file = std::string(wiki::SUMMARIES) + "/" + name;
  auto add = [&](const char* kind, std::string body) {
    WikiChunk c;
    c.file = file;
    c.title = title;
    c.kind = kind;
    c.doc_type = parsed.doc_type;
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  if (!parsed.summary.empty()) add(KIND_SUMMARY, title + "\n" + parsed.summary);
  if (!parsed.outline.empty()) {
    std::vector<std::string> titles;
    for (const auto& ch : parsed.outline) titles.push_back(ch.title);
    add(KIND_OUTLINE, title + " 全文共有 " + std::to_string(parsed.outline.size()) + " 個章節,依序為:" +
                          core::join(titles, "、"));
    for (const auto& ch : parsed.outline) add(KIND_CHAPTER, title + " 的「" + ch.title + "」:" + ch.summary);
  }
  // items() would number the elements of an array as if they were names, so other shapes are
  // skipped.
  if (parsed.attributes.is_object()) {
    for (const auto& [k, v] : parsed.attributes.items()) {
      const std::string value = v.is_string() ? v.get<std::string>() : wiki::stringify_attr(v);
      add(KIND_FIELD, title + " — " + k + ":" + value);
    }
  }
  for (const auto& kp : parsed.key_points) add(KIND_KEY_POINT, title + " — " + kp);
  for (const auto& r : parsed.relations)
    add(KIND_RELATION, title + " — " + r.subject + " " + r.predicate + " " + r.object);

  PageInfo info;
  // Just the last path component counts: a source of a/b/plan.tar.gz gives the stem plan.tar.
  // Without a source the info stays empty and summary_owner makes no owner from it.
  const std::string source = core::last_component_or_empty(parsed.source);
  if (!source.empty()) {
    info.source_stem = fs::path(source).stem().string();
    info.doc_type = parsed.doc_type;
  }
  return info;
}

void node_chunks(const fs::path& page, const char* folder, const char* kind, ChunkList& out) {
  const std::optional<std::string> read = read_text_opt(page);
  // An unreadable page must stop here, or it would still add a chunk with empty text.
  if (!read) return;
  const std::string& text = *read;
  const wiki::FrontMatter front = wiki::read_front_text(text);
  std::string title = front.get("name");
  if (title.empty()) title = wiki::page_title(text, page.stem().string());
  WikiChunk c;
  c.file = std::string(folder) + "/" + page.filename().string();
  c.title = std::move(title);
  c.kind = kind;
  c.text = text;
  out.push_back(std::move(c));
}

PageInfo enrichment_chunks(const fs::path& wiki_dir, const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const wiki::FrontMatter front = wiki::read_front_text(text);
  const std::string parent = front.get("parent");
  std::string source = front.get("source");
  if (source.empty()) source = page.stem().string();

  PageInfo info;
  // These stand when the parent is missing or unreadable; otherwise the chunks are filed under the
  // parent's page and title.
  std::string file = std::string(wiki::ENRICHMENTS) + "/" + page.filename().string();
  std::string title = source;
  // The parent comes from a page: only a plain page name is ever joined into a path.
  if (wiki::is_page_slug(parent)) {
    info.parent = parent;
    if (const auto parent_text = read_text_opt(wiki_dir / wiki::SUMMARIES / (parent + ".md"))) {
      file = std::string(wiki::SUMMARIES) + "/" + parent + ".md";
      const wiki::ParsedSummaryPage owner = wiki::parse_summary_page(*parent_text);
      title = owner.title.empty() ? parent : owner.title;
      // Read again from the front matter because `source` may by now be the page's own stem, which
      // must not claim raw chunks.
      const std::string filed = core::last_component_or_empty(front.get("source"));
      if (!filed.empty() && wiki::is_merge_marker_name(page.filename().string(), parent)) {
        info.source_stem = fs::path(filed).stem().string();
        info.doc_type = owner.doc_type;
      }
    }
  }
  auto add = [&](const char* kind, std::string body) {
    WikiChunk c;
    c.file = file;
    c.title = title;
    c.kind = kind;
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  if (!parsed.summary.empty()) add(KIND_ENRICH, title + "(來源:" + source + ") " + parsed.summary);
  for (const auto& kp : parsed.key_points) add(KIND_ENRICH_POINT, title + " — " + kp);
  return info;
}

void staged_chunks(const fs::path& path, const WikiChunk& owner, ChunkList& out) {
  const std::optional<std::string> content = read_text_opt(path);
  if (!content) return;
  const std::string stem = path.stem().string();
  const std::string file_name = path.filename().string();
  struct Section {
    std::string heading;
    std::vector<std::string> lines;
  };
  std::vector<Section> sections(1);
  for (const auto& line : wiki::page_lines(*content)) {
    if (!line.empty() && line[0] == '#') {
      // A heading directly followed by another has no lines and is dropped: "# A", "## B", "text"
      // leaves section B alone. The push below refills the list, since back() needs an element.
      if (sections.back().lines.empty()) sections.pop_back();
      Section s;
      // Only the leading marks go: a heading such as "C#" keeps its own.
      const size_t marks = line.find_first_not_of('#');
      if (marks != std::string::npos) s.heading = core::trim(std::string_view(line).substr(marks));
      sections.push_back(std::move(s));
    } else {
      sections.back().lines.push_back(line);
    }
  }
  const size_t before = out.size();
  for (const auto& s : sections) {
    const std::string body = core::trim(core::join(s.lines, "\n"));
    if (!body.empty()) add_slices(stem, file_name, s.heading, body, owner, out);
  }
  // A file of nothing but headings gave no slices, so its whole text goes in instead. The size is
  // compared with `before` because out may already hold other files' chunks.
  if (out.size() == before && !core::trim(*content).empty()) add_slices(stem, file_name, "", *content, owner, out);
}

std::optional<WikiChunk> summary_owner(const std::string& page_name, const PageInfo& info) {
  if (info.source_stem.empty()) return std::nullopt;
  WikiChunk owner;
  owner.file = std::string(wiki::SUMMARIES) + "/" + page_name;
  owner.doc_type = info.doc_type;
  return owner;
}

std::optional<WikiChunk> merged_owner(const PageInfo& enrichment) {
  if (enrichment.parent.empty()) return std::nullopt;
  return summary_owner(enrichment.parent + ".md", enrichment);
}

void add_owner(Owners& owners, const std::string& page_name, const PageInfo& info) {
  // The first page to name a stem keeps it. An empty stem is never added here, since summary_owner
  // refuses it.
  if (owners.count(info.source_stem)) return;
  if (auto owner = summary_owner(page_name, info)) owners.emplace(info.source_stem, std::move(*owner));
}

void add_merged_owner(Owners& owners, const PageInfo& enrichment) {
  if (owners.count(enrichment.source_stem)) return;
  if (auto owner = merged_owner(enrichment)) owners.emplace(enrichment.source_stem, std::move(*owner));
}

const WikiChunk& no_owner() {
  static const WikiChunk none = [] {
    WikiChunk c;
    // An empty type rather than none: to_json writes doc_type when it is set, even to an empty
    // string.
    c.doc_type = std::string();
    return c;
  }();
  return none;
}

// The reference points into the map or at the static no_owner(), so it must not outlive the map's
// entry.
const WikiChunk& owner_of(const Owners& owners, const std::string& stem) {
  auto it = owners.find(stem);
  return it == owners.end() ? no_owner() : it->second;
}

}  // namespace kb::chat
