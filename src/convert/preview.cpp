/*
 * Builds HTML fragments from workbooks, slide decks and OpenDocument files, and picks the builder
 * for a source by its extension. The builders write through an HtmlWriter, which appends escaped
 * text to one string and keeps a stack of the elements still open, so closing calls need no tag
 * name. Elements and attributes are checked against fixed lists before they are written. Calling
 * take() ends a fragment: it closes what is still open and leaves the writer empty. strip_scripts
 * stands apart from the writer and works on markup that already exists.
 */
#include "convert/preview.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "convert/console.h"
#include "convert/images.h"
#include "convert/odf.h"
#include "convert/ooxml.h"
#include "convert/output_limit.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/text.h"

namespace kb::convert {

namespace {

// What open() accepts, together with kClasses below. A builder that needs another element or class
// must have it added here; otherwise open() throws and office_to_html turns the whole preview into
// an empty text.
constexpr std::array<std::string_view, 23> kElements = {
    "h1", "h2", "h3",    "h4",    "h5", "h6", "p",  "strong", "em",  "ul",      "ol", "li",
    "table", "thead", "tbody", "tr", "th", "td", "img", "a",      "br", "section", "div"};
constexpr std::array<std::string_view, 3> kClasses = {"tbl-cap", "pptx-slide", "odf"};

bool allowed_element(std::string_view tag) {
  return std::find(kElements.begin(), kElements.end(), tag) != kElements.end();
}

// For "margin-left:36px" the substring is what is left between the 12-character head and "px",
// here "36". The head ends in ":", so a value passing both tests has at least 14 characters and
// the subtraction cannot wrap.
bool margin_style(std::string_view value) {
  constexpr std::string_view head = "margin-left:";
  if (!value.starts_with(head) || !value.ends_with("px")) return false;
  return core::is_ascii_digits(value.substr(head.size(), value.size() - head.size() - 2));
}

void check_attr(std::string_view tag, const HtmlAttr& a) {
  if (a.name == "class" && std::find(kClasses.begin(), kClasses.end(), a.value) != kClasses.end()) return;
  if (a.name == "style" && tag == "li" && margin_style(a.value)) return;
  throw std::invalid_argument("attribute not allowed in a preview: " + a.name);
}

// A quote other than '"' becomes an apostrophe. esc() replaces both kinds, so the value cannot end
// its own attribute whichever is used.
std::string attr_text(const HtmlAttr& a) {
  const char q = a.quote == '"' ? '"' : '\'';
  return " " + a.name + "=" + q + esc(a.value) + q;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) { return core::starts_with_ci(s, prefix); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast is needed because isalnum is undefined for negative char values. Bytes with the high
// bit set count as word characters, which covers letters outside ASCII in UTF-8.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// One tag ("<...>") without its event attributes: an attribute whose name is "on" and
// word characters, with a value, goes together with the white space before it. Values
// are read by their quotes, so text inside a value is never taken for an attribute.
std::string without_event_attributes(std::string_view tag) {
  std::string out;
  // Starts after the "<" and copies the element name unchanged; the loop below then takes one
  // attribute per turn.
  size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>') ++i;
  out.append(tag.substr(0, i));
  while (i < tag.size()) {
    // The span from ws to i is one attribute with its leading white space, kept or dropped as a
    // whole, so a dropped one leaves no gap behind.
    const size_t ws = i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    const size_t name_start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>') ++i;
    const std::string_view name = tag.substr(name_start, i - name_start);
    // Looks ahead for "=" without moving i. When there is none, the white space just passed stays
    // unread and becomes the leading space of the next attribute.
    size_t j = i;
    while (j < tag.size() && is_space(tag[j])) ++j;
    bool has_value = false;
    if (j < tag.size() && tag[j] == '=') {
      has_value = true;
      ++j;
      while (j < tag.size() && is_space(tag[j])) ++j;
      if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
        const size_t close = tag.find(tag[j], j + 1);
        // With no closing quote the value runs up to, but not over, the last character, so the
        // tag's final ">" is still copied.
        j = close == std::string_view::npos ? tag.size() - 1 : close + 1;
      } else {
        while (j < tag.size() && !is_space(tag[j]) && tag[j] != '>') ++j;
      }
      i = j;
    }
    const bool event = has_value && ws < name_start && name.size() > 2 && starts_with_ci(name, "on") &&
                       std::all_of(name.begin() + 2, name.end(), is_word);
    if (!event) out.append(tag.substr(ws, i - ws));
    // Nothing was read in this turn, so i must be moved by hand; without this step the loop would
    // stay at the ">" forever.
    if (i == name_start && i < tag.size()) {
      out += tag[i];  // ">" or a stray character
      ++i;
    }
  }
  return out;
}

}  // namespace

// Works in a single pass, so the "&" of a reference just written is not escaped again. Text that
// is already escaped does change: "&amp;" becomes "&amp;amp;", so call it once per value.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string strip_scripts(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    // The tag runs to the first ">" outside a quoted value.
    size_t end = lt + 1;
    char quote = 0;
    for (; end < html.size(); ++end) {
      const char c = html[end];
      // Inside a value only the quote that opened it counts, so an apostrophe or a ">" between
      // double quotes does not end the tag.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= html.size()) {
      out.append(html.substr(lt));  // a "<" that opens no tag is left as it is
      break;
    }
    const std::string_view tag = html.substr(lt, end + 1 - lt);
    if (starts_with_ci(tag, "<script") &&
        (tag.size() == 7 || std::string_view(" \t\r\n/>").find(tag[7]) != std::string_view::npos)) {
      // Up to the nearest closing tag; without one, the rest goes.
      const std::string lower = core::ascii_lower(html.substr(end + 1));
      const size_t close = lower.find("</script>");
      if (close == std::string::npos) break;
      // close is counted from just after the opening tag, hence end + 1; the 9 is the length of
      // the closing tag itself.
      i = end + 1 + close + 9;
      continue;
    }
    out += without_event_attributes(tag);
    i = end + 1;
  }
  return out;
}

std::string raster_mime(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Two letters are a weak signature that plain text could also start with, so more than the 14
  // bytes of a BMP file header is asked for as well.
  if (b.size() > 14 && b.starts_with("BM")) return "image/bmp";
  // Bytes 4 to 7 hold the RIFF size and are skipped; other RIFF formats, such as WAV, differ only
  // in the four bytes after it.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// ---- HtmlWriter ----

void HtmlWriter::open(std::string_view tag, const std::vector<HtmlAttr>& attrs) {
  // img and br have no closing tag and would leave a false entry on the stack; links must go
  // through open_link, which checks the target. All checks come before the first write, so a throw
  // leaves the writer as it was.
  if (!allowed_element(tag) || tag == "img" || tag == "br" || tag == "a") {
    throw std::invalid_argument("element not allowed here in a preview: " + std::string(tag));
  }
  for (const HtmlAttr& a : attrs) check_attr(tag, a);
  out_ += "<";
  out_ += tag;
  for (const HtmlAttr& a : attrs) out_ += attr_text(a);
  out_ += ">";
  open_.emplace_back(tag);
}

void HtmlWriter::close() {
  if (open_.empty()) return;
  out_ += "</" + open_.back() + ">";
  open_.pop_back();
}

bool HtmlWriter::is_open(std::string_view tag) const {
  return std::find(open_.begin(), open_.end(), tag) != open_.end();
}

void HtmlWriter::close_through(std::string_view tag) {
  // Without this test the loop would find no match and close every open element.
  if (!is_open(tag)) return;
  while (!open_.empty()) {
    const bool last = open_.back() == tag;
    close();
    if (last) break;
  }
}

void HtmlWriter::element(std::string_view tag, std::string_view text, const std::vector<HtmlAttr>& attrs) {
  open(tag, attrs);
  this->text(text);
  close();
}

void HtmlWriter::text(std::string_view text) {
  if (text.empty()) return;
  out_ += esc(core::to_valid_utf8(text));
  // Blank text is written but does not count as content, so empty() and has_content() can differ.
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) content_ = true;
}

void HtmlWriter::newline() { out_ += "\n"; }

void HtmlWriter::br() { out_ += "<br>"; }

bool HtmlWriter::img(std::string_view bytes, std::string_view alt) {
  const std::string mime = raster_mime(bytes);
  if (mime.empty()) return false;
  // The browser decodes it: a picture declaring more pixels than the cap is not inlined.
  if (const auto size = declared_image_size(bytes); size && !decodable_size(*size)) return false;
  // Base64 has no quotes or markup characters, so only the alt text needs escaping.
  out_ += "<img src='data:" + mime + ";base64," + core::base64_encode(bytes) + "' alt='" + esc(alt) + "'>";
  content_ = true;
  return true;
}

// Pair close() with a true result only; after false, close() would end the element around the link
// instead.
bool HtmlWriter::open_link(std::string_view href) {
  if (!(starts_with_ci(href, "http://") || starts_with_ci(href, "https://") || starts_with_ci(href, "mailto:") ||
        href.starts_with("#"))) {
    return false;
  }
  out_ += "<a href='" + esc(core::to_valid_utf8(href)) + "'>";
  open_.emplace_back("a");
  return true;
}

void HtmlWriter::append(HtmlWriter&& other) {
  // Read first, because take() resets the flag of the other writer.
  const bool had = other.content_;
  out_ += other.take();
  content_ = content_ || had;
}

std::string HtmlWriter::take() {
  while (!open_.empty()) close();
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value; clearing it makes the writer usable again.
  out_.clear();
  content_ = false;
  return out;
}

void html_table(HtmlWriter& w, const TableParts& table) {
  if (table.caption) w.element("p", *table.caption, {{"class", "tbl-cap"}});
  w.open("table");
  w.open("thead");
  w.open("tr");
  for (const std::string& c : table.header) w.element("th", c);
  // Each th has closed itself, so these two calls end the tr and the thead.
  w.close();
  w.close();
  w.open("tbody");
  for (const Row& row : table.body) {
    w.open("tr");
    for (const std::string& c : row) w.element("td", c);
    w.close();
  }
  w.close();
  w.close();
}

// ---- workbook, slide deck, OpenDocument ----

std::string xlsx_html(const std::filesystem::path& src) {
  HtmlWriter w;
  for (Sheet& sheet : read_xlsx_sheets(src)) {
    std::optional<TableParts> table = normalize_rows(std::move(sheet.rows));
    // A sheet without a table loses its heading too. If no sheet has one, the result is empty and
    // handle_preview answers 415.
    if (!table) continue;
    w.element("h3", sheet.name);
    html_table(w, *table);
  }
  return w.take();
}

std::string pptx_html(const std::filesystem::path& src) {
  HtmlWriter deck;
  for (const Slide& slide : read_pptx_slides(src, true)) {
    HtmlWriter body;
    // List items are gathered apart from the body, so a slide's paragraphs form one list after its
    // title, pictures and tables, whatever their order among the shapes.
    HtmlWriter items;
    bool any = false;
    if (!slide.title.empty()) {
      body.element("h4", slide.title);
      any = true;
    }
    for (const SlideShape& shape : slide.shapes) {
      if (shape.kind == SlideShape::Kind::picture) {
        // img() must stand on the left: after "any ||" it would be skipped once something had been
        // written, and later pictures would be lost.
        any = body.img(shape.picture) || any;
      } else if (shape.kind == SlideShape::Kind::table) {
        if (std::optional<TableParts> table = normalize_rows(shape.rows)) {
          html_table(body, *table);
          any = true;
        }
      } else {
        for (const auto& [level, text] : shape.paragraphs) {
          // Level 2 gives "margin-left:36px", the one form of style that check_attr lets through.
          items.element("li", text, {{"style", "margin-left:" + std::to_string(level * 18) + "px"}});
          any = true;
        }
      }
    }
    // Skipped slides leave a gap in the headings, since the number comes from the slide and not
    // from a counter.
    if (!any) continue;
    deck.open("section", {{"class", "pptx-slide"}});
    deck.element("h3", "投影片 " + std::to_string(slide.number));
    deck.append(std::move(body));
    if (!items.empty()) {
      deck.open("ul");
      deck.append(std::move(items));
      deck.close();
    }
    deck.close();
  }
  return deck.take();
}

std::string odf_html(const std::filesystem::path& src) {
  const std::string ext = core::ascii_lower(src.extension().string());
  // The document is converted to markdown first, and the loop below rebuilds HTML from it line by
  // line. At most one table or list is open at a time, and it stays open until a line of another
  // kind or a blank line.
  const std::string md = ext == ".ods" ? convert_ods(src) : convert_odt(src);
  if (core::trim(md).empty()) return "";
  HtmlWriter w;
  w.open("div", {{"class", "odf", '"'}});
  bool first = true;
  bool any = false;
  // Called before each tag that starts a new output line, closing tags included; it puts a newline
  // between pieces but none before the first.
  auto piece = [&] {
    if (!first) w.newline();
    first = false;
    any = true;
  };
  auto close_table = [&] {
    if (!w.is_open("table")) return;
    piece();
    w.close_through("table");
  };
  auto close_list = [&] {
    if (!w.is_open("ul")) return;
    piece();
    w.close_through("ul");
  };
  for (const std::string& raw : core::split_lines(md)) {
    const std::string line = core::trim(raw);
    if (line.empty()) {
      close_table();
      close_list();
    } else if (line.starts_with("|")) {
      std::vector<std::string> cells = core::split(core::trim_chars(line, "|"), "|");
      for (std::string& c : cells) c = core::trim(c);
      // True for a row like "|---|:--|", and also for a row of empty cells, which is therefore not
      // written. The header row above it has already gone out, so its cells are td like the rest.
      const bool separator = std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
        return c.find_first_not_of("-: ") == std::string::npos;
      });
      if (separator) continue;
      close_list();
      if (!w.is_open("table")) {
        piece();
        w.open("table");
      }
      piece();
      w.open("tr");
      for (const std::string& c : cells) w.element("td", c);
      w.close();
    } else if (line.starts_with("- ")) {
      close_table();
      if (!w.is_open("ul")) {
        piece();
        w.open("ul");
      }
      piece();
      w.element("li", line.substr(2));
    } else {
      close_table();
      close_list();
      piece();
      if (line.starts_with("#")) {
        // "### Plan" gives level 3 and the text "Plan". Seven hashes give h6 with all seven
        // removed, and a line of hashes alone gives an empty heading.
        const size_t hashes = line.find_first_not_of('#');
        const size_t level = std::min<size_t>(hashes == std::string::npos ? line.size() : hashes, 6);
        w.element("h" + std::to_string(level), core::trim(line.substr(hashes == std::string::npos ? line.size() : hashes)));
      } else {
        w.element("p", line);
      }
    }
  }
  close_table();
  close_list();
  // Reached with nothing written when the markdown held only separator rows; the bare div is then
  // dropped.
  if (!any) return "";
  return w.take();
}

// No value means the extension is not in the table; an empty string means the builder failed or
// found nothing to show. handle_preview answers 415 to both.
std::optional<std::string> office_to_html(const std::filesystem::path& src) {
  const std::string ext = core::ascii_lower(src.extension().string());
  struct Kind {
    const char* ext;
    const char* tag;
    std::string (*build)(const std::filesystem::path&);
  };
  static const Kind kinds[] = {{".docx", "docx-html", docx_html},
                               {".xlsx", "xlsx-html", xlsx_html},
                               {".pptx", "pptx-html", pptx_html},
                               {".odt", "", odf_html},
                               {".ods", "", odf_html}};
  for (const Kind& k : kinds) {
    if (ext != k.ext) continue;
    try {
      // A preview shows no more of a document than its conversion could produce.
      OutputScope reading;
      return k.build(src);
    } catch (const std::exception& e) {
      // The OpenDocument converters print their own line.
      if (*k.tag) say(std::string("  [") + k.tag + "] 失敗:" + core::console_text(e));
      return std::string();
    }
  }
  return std::nullopt;
}

}  // namespace kb::convert
