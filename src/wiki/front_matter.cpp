/*
 * Reads and writes the front matter of wiki pages, along with the headings and names taken from
 * them. read_front_text, front_first and read_front accept keys from a closed leading block alone,
 * while front_val, front_list and front_attrs scan whatever text they are given, body included. A
 * typical path is read_page for repaired UTF-8, then one of these parsers, then page_all_names or
 * alias_index for matching. The writers fm_value, fm_list and render_front produce the line form
 * the parsers expect. Nothing is cached, so each call works from the text or file as it is.
 */
#include "wiki/front_matter.h"

#include <algorithm>

#include "core/files.h"
#include "core/links.h"
#include "core/text.h"
#include "settings/config.h"
#include "wiki/folders.h"

namespace kb::wiki {

// A repeated key takes the later value but keeps its first place, so a key occurs once in
// entries_.
void FrontMatter::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

std::string FrontMatter::get(const std::string& key, const std::string& fallback) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return fallback;
}

bool FrontMatter::has(const std::string& key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return true;
  return false;
}

json FrontMatter::to_json() const {
  json out = json::object();
  for (const auto& [k, v] : entries_) out[k] = v;
  return out;
}

// The views point into `text`, which has to outlive them. "a\r\nb\n" gives "a", "b" and an empty
// last line; an empty text gives one empty line.
std::vector<std::string_view> page_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Copies the lines, so the result may outlive the text.
std::vector<std::string> page_lines(std::string_view text) {
  const std::vector<std::string_view> views = page_line_views(text);
  return {views.begin(), views.end()};
}

namespace {

// Gives the index of the line after the closing `---`, which equals lines.size() when nothing
// follows. Without a closed block it is 0, so the whole text counts as body. The closing line has
// to be exactly `---` here; front_block and read_front_text go by its first three characters.
template <typename Line>
size_t body_start_of(const std::vector<Line>& lines) {
  if (lines.empty() || lines[0] != "---") return 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i] == "---") return i + 1;
  return 0;
}

}  // namespace

size_t body_start(const std::vector<std::string>& lines) { return body_start_of(lines); }
size_t body_start(const std::vector<std::string_view>& lines) { return body_start_of(lines); }

// Cuts the text after the closing line, its line feed included: "---\nname: A\n---\nBody" gives
// "---\nname: A\n---\n". A text without a block, or with an unclosed one, comes back whole, so a
// caller still has to check for the close itself.
std::string_view front_block(std::string_view text) {
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) return text;
  for (size_t pos = text.find('\n') + 1; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    if (text.compare(pos, 3, "---") == 0) return text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return text;
}

std::string read_page(const fs::path& page) {
  std::string text = core::read_file(page);
  // Valid text, the usual case, is returned without a conversion; otherwise a repaired copy goes
  // out, so that later code can decode it.
  if (core::is_valid_utf8(text)) return text;
  return core::to_valid_utf8(text);
}

namespace {

// Whether the page lies in a wiki folder of the workspace (wiki_<tag>), where pages may
// share their bytes with another wiki's through hard links; other workspace files may not.
bool in_wiki_folder(const fs::path& page) {
  // Works on the path text and resolves no links. A page outside the base yields a path beginning
  // with "..", or an empty one, and neither passes the test below.
  const fs::path rel = page.lexically_relative(settings::paths_for().base);
  return !rel.empty() && rel.begin()->string().starts_with("wiki_");
}

}  // namespace

std::string read_listed_page(const fs::path& page) {
  std::string text = core::read_file_inside(page.parent_path(), page,
                                            in_wiki_folder(page) ? core::HardLinks::allow : core::HardLinks::refuse);
  if (core::is_valid_utf8(text)) return text;
  return core::to_valid_utf8(text);
}

FrontMatter read_front_text(std::string_view text) {
  FrontMatter front;
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) return front;
  // Splitting just the block saves cutting a long body into lines.
  const std::vector<std::string_view> lines = page_line_views(front_block(text));
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("---")) {
      close = i;
      break;
    }
  }
  // An unclosed block is no front matter: nothing in the body may pass for a key.
  if (close == 0) return front;
  for (size_t i = 1; i < close; ++i) {
    const std::string_view line = lines[i];
    // Indented lines belong to a nested value, such as the entries under `attributes:`, and must
    // not pass for top-level keys.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    // The first colon splits, so "source: a: b" gives the key "source" and the value "a: b".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = core::trim(std::string_view(line).substr(0, colon));
    if (key.empty()) continue;
    // set lets the last of several equal keys win, where front_first returns the first.
    front.set(key, core::trim(std::string_view(line).substr(colon + 1)));
  }
  return front;
}

// Looks up one key by walking the block in place, without building a FrontMatter for the rest.
std::string front_first(std::string_view text, std::string_view key) {
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) return "";
  size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return "";  // an unclosed block is no front matter
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("---")) return "";
    pos = end + 1;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || core::trim(line.substr(0, colon)) != key) continue;
    // The value of a key whose block is still open: the first one stands, even when a
    // later line of the block repeats the key.
    std::string_view rest = text.substr(end);
    if (rest.find("\n---") == std::string_view::npos) return "";
    return core::trim(line.substr(colon + 1));
  }
  return "";
}

FrontMatter read_front(const fs::path& page) {
  // Asks for the leading block instead of the whole page, which matters to callers such as
  // alias_index that go through an entire folder.
  const auto text = core::read_leading_block(page);
  if (!text) return {};
  return read_front_text(core::to_valid_utf8(*text));
}

namespace {

// Byte offset of the first non-white-space code point at or after pos, or npos.
size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    // The lead byte tells the length of the sequence, so one code point is decoded at a time:
    // U+3000 begins with E3 and takes 3 bytes. The min below keeps a sequence cut off by the end
    // of the text within bounds.
    const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::u32string cp = core::to_u32(text.substr(pos, std::min(n, text.size() - pos)));
    if (cp.empty() || !core::is_white_space(cp[0])) return pos;
    pos += n;
  }
  return std::string_view::npos;
}

// Calls fn with the offset of each line start until fn answers true.
template <typename Fn>
void for_each_line_start(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  // The `<=` also visits the empty line after a final line feed, and the single empty line of an
  // empty text.
  while (pos <= text.size()) {
    if (fn(pos)) return;
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

}  // namespace

std::string front_val(std::string_view text, std::string_view key, const std::string& fallback) {
  const std::string head = std::string(key) + ":";
  std::string found;
  bool hit = false;
  for_each_line_start(text, [&](size_t pos) {
    // The key has to stand in the first column, so an indented key of the same name does not
    // match.
    if (!text.substr(pos).starts_with(head)) return false;
    // White space includes line feeds here: when the key's own line holds nothing more, the value
    // comes from the next line that has text.
    const size_t start = skip_white_space(text, pos + head.size());
    if (start == std::string_view::npos) return false;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    found = core::trim(text.substr(start, end - start));
    hit = true;
    return true;
  });
  return hit ? found : fallback;
}

std::vector<std::string> front_list(std::string_view text, std::string_view key) {
  const std::string head = std::string(key) + ":";
  std::vector<std::string> items;
  for_each_line_start(text, [&](size_t pos) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.starts_with(head)) return false;
    size_t i = head.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A line of this key without a bracket does not end the search; a later line may still hold
    // the list.
    if (i >= line.size() || line[i] != '[') return false;
    std::string_view inner = line.substr(i + 1);
    const size_t close = inner.find(']');
    // Text after the first `]` is dropped; without one the list runs to the end of the line.
    // "aliases: [A, , B] x" gives "A" and "B".
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    for (const auto& part : core::split(inner, ",")) {
      std::string item = core::trim(part);
      if (!item.empty()) items.push_back(std::move(item));
    }
    // The first bracketed line settles the result, even when its list is empty.
    return true;
  });
  return items;
}

json front_attrs(std::string_view text) { return front_attrs(page_line_views(text)); }

json front_attrs(const std::vector<std::string_view>& lines) {
  json attrs = json::object();
  size_t i = 0;
  while (i < lines.size() && lines[i] != "attributes:") ++i;
  // Steps over the `attributes:` line. When there was none, i is already past the end and the loop
  // does not run.
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The first line not indented by two blanks ends the attributes.
    if (line.size() < 3 || !line.starts_with("  ")) break;
    const std::string entry = core::trim(line);
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = core::trim(std::string_view(entry).substr(0, colon));
    std::string value = core::trim(std::string_view(entry).substr(colon + 1));
    // Takes off one pair of enclosing quotes: `"10 kg"` becomes `10 kg`. A lone quote mark is
    // shorter than two characters and stays.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    attrs[key] = value;
  }
  return attrs;
}

std::vector<std::string> parse_list_fm(std::string_view value) {
  std::string v = core::trim(value);
  // The brackets are optional: "[A, B]" and "A, B" give the same items.
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string> items;
  for (const auto& part : core::split(v, ",")) {
    std::string item = core::trim(part);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// The name comes before the aliases, and duplicates are kept.
std::vector<std::string> page_all_names(const FrontMatter& front) {
  std::vector<std::string> names;
  const std::string name = front.get("name");
  if (!name.empty()) names.push_back(name);
  for (auto& alias : parse_list_fm(front.get("aliases"))) names.push_back(std::move(alias));
  return names;
}

std::map<std::string, std::string> alias_index(const fs::path& folder) {
  std::map<std::string, std::string> index;
  for (const auto& page : list_pages(folder)) {
    const std::string stem = page.stem().string();
    for (const auto& name : page_all_names(read_front(page))) {
      const std::string key = norm_name(name);
      // emplace leaves an existing key alone, so when two pages share a name the one first in
      // list_pages order keeps it. Names whose key is empty are not indexed.
      if (!key.empty()) index.emplace(key, stem);
    }
  }
  return index;
}

std::string first_heading_text(std::string_view text, const std::string& fallback) {
  for (const auto& line : page_lines(text)) {
    // Trimming lets an indented heading count and makes a bare "# " fail the test, so the search
    // goes on to a heading with text. "## " does not match, as its second character is not a
    // blank.
    const std::string t = core::trim(line);
    if (t.starts_with("# ")) return core::trim(std::string_view(t).substr(2));
  }
  return fallback;
}

std::string first_heading(const fs::path& page, const std::string& fallback) {
  const auto text = core::read_file_if_exists(page);
  if (!text) return fallback;
  return first_heading_text(core::to_valid_utf8(*text), fallback);
}

std::vector<ResolvedName> resolve_names(const fs::path& wiki, std::string_view folder,
                                        const std::vector<std::string>& slugs) {
  const bool node_folder = folder == ENTITIES || folder == CONCEPTS;
  std::vector<ResolvedName> out;
  out.reserve(slugs.size());
  for (const auto& slug : slugs) {
    // The slug stands in for the name from the start, so a slug that is refused, lies outside the
    // node folders or has no page still gets its item, and the result matches `slugs` one for one.
    ResolvedName item{slug, slug};
    // The slug is checked before it is joined into a path.
    if (node_folder && is_page_slug(slug)) {
      if (const auto text = core::read_file_if_exists(wiki / folder / (slug + ".md")))
        item.name = front_val(core::to_valid_utf8(*text), "name", slug);
    }
    out.push_back(std::move(item));
  }
  return out;
}

json to_json(const std::vector<ResolvedName>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back({{"slug", n.slug}, {"name", n.name}});
  return out;
}

// A line feed in a value would make its remainder look like a separate front matter line.
std::string fm_value(std::string_view value) { return core::one_line(value); }

// Writes the bracketed form that parse_list_fm and front_list split at commas; items are not
// quoted.
std::string fm_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::one_line(items[i]);
  }
  out += "]";
  return out;
}

// Expects finished "key: value" lines without line feeds, and adds the opening and closing lines
// that read_front_text looks for.
std::string render_front(const std::vector<std::string>& lines) {
  std::string out = "---\n";
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  out += "---\n";
  return out;
}

}  // namespace kb::wiki
