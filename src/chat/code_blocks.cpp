/*
 * Turns the text of a chat answer into named files, and adds chunks to a retrieval's hits.
 * Extraction walks the answer line by line, names each kept block from the text around or inside
 * it, and tries unfenced XML ahead of the first fence, or in the whole answer when no file came
 * out. Reference lookup joins the hits' text, ranks the vocabulary names mentioned in it and in
 * the question, and searches the wiki for them in that order; raw backfill works apart from it on
 * the chunk index. The one changing state that calls share is the vocabulary cache, guarded by its
 * mutex; the regexes are built on first use.
 */
#include "chat/code_blocks.h"

#include "core/paths.h"

#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "chat/index/bm25.h"
#include "chat/index/chunk_index.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::chat {

using core::Regex;

// The entries are joined unescaped into the pattern of fence_name_re, so an extension added here
// must hold no character that is special in a regex.
const std::vector<std::string> _FILE_EXTS = {"xml", "fbt", "cfg",  "json", "yaml", "yml", "st",  "html",
                                             "css", "js",  "ts",   "py",   "c",    "cpp", "cs",  "java",
                                             "sql", "sh",  "ps1",  "ini",  "md",   "txt", "csv", "toml"};

namespace {

// Keys must be lower case, since _lang_ext lower-cases the tag before the lookup. Several tags may
// share an extension: "javascript" and "js" both give "js".
const std::map<std::string, std::string, std::less<>>& lang_ext_table() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"xml", "xml"},   {"fbt", "fbt"},         {"cfg", "cfg"},   {"json", "json"}, {"yaml", "yaml"},
      {"yml", "yml"},   {"st", "st"},           {"html", "html"}, {"js", "js"},     {"javascript", "js"},
      {"ts", "ts"},     {"python", "py"},       {"py", "py"},     {"c", "c"},       {"cpp", "cpp"},
      {"css", "css"},   {"csharp", "cs"},       {"cs", "cs"},     {"java", "java"}, {"sql", "sql"},
      {"bash", "sh"},   {"sh", "sh"},           {"ini", "ini"},   {"md", "md"}};
  return table;
}

const Regex& fence_name_re() {
  static const Regex re = [] {
    std::string alts = core::join(_FILE_EXTS, "|");
    // The lookahead makes the order of the extensions irrelevant: in "main.cpp" the alternative
    // "c" is tried first, refused because "p" follows, and "cpp" then matches. A slash is outside
    // the class, so "src/main.cpp" yields just "main.cpp".
    return Regex("[\\w.\\-]+\\.(?:" + alts + ")(?![A-Za-z0-9])", Regex::kIgnoreCase);
  }();
  return re;
}

// The match is the first tag with a double-quoted Name attribute, which can be a nested element
// when the root has none. White space is required before Name, so an attribute such as FileName
// does not count.
const Regex& xml_name_attr_re() {
  // The attribute scan is bounded: unbounded, a block of many unclosed tags costs time
  // quadratic in its length; no real tag carries thousands of characters before its Name.
  static const Regex re("<[A-Za-z_][\\w.\\-]*(?:\\s[^>]{0,4000}?)?\\sName\\s*=\\s*\"([^\"]+)\"");
  return re;
}

const Regex& xml_root_re() {
  // A letter or underscore must follow "<", which passes over declarations, comments, a DOCTYPE
  // and closing tags.
  static const Regex re("<([A-Za-z_][\\w.-]*)(?:\\s[^>]*)?>");
  return re;
}

// Matches a Markdown heading or a bullet that opens in bold. The space after the hashes is
// required, so a block that begins with "#include" remains code.
const Regex& prose_start_re() {
  static const Regex re("^(?:#{1,6} |[*-]\\s+\\*\\*)");
  return re;
}

const Regex& name_unsafe_re() {
  static const Regex re("[^\\w.\\-]");
  return re;
}

const Regex& section_re() {
  // The lazy group leaves trailing white space out of the heading text. Levels 2 to 4 match; with
  // five hashes the fifth stands where white space is required. The length limits here are wider
  // than those in build_vocab, which decide in the end.
  static const Regex re("^#{2,4}\\s+(.{2,60}?)\\s*$");
  return re;
}

std::string strip_cr(std::string line) {
  // Text with CRLF line ends keeps a "\r" after splitting at "\n"; left in place it would end up
  // in file contents and heading names.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool is_blank(std::string_view s) { return core::trim(s).empty(); }

// Serves for opening and closing alike: inside a block, a line that starts with three backticks
// ends it even if it carries a tag, so blocks do not nest. Indentation is ignored.
bool opens_fence(std::string_view line) { return core::trim(line).rfind("```", 0) == 0; }

// Whether a character reference names a character XML allows.
bool xml_char(unsigned long c) {
  // Left out are most control characters, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF.
  // "&#0;" is therefore well spelled but still refused by strict_value.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Raw text or attribute value (references not expanded) as XML allows it: every "&" opens
// one of the five predefined entities or a character reference, no control character
// other than tab and line breaks, and no "<" in an attribute value. pugixml lets all of
// these through, so a document that a conforming parser refuses would otherwise pass.
bool strict_value(std::string_view v, bool attribute) {
  // Leading zeros stay outside the groups and the digits are capped at 8 decimal or 7 hexadecimal,
  // so std::stoul below cannot overflow even a 32-bit unsigned long. "&#0065;" captures "65".
  static const Regex ref("^&(?:amp|lt|gt|quot|apos|#0*([0-9]{1,8})|#x0*([0-9A-Fa-f]{1,7}));");
  for (size_t i = 0; i < v.size(); ++i) {
    // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative and be
    // taken for a control character.
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (attribute && c == '<')) return false;
    if (c != '&') continue;
    // The view is cut at this ampersand so that the pattern's "^" anchors there and not at the
    // start of the value.
    auto m = ref.search(v.substr(i));
    if (!m) return false;
    if (m->matched(1) && !xml_char(std::stoul(m->str(1)))) return false;
    if (m->matched(2) && !xml_char(std::stoul(m->str(2), nullptr, 16))) return false;
  }
  return true;
}

// The checks a conforming parser makes and pugixml leaves out: references and characters
// of every text and attribute, and no attribute twice on one element.
bool strictly_well_formed(const pugi::xml_node& node) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata && !strict_value(child.value(), false)) return false;
    if (child.type() != pugi::node_element) continue;
    std::set<std::string_view> names;
    for (const auto& a : child.attributes()) {
      // A failed insert means the element already has an attribute of that name, as in <a x="1"
      // x="2"/>. The set is new for each element, so a parent and its child may share attribute
      // names.
      if (!names.insert(a.name()).second || !strict_value(a.value(), true)) return false;
    }
    if (!strictly_well_formed(child)) return false;
  }
  return true;
}

// The class of a character for whole-word tests: 1 ASCII digit, 2 ASCII letter, 0 other.
int char_class(unsigned char c) {
  if (c >= '0' && c <= '9') return 1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  return 0;
}

}  // namespace

json ExtractedFile::to_json() const {
  json j = {{"name", name}, {"language", language}, {"content", content}, {"truncated", truncated}};
  // The key is written for a salvaged document only; a fenced block has no "fenced" key at all.
  if (salvaged) j["fenced"] = false;
  return j;
}

std::string _lang_ext(std::string_view tag) {
  const auto& table = lang_ext_table();
  // The whole tag is looked up, so a fence line with more than the language on it, such as "python
  // title", falls to "txt".
  auto it = table.find(core::lower(tag));
  return it == table.end() ? "txt" : it->second;
}

std::string _fence_name(std::string_view prev_line, std::string_view lang, int index, std::string_view content) {
  if (!prev_line.empty()) {
    // The first file name on the line wins and keeps its spelling, whatever the fence's tag says.
    if (auto m = fence_name_re().search(prev_line)) return m->str();
  }
  const std::string ext = _lang_ext(lang);
  if (ext == "xml" || ext == "fbt") {
    if (auto m = xml_name_attr_re().search(content)) {
      // Characters unfit for a file name are replaced before the cut to 64 characters, and the
      // extension is added after it. An xml block with Name="Pump 1" becomes "Pump_1.xml".
      std::string name = name_unsafe_re().replace(m->str(1), "_");
      name = core::cp_prefix(name, 64);
      if (!name.empty()) return name + "." + ext;
    }
  }
  return "snippet" + std::to_string(index) + "." + ext;
}

std::vector<ExtractedFile> _extract_code_blocks(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& l : core::split_lines(text)) lines.push_back(strip_cr(std::move(l)));

  std::vector<ExtractedFile> out;
  // The last non-blank line outside a block, so blank lines between a file name and its fence do
  // no harm.
  std::string prev;
  bool had_fence = false;
  size_t first_fence_line = 0;
  size_t i = 0;
  while (i < lines.size()) {
    if (!opens_fence(lines[i])) {
      if (!is_blank(lines[i])) prev = core::trim(lines[i]);
      ++i;
      continue;
    }
    if (!had_fence) {
      had_fence = true;
      first_fence_line = i;
    }
    const std::string tag = core::trim(core::trim(lines[i]).substr(3));
    std::vector<std::string> body;
    bool closed = false;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      if (opens_fence(lines[j])) {
        closed = true;
        break;
      }
      body.push_back(lines[j]);
    }
    // Continues after the closing fence. Without one, j already equals the number of lines and the
    // outer loop ends.
    i = closed ? j + 1 : j;
    const std::string content = core::join(body, "\n");
    bool prose = false;
    // Only a block without a tag can be taken for prose, and its first non-blank line alone
    // decides. Such a block is dropped, yet its fence still counts for had_fence.
    if (tag.empty()) {
      for (const auto& b : body) {
        if (is_blank(b)) continue;
        prose = prose_start_re().test(core::trim_left(b));
        break;
      }
    }
    if (!prose && !is_blank(content)) {
      ExtractedFile f;
      // The index counts files kept so far, not fences: after a block named main.py, an unnamed
      // sql block becomes "snippet2.sql", and a dropped block uses up no number.
      f.name = _fence_name(prev, tag, static_cast<int>(out.size()) + 1, content);
      f.language = core::lower(tag);
      f.content = content;
      f.truncated = !closed;
      out.push_back(std::move(f));
    }
    // Cleared even after a dropped block, so that a file name announced for one block is not given
    // to the next one too.
    prev.clear();
  }

  // XML standing before the first fence is looked for even if fenced files were found.
  if (had_fence) {
    std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(first_fence_line));
    const std::string head = core::join(before, "\n");
    if (!is_blank(head)) {
      if (auto salvaged = _salvage_xml(head)) {
        const std::string key = core::trim(salvaged->content);
        // The comparison ignores outer white space. When the same document also came in a fence,
        // the fenced file stays, with the name and language found there.
        const bool duplicate = std::any_of(out.begin(), out.end(),
                                           [&](const ExtractedFile& f) { return core::trim(f.content) == key; });
        // Goes to the front because it stood ahead of the blocks in the answer, which keeps the
        // files in text order.
        if (!duplicate) out.insert(out.begin(), std::move(*salvaged));
      }
    }
  }
  // Reached without any fence, and also when the blocks found were all blank or prose. The text is
  // then tried as a whole, fence lines included.
  if (out.empty()) {
    if (auto salvaged = _salvage_xml(text)) out.push_back(std::move(*salvaged));
  }
  return out;
}

std::optional<ExtractedFile> _salvage_xml(std::string_view text) {
  const std::string t = core::trim(text);
  if (t.find('<') == std::string::npos) return std::nullopt;
  // The text is already trimmed, so a declaration counts only as its very beginning. If a sentence
  // comes first, the file starts at the root element and has no declaration.
  const bool has_decl = t.rfind("<?xml", 0) == 0;
  size_t decl_end = 0;
  if (has_decl) {
    decl_end = t.find("?>");
    if (decl_end == std::string::npos) return std::nullopt;
    decl_end += 2;
  }
  auto root = xml_root_re().search(t, decl_end);
  if (!root) return std::nullopt;
  const std::string closing = "</" + root->str(1) + ">";
  // The last closing tag of the root's name is taken, so nested elements of the same name do not
  // end the document early. If it lies before the end of the opening tag, there is no document to
  // cut out.
  const size_t last_close = t.rfind(closing);
  if (last_close == std::string::npos || last_close < root->end()) return std::nullopt;
  const size_t body_start = has_decl ? 0 : root->start();
  const size_t body_end = last_close + closing.size();
  const std::string body = t.substr(body_start, body_end - body_start);

  const size_t body_len = core::cp_length(body);
  // The document must have at least 120 characters and make up at least half of the trimmed text.
  // With 700 characters of text, 300 are refused (600 < 700) and 350 pass. Code points are
  // counted, so Chinese prose weighs the same per character as markup.
  if (body_len < 120 || body_len * 2 < core::cp_length(t)) return std::nullopt;

  // Well-formedness of the document after its declaration. pugixml never fetches a DTD or
  // an external entity; a DOCTYPE is only skipped over, so an entity it declares counts as
  // undefined. References stay unexpanded for the strict checks.
  const std::string doc = body.substr(has_decl ? decl_end : 0);
  pugi::xml_document parsed;
  const auto result = parsed.load_buffer(doc.data(), doc.size(),
                                         pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_utf8);
  if (!result || !strictly_well_formed(parsed)) return std::nullopt;
  // One root element and nothing but white space, comments and processing instructions
  // around it.
  int elements = 0;
  for (const auto& node : parsed.children()) {
    if (node.type() == pugi::node_element) ++elements;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (!is_blank(node.value())) return std::nullopt;
    }
  }
  // Two sibling elements of the same name get this far, because the cut runs from the first
  // opening to the last closing tag; the count of 2 refuses them.
  if (elements != 1) return std::nullopt;

  ExtractedFile f;
  // No line before a fence exists here, so the name comes from a Name attribute or is
  // "snippet1.xml".
  f.name = _fence_name("", "xml", 1, body);
  f.language = "xml";
  f.content = body;
  f.truncated = false;
  f.salvaged = true;
  return f;
}

// ---- Defined-name vocabulary ----------------------------------------------------------

namespace {

struct FolderSig {
  long long mtime = 0;
  long long count = 0;
  bool operator==(const FolderSig&) const = default;
};

using VocabSig = std::pair<FolderSig, FolderSig>;

struct VocabEntry {
  VocabSig sig;
  // Shared and constant: a caller goes on using its list after the entry has been replaced or the
  // cache emptied.
  std::shared_ptr<const std::vector<std::string>> names;
};

std::mutex vocab_mutex;
// One entry per wiki folder path; a rebuild replaces the entry.
std::map<std::string, VocabEntry> vocab_cache;  // guarded by vocab_mutex

// Folder modification time and ".md" count; a missing folder gives (0, 0). A folder that
// exists but cannot be read throws.
FolderSig folder_sig(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) throw fs::filesystem_error("stat", dir, ec);
    return {};
  }
  FolderSig s;
  const auto t = fs::last_write_time(dir);
  // Whole seconds of the file clock's own epoch: only compared, never shown.
  s.mtime = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) ++s.count;
  }
  return s;
}

std::vector<fs::path> md_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0 && e.is_regular_file(ec) &&
        core::entry_stays_inside(dir, e.path())) {
      files.push_back(e.path());
    }
  }
  // Directory order is unspecified. Sorting makes the vocabulary the same from run to run, as
  // build_vocab keeps this order among names of equal length.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> build_vocab(const fs::path& staging, const fs::path& entities) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto keep = [&](std::string name) {
    name = core::trim(name);
    const size_t n = core::cp_length(name);
    // Counted in code points after trimming, so three Chinese characters are enough although they
    // take nine bytes.
    if (n < 3 || n > 40) return;
    if (seen.insert(name).second) names.push_back(std::move(name));
  };
  for (const auto& f : md_files(staging)) {
    std::optional<std::string> text;
    try {
      text = core::read_file_inside(staging, f);
    } catch (const std::exception&) {
      // One unreadable file costs only its own headings.
      continue;
    }
    for (auto& line : core::split_lines(core::to_valid_utf8(*text))) {
      line = strip_cr(std::move(line));
      if (auto m = section_re().match(line)) keep(m->str(1));
    }
  }
  for (const auto& f : md_files(entities)) keep(f.stem().string());
  // Sorts longest first; being stable, it leaves names of equal length in the order found,
  // headings before entity pages.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return core::cp_length(a) > core::cp_length(b);
  });
  return names;
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> _entity_vocab(const fs::path& wiki_dir, const fs::path& staging_dir) {
  const fs::path staging = staging_dir.empty() ? settings::paths_for().staging : staging_dir;
  const fs::path entities = wiki_dir / "entities";
  const std::string key = wiki_dir.string();
  VocabSig sig;
  try {
    // Taken before the build: if a folder changes while its files are being read, the list is
    // stored under the older signature and the next call builds again.
    sig = {folder_sig(staging), folder_sig(entities)};
  } catch (const std::exception&) {
    std::lock_guard lock(vocab_mutex);
    auto it = vocab_cache.find(key);
    // When a folder cannot be inspected, the last list is served without comparing signatures;
    // with none stored, the caller gets an empty list, not an exception.
    if (it != vocab_cache.end()) return it->second.names;
    return std::make_shared<const std::vector<std::string>>();
  }
  {
    std::lock_guard lock(vocab_mutex);
    auto it = vocab_cache.find(key);
    if (it != vocab_cache.end() && it->second.sig == sig) return it->second.names;
  }
  // Runs without the lock, so slow reading does not hold up other callers. Two of them may build
  // the same list at once; the later store replaces the earlier and both results stay valid.
  auto names = std::make_shared<const std::vector<std::string>>(build_vocab(staging, entities));
  std::lock_guard lock(vocab_mutex);
  vocab_cache[key] = VocabEntry{sig, names};
  return names;
}

void clear_entity_vocab_cache() {
  std::lock_guard lock(vocab_mutex);
  vocab_cache.clear();
}

size_t count_whole_word(std::string_view token, std::string_view text) {
  if (token.empty() || text.size() < token.size()) return 0;
  // Only the token's own edge classes matter. "fb10" is not counted in "fb100", where a digit
  // follows a digit, but is counted in "fb10a". Underscores and UTF-8 bytes of Chinese text have
  // class 0 and never block a match.
  const int first = char_class(static_cast<unsigned char>(token.front()));
  const int last = char_class(static_cast<unsigned char>(token.back()));
  size_t count = 0;
  size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string_view::npos) {
    const bool before_ok = pos == 0 || first == 0 || char_class(static_cast<unsigned char>(text[pos - 1])) != first;
    const size_t end = pos + token.size();
    const bool after_ok =
        end >= text.size() || last == 0 || char_class(static_cast<unsigned char>(text[end])) != last;
    if (before_ok && after_ok) {
      ++count;
      // A counted occurrence is passed over whole, so matches do not overlap; after a refused one
      // the search moves a single byte, since a valid match may begin inside it.
      pos = end;
    } else {
      ++pos;
    }
  }
  return count;
}

std::vector<std::string> _mentioned_defined_names(const fs::path& wiki_dir, std::string_view text,
                                                  std::string_view query, size_t limit,
                                                  const fs::path& staging_dir) {
  if (text.empty() && query.empty()) return {};
  // This pointer must live until the names are copied out at the end, because the ranked entries
  // point into the list.
  const auto vocab = _entity_vocab(wiki_dir, staging_dir);
  const std::string q = core::lower(query);
  const std::string t = core::lower(text);
  struct Ranked {
    size_t weight;
    size_t length;
    const std::string* name;
  };
  std::vector<Ranked> ranked;
  for (const auto& name : *vocab) {
    const std::string tok = core::lower(name);
    // A name found once in the question and twice in the text weighs 5 * 1 + 2 = 7.
    const size_t w = 5 * count_whole_word(tok, q) + count_whole_word(tok, t);
    if (w > 0) ranked.push_back({w, core::cp_length(name), &name});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.length != b.length) return a.length > b.length;
    // Vocabulary names are distinct, so this last comparison leaves no ties and the order is fixed
    // although std::sort is not stable.
    return *a.name > *b.name;
  });
  std::vector<std::string> out;
  for (const auto& r : ranked) {
    if (out.size() >= limit) break;
    out.push_back(*r.name);
  }
  return out;
}

// ---- Widened retrieval of code requests -----------------------------------------------

namespace {

const Regex& raw_front_matter_re() {
  // Used with full_match on a trimmed chunk: it fits one that is nothing but "key: value" lines
  // between two rows of dashes, not one with text after them.
  static const Regex re("-{3,}[ \\t]*\\n(?:[ \\t]*[^\\n:]{1,60}:[^\\n]*\\n)+[ \\t]*-{3,}[ \\t]*");
  return re;
}

const Regex& table_row_re() {
  static const Regex re("^[ \\t]*\\|.*\\|", Regex::kMultiline);
  return re;
}

size_t count_substr(std::string_view needle, std::string_view hay) {
  // An empty needle is found at every position without moving on, so the loop would not end.
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

using ChunkKey = std::pair<std::string, std::string>;

}  // namespace

std::vector<WikiChunk> _reference_lookup(const fs::path& wiki_dir, const std::vector<WikiChunk>& hits,
                                         std::string_view query, const wiki::Reader* reader, size_t limit,
                                         size_t max_refs, double share) {
  std::vector<WikiChunk> refs;
  if (hits.empty()) return refs;
  try {
    std::vector<std::string> texts;
    for (const auto& h : hits) texts.push_back(h.text);
    const std::string ctx = core::join(texts, "\n");
    // Hits of 10,000 characters allow 3,500 at the default share; hits of 1,000 would allow 350
    // and are raised to 800.
    const size_t budget = std::max<size_t>(800, static_cast<size_t>(static_cast<double>(core::cp_length(ctx)) * share));
    const auto names = _mentioned_defined_names(wiki_dir, ctx, query, limit);
    if (names.empty()) return refs;
    std::set<ChunkKey> seen;
    // Starts with the hits, so a chunk the answer already has is not added again; chunks chosen
    // below join it, so two names cannot bring in the same one.
    for (const auto& h : hits) seen.insert({h.file, h.title});
    size_t taken = 0;
    for (const auto& name : names) {
      std::vector<WikiChunk> found;
      try {
        found = search_wiki(wiki_dir, name, 4, "", 4, "", reader);
      } catch (const std::exception&) {
        continue;
      }
      const std::string low_name = core::lower(name);
      const WikiChunk* best = nullptr;
      int64_t best_score = -1;
      for (const auto& c : found) {
        if (seen.count({c.file, c.title})) continue;
        const bool in_title = core::lower(c.title).find(low_name) != std::string::npos;
        // Without the name in its title, a chunk must contain it at least twice. This counts plain
        // substrings, not whole words.
        if (!in_title && count_substr(low_name, core::lower(c.text)) < 2) continue;
        int64_t score = in_title ? 3 : 0;
        if (c.file.rfind("summaries/", 0) == 0) score += 3;
        if (table_row_re().test(c.text)) score += 2;
        if (c.text.find("```") != std::string::npos) score += 2;
        // One point per full 500 characters, at most 3.
        score += std::min<int64_t>(static_cast<int64_t>(core::cp_length(c.text) / 500), 3);
        // The strict comparison keeps the earlier search result when scores are equal.
        if (score > best_score) {
          best_score = score;
          best = &c;
        }
      }
      // The highest score is 3 + 3 + 2 + 2 + 3 = 13. A summary chunk with the name in its title, a
      // table and a code fence reaches 10 at any length; without the title match it also needs
      // 1,500 characters.
      if (!best || best_score < 10) continue;
      std::string segment = core::cp_prefix(best->text, 1800);
      const size_t seg_len = core::cp_length(segment);
      // The first segment over the budget ends the lookup, even if a shorter one for a later name
      // would fit. Names come heaviest first, so the ones given up weigh no more.
      if (taken + seg_len > budget) break;
      // Copied because best points into found, which is gone after this round.
      WikiChunk ref = *best;
      ref.text = std::move(segment);
      ref.ref = name;
      ref.ref_score = best_score;
      seen.insert({ref.file, ref.title});
      taken += seg_len;
      refs.push_back(std::move(ref));
      if (refs.size() >= max_refs) break;
    }
  } catch (const std::exception&) {
    // What was found so far still helps; the hits themselves are untouched.
  }
  return refs;
}

std::vector<WikiChunk> _raw_backfill(const fs::path& wiki_dir, const std::vector<WikiChunk>& hits,
                                     const wiki::Reader* reader, size_t max_files, size_t per_file) {
  if (hits.empty()) return hits;
  std::vector<std::string> files;
  for (const auto& h : hits) {
    // Keeps each file once, in the order of its first hit; that order decides which files get
    // their raw chunks first.
    if (!h.file.empty() && std::find(files.begin(), files.end(), h.file) == files.end()) files.push_back(h.file);
  }
  if (files.empty()) return hits;
  std::shared_ptr<const SearchIndex> index;
  std::shared_ptr<const http::ReadDecision> decision;
  try {
    index = cached_index(wiki_dir);
    decision = wiki::decision_of(reader, wiki_dir);
  } catch (const std::exception&) {
    return hits;
  }
  std::set<ChunkKey> present;
  for (const auto& h : hits) present.insert({h.file, h.title});
  std::vector<WikiChunk> out = hits;
  size_t contributing = 0;
  for (const auto& file : files) {
    // Only files that added a chunk are counted, so one without usable raw chunks does not use up
    // a place.
    if (contributing >= max_files) break;
    // The hits' files are checked against the reader's rights again before any of their chunks are
    // taken from the index, which is fetched for the wiki folder alone.
    if (!decision->reads_all() && !decision->can_read(file)) continue;
    size_t added = 0;
    for (const uint32_t id : index->order()) {
      if (added >= per_file) break;
      const auto ref = index->at(id);
      if (!ref.segment->raw(ref.chunk) || ref.segment->file(ref.chunk) != file) continue;
      if (present.count({file, std::string(ref.segment->title(ref.chunk))})) continue;
      const std::string text = ref.segment->text(ref.chunk);
      const std::string t = core::trim(text);
      // Chunks that are blank or hold only front matter are passed over without counting towards
      // per_file.
      if (t.empty() || raw_front_matter_re().full_match(t)) continue;
      WikiChunk copy = ref.segment->chunk(ref.chunk);
      // Score and pin are set on the copy, so the index shared with other requests keeps its own
      // values.
      copy.score = 0.0;
      copy.pinned = true;
      out.push_back(std::move(copy));
      ++added;
    }
    if (added > 0) ++contributing;
  }
  return out;
}

}  // namespace kb::chat
