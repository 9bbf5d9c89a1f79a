// HTML previews of source documents: the fragments GET /api/preview answers for Word
// documents, workbooks, slide decks and OpenDocument files.
//
// Every preview is written through HtmlWriter, the one emitter: it writes only the
// elements and attributes a preview needs, escapes every text and attribute value, links
// only to http, https, mailto and in-page targets, and inlines a picture only when its
// bytes are PNG, JPEG, GIF, BMP or WebP by their magic bytes. Nothing a document holds can
// reach the fragment as markup.
//
// Thread-safety: pure functions of the file; an HtmlWriter belongs to one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/tables.h"

namespace kb::convert {

// "&", "<", ">", '"' and "'" as character references.
std::string esc(std::string_view text);

// Removes script elements and "on..." event attributes from markup; text between tags is
// never touched (its characters are escaped, so it holds no markup).
std::string strip_scripts(std::string_view html);

// The media type of a raster picture by its magic bytes (image/png, image/jpeg,
// image/gif, image/bmp, image/webp); empty for anything else.
std::string raster_mime(std::string_view bytes);

struct HtmlAttr {
  std::string name;
  std::string value;
  char quote = '\'';
};

class HtmlWriter {
 public:
  // Opens an element. Throws std::invalid_argument for an element or attribute outside
  // the preview's set (class only tbl-cap, pptx-slide or odf; style only a left margin in
  // pixels on a list item).
  void open(std::string_view tag, const std::vector<HtmlAttr>& attrs = {});
  // Closes the innermost open element.
  void close();
  // Closes open elements down to (and including) the innermost `tag`; nothing when none
  // is open.
  void close_through(std::string_view tag);
  bool is_open(std::string_view tag) const;
  // An element holding only the escaped text.
  void element(std::string_view tag, std::string_view text, const std::vector<HtmlAttr>& attrs = {});
  void text(std::string_view text);
  // A line break between elements.
  void newline();
  void br();
  // An img element of the picture as a data URI; false (nothing written) when the bytes
  // are not a raster picture.
  bool img(std::string_view bytes, std::string_view alt = "");
  // Opens a link when the target's scheme is allowed (http, https, mailto, or a "#"
  // fragment); false (nothing opened) otherwise, and the caller writes the text alone.
  bool open_link(std::string_view href);
  // Appends a fragment written by another writer (its open elements closed first).
  void append(HtmlWriter&& other);
  // Whether any text or picture was written.
  bool has_content() const { return content_; }
  bool empty() const { return out_.empty(); }
  // The fragment, every open element closed.
  std::string take();

 private:
  std::string out_;
  std::vector<std::string> open_;
  bool content_ = false;
};

// A table of normalised rows: the caption as a tbl-cap paragraph, the header row in thead
// (th cells), the body rows in tbody.
void html_table(HtmlWriter& w, const TableParts& table);

std::string docx_html(const std::filesystem::path& src);
std::string xlsx_html(const std::filesystem::path& src);
std::string pptx_html(const std::filesystem::path& src);
std::string odf_html(const std::filesystem::path& src);

// The preview of a source file by its lower-case extension (.docx, .xlsx, .pptx, .odt,
// .ods); nothing for any other. A failure prints its tagged line and gives the empty text.
std::optional<std::string> office_to_html(const std::filesystem::path& src);

}  // namespace kb::convert
