// Our DOCX writer: a small document model (paragraphs of runs, tables) written as a Word
// package through libzip, its XML built with pugixml. It carries exactly what reports
// need: the styles "Normal" (Calibri 11 pt), "Title", "Heading 1", "List Bullet" and
// "List Number" with their numbering, the table style "Light Grid Accent 1", and runs
// with bold, italic, size, colour, line breaks and separate Latin and East-Asian fonts.
//
// Every element is written in the order the WordprocessingML schema demands, since strict
// readers refuse a package that lenient ones accept. Texts pass renderable_text, so
// characters XML 1.0 cannot carry never reach the file. A DocxDocument is used by one
// thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kb::report {

struct DocxRun {
  std::string text;     // a line feed in it becomes a line break
  std::string font;     // Latin and East-Asian font; empty: the style's
  bool bold = false;
  bool italic = false;
  double size_pt = 0;   // 0: the style's
  std::string color;    // "RRGGBB"; empty: the style's
};

struct DocxParagraph {
  std::string style;    // style id: "" (Normal), "Title", "Heading1", "ListBullet", "ListNumber"
  std::vector<DocxRun> runs;
};

struct DocxTable {
  std::string style = "LightGrid-Accent1";
  // Each cell holds one paragraph; rows all have the same number of cells.
  std::vector<std::vector<DocxParagraph>> rows;
};

class DocxDocument {
 public:
  void add_paragraph(DocxParagraph p);
  void add_table(DocxTable t);
  // Writes the package to path (its folder must exist). Throws std::runtime_error.
  void save(const std::filesystem::path& path) const;

  // The parts of the package, by name (for tests and save).
  std::string document_xml() const;
  static std::string styles_xml();
  static std::string numbering_xml();

 private:
  struct Block {
    std::optional<DocxParagraph> paragraph;
    std::optional<DocxTable> table;
  };
  std::vector<Block> blocks_;
};

}  // namespace kb::report
