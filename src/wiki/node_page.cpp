/*
 * Creates, extends, reads and renders the pages of single entities and concepts. ensure_page finds
 * the page for a name or one of its aliases, or writes a new one, and sees to it that the page
 * links back to the given summary; a repeated call adds no second link. parse_node_page splits a
 * page into fields and sections, and render_node_page puts such parts together with the backlinks
 * last, which the plain append of a new backlink depends on. Updates read a page and write it
 * back, so they run under the WikiLock, which the path overloads take themselves.
 */
#include "wiki/node_page.h"

#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "wiki/catalogue.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"

namespace kb::wiki {

json Backlink::to_json() const { return {{"slug", slug}, {"source", source}, {"note", note}}; }

json ParsedNodePage::to_json() const {
  json out = json::object();
  out["name"] = name;
  out["kind"] = kind;
  out["type"] = type;
  out["aliases"] = aliases;
  out["note"] = note;
  out["extra"] = extra;
  out["deep_points"] = deep_points;
  json links = json::array();
  for (const auto& b : backlinks) links.push_back(b.to_json());
  out["backlinks"] = links;
  return out;
}

// The separators are the ones parse_node_page matches: a dash before the source and a full-width
// colon before the note. Without a note the colon is left out too, so source b.pdf and note c end
// the line with `— b.pdf：c`, and no note ends it with `— b.pdf`.
std::string backlink_line(const std::string& summary_slug, const std::string& source, const std::string& note) {
  std::string line = "- " + wiki_link(SUMMARIES, core::one_line(summary_slug)) + " — " + core::one_line(source);
  if (!note.empty()) line += "：" + core::one_line(note);
  return line;
}

// Compares names by their norm_name key but keeps them as spelled. The existing aliases stay in
// front, unchanged and in order, so a result equal to `existing` means nothing new came in. With
// canonical A, existing [B] and incoming [A, B, C, C], all with different keys, the result is [B,
// C].
std::vector<std::string> merge_alias_list(const std::string& canonical, const std::vector<std::string>& existing,
                                          const std::vector<std::string>& incoming) {
  // The page's own name counts as seen, so it is never added as its own alias.
  std::set<std::string> seen = {norm_name(canonical)};
  for (const auto& alias : existing) seen.insert(norm_name(alias));
  std::vector<std::string> out = existing;
  for (const auto& name : incoming) {
    const std::string key = norm_name(name);
    if (key.empty() || seen.count(key)) continue;
    seen.insert(key);
    out.push_back(name);
  }
  return out;
}

// Rebuilds the leading block with the updates applied and leaves the text after its closing line
// as it is. For `---`, `name: A`, `---`, an empty line and B, the block's inside starts at offset
// 4, the closing line at 12 and the rest at 16, so the rest still begins with the empty line.
std::string rewrite_front_text(std::string_view text,
                               const std::vector<std::pair<std::string, std::string>>& updates) {
  FrontMatter front;
  std::string_view rest = text;
  if (text.starts_with("---\n") || text.starts_with("---\r\n")) {
    const size_t first_end = text.find('\n') + 1;
    size_t pos = first_end;
    size_t close = std::string_view::npos;
    while (pos < text.size()) {
      if (text.substr(pos).starts_with("---")) {
        close = pos;
        break;
      }
      const size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // An opening line that is never closed counts as body: rest is still the whole text, and the
    // new block goes in front of it.
    if (close != std::string_view::npos) {
      for (const auto& line : page_lines(text.substr(first_end, close - first_end))) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the first colon separates, so `source: a:b` keeps the value `a:b`.
        front.set(core::trim(std::string_view(line).substr(0, colon)), core::trim(std::string_view(line).substr(colon + 1)));
      }
      const size_t nl = text.find('\n', close);
      // A closing line at the very end of the text without a line feed leaves an empty body.
      rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
  }
  // A known key keeps its place and gets the new value; a new key goes to the end. Reducing both
  // to one line keeps a value from adding a line to the block or closing it early.
  for (const auto& [key, value] : updates) front.set(core::one_line(key), core::one_line(value));
  std::vector<std::string> lines;
  for (const auto& [key, value] : front.entries()) lines.push_back(key + ": " + value);
  return render_front(lines) + std::string(rest);
}

// Reading and writing have to happen under the same lock, or a change made between the two would
// be lost. The lock parameter is the caller's proof that it holds it.
void rewrite_front(const WikiLock& held, const fs::path& page, const std::map<std::string, std::string>& updates) {
  const std::string text = read_page(page);
  write_page(page, rewrite_front_text(text, {updates.begin(), updates.end()}));
}

void rewrite_front(const fs::path& page, const std::map<std::string, std::string>& updates) {
  // A page lies at <wiki>/<folder>/<slug>.md, so two steps up is the wiki folder whose lock is
  // needed.
  WikiLock lock(page.parent_path().parent_path());
  rewrite_front(lock, page, updates);
}

namespace {

// Looks for the summary's link anywhere in the page, not just under the backlinks heading, and
// does nothing when it is there; the source and note of the first entry therefore stay. The new
// line goes to the end of the file, which belongs to the backlinks section because that section is
// rendered last.
void append_backlink(const fs::path& page, const std::string& summary_slug, const std::string& line) {
  const std::string text = read_page(page);
  if (core::contains(text, wiki_link(SUMMARIES, core::one_line(summary_slug)))) return;
  core::append_text(page, line + "\n");
}

void update_aliases(const WikiLock& held, const fs::path& page, const std::vector<std::string>& existing,
                    const std::vector<std::string>& merged) {
  // An unchanged list causes no write, so seeing a known name again leaves the front matter alone.
  if (merged == existing) return;
  rewrite_front(held, page, {{"aliases", fm_list(merged)}});
}

}  // namespace

std::string ensure_page(const WikiLock& held, const std::string& folder, const std::string& raw_name,
                        const std::string& raw_kind, const std::string& raw_note, const std::string& summary_slug,
                        const std::string& source_name, const std::string& raw_type,
                        const std::vector<std::string>& aliases) {
  if (folder != ENTITIES && folder != CONCEPTS) throw core::ValueError("unknown page folder: " + folder);
  // Line breaks are turned into blanks before trimming, so a name made of nothing but line breaks
  // ends up empty and is refused below.
  const std::string name = core::trim(core::one_line(raw_name));
  if (name.empty()) throw core::ValueError("empty page name");
  const std::string kind = core::trim(core::one_line(raw_kind));
  const std::string note = core::trim(core::one_line(raw_note));
  std::string page_type = core::trim(core::one_line(raw_type));
  if (page_type.empty()) page_type = folder == ENTITIES ? "entity" : "concept";
  std::vector<std::string> incoming;
  for (const auto& alias : aliases) {
    std::string a = core::trim(core::one_line(alias));
    if (!a.empty()) incoming.push_back(std::move(a));
  }

  const fs::path dir = held.wiki() / folder;
  fs::create_directories(dir);
  const std::string line = backlink_line(summary_slug, source_name, note);
  const std::string key = norm_name(name);

  // The name itself is looked up first, then the aliases in the given order; the loop condition
  // ends the search at the first page found.
  std::string target = catalogue_page_for_name(dir, key).value_or("");
  for (size_t i = 0; target.empty() && i < incoming.size(); ++i)
    target = catalogue_page_for_name(dir, norm_name(incoming[i])).value_or("");

  if (!target.empty()) {
    const fs::path page = dir / (target + ".md");
    const FrontMatter front = read_front(page);
    // A page without a name is known by its file stem.
    const std::string canonical = front.get("name").empty() ? target : front.get("name");
    const std::vector<std::string> existing = parse_list_fm(front.get("aliases"));
    // The page may have been found through an alias, so the given name is offered as an alias too;
    // merge_alias_list drops it when it is the page's own name.
    std::vector<std::string> names = {name};
    names.insert(names.end(), incoming.begin(), incoming.end());
    update_aliases(held, page, existing, merge_alias_list(canonical, existing, names));
    // Comes after the alias update, which rewrites the whole page; append_backlink reads the page
    // again and so works on the new text.
    append_backlink(page, summary_slug, line);
    return target;
  }

  // The file name comes from model text, so it is capped like every such name: a long
  // name still gets a page, with room left for a collision number and the temporary
  // name of the atomic write. Names that share the capped prefix part by number.
  const std::string base = core::safe_file_name_text(slugify(name));
  std::string slug = base;
  // Tries base, base_2, base_3 and so on until a file name is free. With x.md and x_2.md taken by
  // other names, the new page becomes x_3.
  for (int n = 2;; ++n) {
    const fs::path page = dir / (slug + ".md");
    std::error_code ec;
    if (!fs::exists(page, ec)) break;
    // The file may already belong to this very name although the lookup above did not return it.
    // It is then extended like a found page instead of getting a numbered twin.
    if (const FrontMatter front = read_front(page); norm_name(front.get("name")) == key) {
      const std::vector<std::string> existing = parse_list_fm(front.get("aliases"));
      update_aliases(held, page, existing, merge_alias_list(name, existing, incoming));
      append_backlink(page, summary_slug, line);
      return slug;
    }
    slug = base + "_" + std::to_string(n);
  }

  std::vector<std::string> fm = {"type: " + page_type, "name: " + name};
  if (!kind.empty()) fm.push_back("kind: " + kind);
  if (!incoming.empty()) fm.push_back("aliases: " + fm_list(incoming));
  // The backlinks heading comes last with its first entry directly below, so later calls can add
  // theirs at the end of the file.
  const std::string text = render_front(fm) + "\n# " + name + "\n\n" + note + "\n\n## " + BACKLINKS_HEADING + "\n" +
                           line + "\n";
  write_page(dir / (slug + ".md"), text);
  return slug;
}

std::string ensure_page(const fs::path& wiki, const std::string& folder, const std::string& name,
                        const std::string& kind, const std::string& note, const std::string& summary_slug,
                        const std::string& source_name, const std::string& page_type,
                        const std::vector<std::string>& aliases) {
  // One lock spans lookup and creation, so two callers with the same new name cannot both find it
  // missing and write two pages.
  WikiLock lock(wiki);
  return ensure_page(lock, folder, name, kind, note, summary_slug, source_name, page_type, aliases);
}

// Walks the body line by line, with `section` remembering the last second-level heading. Lines
// before the first such heading form the note, unknown sections are gathered in `extra` with their
// headings, and the two known sections are read into lists.
ParsedNodePage parse_node_page(std::string_view raw_text) {
  const std::string text = core::to_valid_utf8(raw_text);
  ParsedNodePage out;
  out.name = front_val(text, "name");
  out.kind = front_val(text, "kind");
  out.type = front_val(text, "type");
  out.aliases = parse_list_fm(front_val(text, "aliases"));

  const std::vector<std::string> lines = page_lines(text);
  const size_t start = body_start(lines);
  // `- [[summaries/a]] — b.pdf：c` gives slug a, source b.pdf and note c. The source ends at the
  // first full-width colon, and the note part is optional.
  static const core::Regex backlink_re("-\\s*\\[\\[summaries/([^\\]]+)\\]\\]\\s*—\\s*([^：]*)(?:：(.*))?");
  enum class Section { None, Backlinks, Deep, Other } section = Section::None;
  std::vector<std::string> note_lines, extra_lines;
  for (size_t i = start; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The title is dropped in whatever section it stands, as the renderers write it anew from the
    // name.
    if (line.starts_with("# ")) continue;
    if (line.starts_with("## ")) {
      const std::string heading = core::trim(std::string_view(line).substr(3));
      // The backlinks heading may have other words around it, while the one for deep points has to
      // match exactly.
      if (core::contains(heading, BACKLINKS_HEADING)) {
        section = Section::Backlinks;
      } else if (heading == DEEP_HEADING) {
        section = Section::Deep;
      } else {
        section = Section::Other;
        // The heading goes along with its lines, so a renderer can write `extra` back as complete
        // sections.
        extra_lines.push_back(core::trim_right(line));
      }
      continue;
    }
    switch (section) {
      case Section::None:
        note_lines.push_back(line);
        break;
      case Section::Other:
        // Only the right side is trimmed, which keeps the indentation of nested lists.
        extra_lines.push_back(core::trim_right(line));
        break;
      case Section::Deep: {
        const std::string t = core::trim(line);
        // Anything but a `- ` item in this section is left out of the result.
        if (t.starts_with("- ")) out.deep_points.push_back(core::trim(std::string_view(t).substr(2)));
        break;
      }
      case Section::Backlinks: {
        const std::string t = core::trim(line);  // the match points into it
        // The whole line has to match; other lines in this section are skipped here, while
        // kept_backlink_lines returns them.
        if (auto m = backlink_re.full_match(t))
          out.backlinks.push_back({m->str(1), core::trim(m->str(2)), core::trim(m->str(3))});
        break;
      }
    }
  }
  out.note = core::trim(core::join(note_lines, "\n"));
  out.extra = core::trim(core::join(extra_lines, "\n"));
  return out;
}

namespace {

// Same keys in the same order as ensure_page writes for a new page; an empty kind or alias list
// gives no line at all.
std::vector<std::string> node_front(const std::string& type, const std::string& name, const std::string& kind,
                                    const std::vector<std::string>& aliases) {
  std::vector<std::string> fm = {"type: " + core::one_line(type), "name: " + core::one_line(name)};
  if (!kind.empty()) fm.push_back("kind: " + core::one_line(kind));
  if (!aliases.empty()) fm.push_back("aliases: " + fm_list(aliases));
  return fm;
}

}  // namespace

// Writes the points given as argument and never looks at page.deep_points, so a caller that wants
// to keep the parsed ones has to pass them in. Backlinks are rendered afresh from their fields,
// and an empty type becomes `concept`.
std::string render_node_page(const ParsedNodePage& page, const std::vector<std::string>& deep_points) {
  std::string text = render_front(node_front(page.type.empty() ? "concept" : page.type, page.name, page.kind,
                                             page.aliases));
  text += "\n# " + core::one_line(page.name) + "\n\n";
  if (!page.note.empty()) text += page.note + "\n\n";
  if (!page.extra.empty()) text += page.extra + "\n\n";
  if (!deep_points.empty()) {
    text += std::string("## ") + DEEP_HEADING + "\n\n";
    for (const auto& point : deep_points) text += "- " + core::one_line(point) + "\n";
    text += "\n";
  }
  text += std::string("## ") + BACKLINKS_HEADING + "\n\n";
  for (const auto& b : page.backlinks) text += backlink_line(b.slug, b.source, b.note) + "\n";
  return text;
}

// Takes the backlinks as finished lines, such as kept_backlink_lines returns, so entries that do
// not fit the pattern of parse_node_page survive a rewrite.
std::string render_node_page(const std::string& raw_name, const std::string& page_type, const std::string& kind,
                             const std::vector<std::string>& aliases, const std::string& note,
                             const std::vector<std::string>& deep_points,
                             const std::vector<std::string>& kept_lines, const std::string& extra) {
  const std::string name = core::trim(core::one_line(raw_name));
  std::vector<std::string> kept_aliases;
  for (const auto& alias : aliases) {
    std::string a = core::trim(alias);
    if (!a.empty()) kept_aliases.push_back(std::move(a));
  }
  std::vector<std::string> parts;
  // Each part that is not empty ends in a line feed and the join adds another, which makes one
  // empty line between parts: title A and note N give `# A`, an empty line, N, an empty line and
  // the next heading.
  parts.push_back(render_front(node_front(page_type, name, core::trim(kind), kept_aliases)) + "\n# " + name + "\n");
  // An empty note is an empty part, which leaves two empty lines below the title.
  const std::string kept_note = core::trim(note);
  parts.push_back(kept_note.empty() ? "" : kept_note + "\n");
  if (const std::string e = core::trim(extra); !e.empty()) parts.push_back(e + "\n");
  if (!deep_points.empty()) {
    std::string deep = std::string("## ") + DEEP_HEADING + "\n";
    for (const auto& point : deep_points) deep += "- " + core::one_line(point) + "\n";
    parts.push_back(deep);
  }
  std::string links = std::string("## ") + BACKLINKS_HEADING + "\n";
  for (const auto& line : kept_lines) links += core::one_line(line) + "\n";
  parts.push_back(links);
  return core::join(parts, "\n");
}

// Returns the lines that are not blank below the first backlinks heading, with their own spelling
// and indentation and without checking their form. A page without that heading gives an empty
// list.
std::vector<std::string> kept_backlink_lines(std::string_view text) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : page_lines(text)) {
    if (line.starts_with("## ")) {
      // The next second-level heading ends the search, even if it is another backlinks heading.
      if (inside) break;
      inside = core::contains(line.substr(3), BACKLINKS_HEADING);
      continue;
    }
    if (inside && !core::trim(line).empty()) out.push_back(line);
  }
  return out;
}

}  // namespace kb::wiki
