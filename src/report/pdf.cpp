/*
 * Lays a report out on A4 pages with Pango and draws them with Cairo into a PDF held in memory.
 * pdf_bytes turns the report into blocks, prepares the surface, font map and context, and lets
 * Layout draw the blocks from top to bottom; render_pdf writes the finished bytes to a file.
 * Layout's methods share a cursor, a pending bottom margin and a page-top flag, which together
 * decide spacing and page breaks. Trouble is counted while drawing, and a count above zero makes
 * pdf_bytes throw at the end. Drawing runs under one process-wide mutex.
 */
#include "report/pdf.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "report/pdf_html.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;

std::mutex g_render_mutex;  // guards every use of the font maps and pango

// A point is 1/72 inch, so 210 mm / 25.4 * 72 = 595.276; the margin of 20 mm gives 56.693 the same
// way.
constexpr double PAGE_W = 595.276, PAGE_H = 841.890;  // A4 in points
constexpr double MARGIN = 56.693;                     // 2 cm
constexpr double LINE_HEIGHT = 1.65;
constexpr double BODY_SIZE = 11, TABLE_SIZE = 8.5;
constexpr double LIST_INDENT = 30;                    // 40 px
constexpr double CELL_PAD_V = 3, CELL_PAD_H = 5, BORDER = 0.75;

struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb hex(unsigned v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

struct TextStyle {
  double size = BODY_SIZE;
  bool bold = false;
  bool italic = false;
  Rgb color;
  double margin_top = 0, margin_bottom = 0;
};

// The CSS class counts only for kinds other than the two headings, and it overrides only what it
// sets: "ainotice" keeps the bottom margin of 4.
TextStyle style_of(const PdfBlock& b) {
  TextStyle s;
  switch (b.kind) {
    case PdfBlock::kH1:
      s.size = 20, s.bold = true, s.margin_top = 13.4, s.margin_bottom = 4;
      break;
    case PdfBlock::kH2:
      s.size = 13, s.bold = true, s.margin_top = 14, s.margin_bottom = 4;
      break;
    default:
      s.margin_top = 4, s.margin_bottom = 4;
      if (b.css_class == "meta") s.size = 9, s.color = hex(0x666666), s.margin_top = 0, s.margin_bottom = 0;
      if (b.css_class == "aitag") s.size = 9, s.color = hex(0xb03030), s.bold = true, s.margin_top = 0, s.margin_bottom = 2;
      if (b.css_class == "ainotice") s.size = 8.5, s.color = hex(0x888888), s.italic = true, s.margin_top = 16;
  }
  return s;
}

// HTML's white-space rule: runs of blanks, tabs and line ends are one blank, none at the
// ends; other spaces (the non-breaking one of an empty cell) stay.
std::string collapse_white_space(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // Comparing single bytes is enough, since UTF-8 never uses ASCII values inside a longer
    // character.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      blank = true;
      continue;
    }
    // A blank is held back until another character follows, which drops it at the end; the test on
    // out drops it at the start.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

// Borrows both contexts without taking a reference, so they must outlive it. It leaves the last
// page open for the caller to show.
class Layout {
 public:
  Layout(cairo_t* cr, PangoContext* ctx, std::string family, bool cjk)
      : cr_(cr), ctx_(ctx), family_(std::move(family)), cjk_(cjk) {}

  int errors() const { return errors_; }

  void draw(const std::vector<PdfBlock>& blocks) {
    y_ = MARGIN;
    for (const auto& b : blocks) {
      switch (b.kind) {
        case PdfBlock::kEmpty:
          break;
        case PdfBlock::kBulletList:
          list(b.items, false);
          break;
        case PdfBlock::kSources: {
          PdfBlock h;
          h.kind = PdfBlock::kH2;
          h.text = b.text;
          text_block(h.text, style_of(h), 0);
          list(b.items, true);
          break;
        }
        case PdfBlock::kTable:
          table(b.table);
          break;
        default:
          text_block(b.text, style_of(b), 0);
      }
    }
  }

 private:
  double bottom() const { return PAGE_H - MARGIN; }
  double content_width() const { return PAGE_W - 2 * MARGIN; }

  // Margins do not cross a page break: the pending one is dropped, and the flag makes open_block
  // ignore the next top margin.
  void new_page() {
    cairo_show_page(cr_);
    y_ = MARGIN;
    pending_margin_ = 0;
    at_page_top_ = true;
  }

  // Collapses the block's top margin with the previous bottom margin.
  void open_block(double margin_top) {
    // The larger margin wins, as in CSS: a second-level heading (14) after a paragraph (4) starts
    // 14 points lower, not 18.
    if (!at_page_top_) y_ += std::max(pending_margin_, margin_top);
    pending_margin_ = 0;
  }
  void close_block(double margin_bottom) {
    pending_margin_ = margin_bottom;
    at_page_top_ = false;
  }

  LayoutPtr make_layout(const std::string& text, const TextStyle& s, double width) {
    LayoutPtr layout(pango_layout_new(ctx_));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family_.c_str());
    pango_font_description_set_absolute_size(desc, s.size * PANGO_SCALE);
    pango_font_description_set_weight(desc, s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), desc);
    pango_font_description_free(desc);
    // Chinese has no blanks between words, so lines may break between characters; English breaks
    // inside a word only when the word is wider than the line.
    pango_layout_set_wrap(layout.get(), cjk_ ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    // With width 0 the text does not wrap, which natural_width and the list markers rely on.
    if (width > 0) pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    // Collapsing comes last, so no line feed reaches Pango, which would start a new paragraph at
    // it.
    const std::string clean = collapse_white_space(renderable_text(text));
    pango_layout_set_text(layout.get(), clean.c_str(), static_cast<int>(clean.size()));
    return layout;
  }

  // Draws one line of a layout in a line box of height lh whose top is at top.
  void draw_line(PangoLayoutLine* line, double x, double top, double lh, const Rgb& color) {
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    const double ascent = -logical.y / static_cast<double>(PANGO_SCALE);
    const double height = logical.height / static_cast<double>(PANGO_SCALE);
    cairo_set_source_rgb(cr_, color.r, color.g, color.b);
    // Cairo places text by its baseline. With lh 18, height 14 and ascent 11, the line is centred
    // by 2 and its baseline sits at top + 13.
    cairo_move_to(cr_, x, top + (lh - height) / 2 + ascent);
    pango_cairo_show_layout_line(cr_, line);
  }

  // The lines of a laid-out text, drawn from the cursor; a line that does not fit the
  // room left starts a new page.
  void draw_lines(PangoLayout* layout, double x, const TextStyle& s, const std::string& marker = "") {
    const double lh = s.size * LINE_HEIGHT;
    if (lh > bottom() - MARGIN) ++errors_;
    const int n = pango_layout_get_line_count(layout);
    for (int i = 0; i < n; ++i) {
      // At the top of a page the line is drawn regardless, since another page would offer no more
      // room.
      if (y_ + lh > bottom() && !at_page_top_) new_page();
      PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
      // Drawn after the page-break test so that the marker lands on the page of its first line. It
      // ends 6 points left of the text, so "9." and "10." align at the dot.
      if (i == 0 && !marker.empty()) {
        LayoutPtr m = make_layout(marker, s, 0);
        int w = 0, h = 0;
        pango_layout_get_size(m.get(), &w, &h);
        draw_line(pango_layout_get_line_readonly(m.get(), 0), x - 6 - w / static_cast<double>(PANGO_SCALE), y_, lh,
                  s.color);
      }
      draw_line(line, x, y_, lh, s.color);
      y_ += lh;
      at_page_top_ = false;
    }
  }

  void text_block(const std::string& text, const TextStyle& s, double indent) {
    open_block(s.margin_top);
    LayoutPtr layout = make_layout(text, s, content_width() - indent);
    draw_lines(layout.get(), MARGIN + indent, s);
    close_block(s.margin_bottom);
  }

  void list(const std::vector<std::string>& items, bool numbered) {
    open_block(BODY_SIZE);  // a list's own 1em margin
    TextStyle s;
    s.margin_top = 2, s.margin_bottom = 2;
    int n = 0;
    for (const auto& item : items) {
      ++n;
      // The first item already has the list's own margin; opening it again would add 2 more
      // points.
      if (n > 1) open_block(s.margin_top);
      LayoutPtr layout = make_layout(item, s, content_width() - LIST_INDENT);
      draw_lines(layout.get(), MARGIN + LIST_INDENT, s, numbered ? std::to_string(n) + "." : "•");
      close_block(s.margin_bottom);
    }
    // Replaces the 2 points left pending by the last item with the margin of the whole list.
    close_block(BODY_SIZE);
  }

  double natural_width(const std::string& text, const TextStyle& s, bool narrowest) {
    // The width 0.01 becomes 10 Pango units, still above zero, so make_layout sets it and the text
    // breaks wherever it may. The widest line left is the narrowest usable width.
    LayoutPtr layout = make_layout(text, s, narrowest ? 0.01 : 0);
    // At the narrowest an English cell is as wide as its longest word.
    if (narrowest && !cjk_) pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return logical.width / static_cast<double>(PANGO_SCALE);
  }

  // The headers fix the number of columns: extra cells of a longer row are not drawn, and missing
  // ones become blank cells.
  void table(const SectionTable& t) {
    const size_t n = t.headers.size();
    if (n == 0) return;
    open_block(6);
    TextStyle head, cell;
    head.size = cell.size = TABLE_SIZE;
    head.bold = true;
    std::vector<std::vector<std::string>> rows;
    rows.push_back(t.headers);
    for (const auto& r : t.rows) rows.push_back(r);
    auto cell_text = [](const std::string& v) {
      const std::string c = core::trim(v);
      return c.empty() ? std::string("\u00A0") : c;
    };
    // Column widths by content: each column's narrowest and natural widths, the room
    // shared out between them.
    std::vector<double> lo(n, 0), hi(n, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < n; ++c) {
        const std::string text = cell_text(c < rows[r].size() ? rows[r][c] : "");
        const TextStyle& s = r == 0 ? head : cell;
        lo[c] = std::max(lo[c], natural_width(text, s, true) + 2 * CELL_PAD_H);
        hi[c] = std::max(hi[c], natural_width(text, s, false) + 2 * CELL_PAD_H);
      }
    }
    const double room = content_width();
    double sum_lo = 0, sum_hi = 0;
    for (size_t c = 0; c < n; ++c) sum_lo += lo[c], sum_hi += hi[c];
    std::vector<double> w(n);
    for (size_t c = 0; c < n; ++c) {
      // The widths add up to room in all three cases. Take room 480: natural widths 100 and 300
      // leave 80, shared in proportion as 20 and 60, giving 120 and 360. Narrowest 90 and 90 with
      // natural 190 and 590 leave 300, shared by the ranges 100 and 500, giving 140 and 340. If
      // even the narrowest widths are too much, they are scaled down together.
      if (sum_hi <= room)
        w[c] = hi[c] + (room - sum_hi) * (sum_hi > 0 ? hi[c] / sum_hi : 1.0 / n);
      else if (sum_lo <= room)
        w[c] = lo[c] + (room - sum_lo) * ((hi[c] - lo[c]) / std::max(1e-9, sum_hi - sum_lo));
      else
        w[c] = room * lo[c] / sum_lo;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      const TextStyle& s = r == 0 ? head : cell;
      std::vector<LayoutPtr> cells;
      // Kept at 1 point or more because make_layout takes zero or less as unlimited, and the text
      // would run across the neighbouring columns.
      for (size_t c = 0; c < n; ++c)
        cells.push_back(make_layout(cell_text(c < rows[r].size() ? rows[r][c] : ""), s,
                                    std::max(1.0, w[c] - 2 * CELL_PAD_H)));
      draw_row(cells, w, s, r == 0);
    }
    close_block(10);
  }

  // Draws a row in one or more slices, one per page; next holds the first undrawn line of each
  // cell.
  void draw_row(const std::vector<LayoutPtr>& cells, const std::vector<double>& w, const TextStyle& s, bool header) {
    const double lh = s.size * LINE_HEIGHT;
    std::vector<int> next(cells.size(), 0), count(cells.size());
    int most = 0;
    for (size_t c = 0; c < cells.size(); ++c) most = std::max(most, count[c] = pango_layout_get_line_count(cells[c].get()));
    const double full = most * lh + 2 * CELL_PAD_V;
    // A row that fits on an empty page moves there whole; a taller one starts in the room left
    // here and is split.
    if (y_ + full > bottom() && full <= bottom() - MARGIN && !at_page_top_) new_page();
    bool left = true;
    while (left) {
      // With 50 points left and table lines of 14.025, (50 - 6) / 14.025 = 3.1, so 3 lines fit.
      int fit = static_cast<int>(std::floor((bottom() - y_ - 2 * CELL_PAD_V) / lh));
      if (fit < 1) {
        // A fresh page that cannot hold one line will not improve, so giving up here keeps the
        // loop from turning pages forever.
        if (at_page_top_) {
          ++errors_;
          return;
        }
        new_page();
        continue;
      }
      int used = 0;
      // The fullest cell sets the height of the slice, so cells with fewer lines left are framed
      // to the same height.
      for (size_t c = 0; c < cells.size(); ++c) used = std::max(used, std::min(fit, count[c] - next[c]));
      const double h = used * lh + 2 * CELL_PAD_V;
      double x = MARGIN;
      left = false;
      for (size_t c = 0; c < cells.size(); ++c) {
        if (header) {
          const Rgb bg = hex(0xeeeeee);
          cairo_set_source_rgb(cr_, bg.r, bg.g, bg.b);
          cairo_rectangle(cr_, x, y_, w[c], h);
          cairo_fill(cr_);
        }
        const int take = std::min(fit, count[c] - next[c]);
        for (int k = 0; k < take; ++k)
          draw_line(pango_layout_get_line_readonly(cells[c].get(), next[c] + k), x + CELL_PAD_H,
                    y_ + CELL_PAD_V + k * lh, lh, s.color);
        next[c] += take;
        if (next[c] < count[c]) left = true;
        const Rgb border = hex(0xb0b0b0);
        cairo_set_source_rgb(cr_, border.r, border.g, border.b);
        cairo_set_line_width(cr_, BORDER);
        cairo_rectangle(cr_, x, y_, w[c], h);
        cairo_stroke(cr_);
        x += w[c];
      }
      y_ += h;
      at_page_top_ = false;
      if (left) new_page();
    }
  }

  cairo_t* cr_;
  PangoContext* ctx_;
  std::string family_;
  bool cjk_;
  double y_ = MARGIN;
  double pending_margin_ = 0;
  bool at_page_top_ = true;
  int errors_ = 0;
};

// Cairo delivers the PDF in pieces. The closure is the string out of pdf_bytes, which must live
// until the surface is finished.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string pdf_bytes(const ReportDoc& report, const FontSearch& search) {
  const auto font = _register_pdf_font(search);
  const bool cjk = !is_english(report.lang());
  const std::vector<PdfBlock> blocks = pdf_blocks(report);

  std::lock_guard<std::mutex> lock(g_render_mutex);
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, PAGE_W, PAGE_H);
  const std::string title = renderable_text(report.title());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_t* cr = cairo_create(surface);
  // A registered font's map is only borrowed; the one created here for lack of a font is released
  // below.
  PangoFontMap* map = font ? font->font_map : pango_cairo_font_map_new();
  PangoContext* ctx = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(ctx, 72);
  const char* family = pdf_font_family(report.lang());
  // Chinese variants share code points but differ in glyph shapes, so the language tag can steer
  // which form is drawn.
  const bool simplified = std::string_view(family) == PDF_FONT_FAMILY_SC;
  pango_context_set_language(ctx, pango_language_from_string(simplified ? "zh-cn" : cjk ? "zh-tw" : "en"));
  int errors = 0;
  {
    Layout layout(cr, ctx, font ? family : "sans-serif", cjk);
    layout.draw(blocks);
    errors = layout.errors();
  }
  // Emits the page Layout left open; a report without blocks still gets one blank page.
  cairo_show_page(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) ++errors;
  g_object_unref(ctx);
  if (!font) g_object_unref(map);
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through append_bytes, so out is complete and the final
  // status known only after it.
  cairo_surface_finish(surface);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) ++errors;
  cairo_surface_destroy(surface);
  if (errors > 0) throw std::runtime_error("PDF 排版失敗(" + std::to_string(errors) + " 個錯誤)");
  return out;
}

fs::path render_pdf(const ReportDoc& report, const fs::path& path, const FontSearch& search) {
  // The whole PDF exists before a folder or file is touched, so a layout failure leaves an
  // existing file as it was.
  const std::string bytes = pdf_bytes(report, search);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  core::atomic_write(path, bytes);
  return path;
}

}  // namespace kb::report
