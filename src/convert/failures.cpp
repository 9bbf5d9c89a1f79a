/*
 * Sorts conversion failures by cause and words them for the person who uploaded the file. The
 * lower-cased file extension picks the checks, and the content then decides: a signature for
 * OOXML, the manifest for OpenDocument, a trial open for PDF. Causes recognised here leave as
 * core::BiError, which readable_failure passes on untouched, so a text chosen early is not
 * reworded later. The checks before conversion let other damage pass, because the converter meets
 * it again and its exception is classified afterwards.
 */
#include "convert/failures.h"

#include <fstream>
#include <new>
#include <string>

#include "convert/output_limit.h"
#include "convert/pdf.h"
#include "convert/xml.h"
#include "convert/zip.h"
#include "core/errors.h"
#include "core/text.h"

namespace kb::convert {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void encrypted() { throw core::BiError("加密的文件,請先移除密碼", "The document is encrypted; remove the password first"); }

// gcount cuts the result to what was really read, so a file that is shorter or does not open gives
// a shorter or empty string and simply fails the comparison.
std::string head_of(const fs::path& src, size_t n) {
  std::ifstream in(src, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Returned rather than thrown, so callers write the throw themselves; ext keeps its dot, as in
// ".odt".
core::BiError damaged(const std::string& ext) {
  return core::BiError("檔案已損壞,或不是有效的 " + ext + " 檔", "The file is damaged or is not a valid " + ext + " file");
}

// The older .doc, .xls and .ppt are compound files even without a password; listing them here
// would make check_readable call them encrypted.
bool is_ooxml(const std::string& ext) { return ext == ".docx" || ext == ".xlsx" || ext == ".pptx"; }
bool is_odf(const std::string& ext) { return ext == ".odt" || ext == ".ods" || ext == ".odp"; }

}  // namespace

void check_readable(const fs::path& src) {
  const std::string ext = core::ascii_lower(src.extension().string());
  // An empty text file is an empty text; an empty PDF or office file is a broken upload.
  const bool text_kind = ext == ".txt" || ext == ".md" || ext == ".markdown" || ext == ".csv";
  // With an error code a size that cannot be read does not throw; the empty-file test is then
  // skipped.
  std::error_code ec;
  const auto size = fs::file_size(src, ec);
  if (!text_kind && !ec && size == 0)
    throw core::BiError("檔案是空的(0 位元組),請確認後重新上傳", "The file is empty (0 bytes); check it and upload again");
  if (is_ooxml(ext)) {
    // A password-protected OOXML file is not a zip package but a compound file holding the
    // encrypted package.
    if (head_of(src, 8) == std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) encrypted();
  } else if (is_odf(ext)) {
    try {
      ZipReader zip(src);
      const auto manifest = zip.read("META-INF/manifest.xml");
      if (manifest && manifest->find("encryption-data") != std::string::npos) encrypted();
    } catch (const ZipError&) {
      // A damaged package is the reader's to report.
    }
  } else if (ext == ".pdf") {
    // Opened only for the exception it may raise; the document is dropped at once.
    try {
      pdf::Document::open(src);
    } catch (const pdf::PdfError& e) {
      // Encryption is told from other PDF errors by this piece of the message alone, so the
      // wording in the PDF code and here must change together.
      if (std::string(e.what()).find("(encrypted)") != std::string::npos) encrypted();
    }
  }
}

void refuse_damaged_package(const fs::path& src) {
  const std::string ext = core::ascii_lower(src.extension().string());
  if (!is_odf(ext)) return;
  try {
    pugi::xml_document doc;
    xml::parse(doc, ZipReader(src).read_required("content.xml"), "content.xml");
  } catch (const std::exception&) {
    throw damaged(ext);
  }
}

// Call it only from inside a catch block: the bare throw below rethrows the exception being
// handled, and without one the program terminates.
void readable_failure(const fs::path& src, const std::exception& e) {
  if (dynamic_cast<const core::BiError*>(&e)) throw;
  const std::string ext = core::ascii_lower(src.extension().string());
  if (dynamic_cast<const pdf::PdfError*>(&e))
    throw core::BiError("PDF 檔已損壞,無法讀取;請用原始程式重新匯出後再上傳",
                        "The PDF is damaged and cannot be read; export it again from its original program and upload it");
  if (const auto* big = dynamic_cast<const OutputTooLarge*>(&e))
    throw core::BiError("文件太大,無法轉換(" + big->zh_detail() + ")",
                        "The document is too large to convert (" + big->en_detail() + ")");
  // Running out of memory is replaced by the exception memory_ran_out() gives and sent through the
  // same tests.
  if (dynamic_cast<const std::bad_alloc*>(&e)) readable_failure(src, memory_ran_out());
  // Tested before ZipError, so an exception that is both gets the size text and not the damaged
  // one.
  if (dynamic_cast<const TooLarge*>(&e))
    throw core::BiError("文件太大,無法轉換(" + std::string(e.what()) + ")",
                        "The document is too large to convert (" + std::string(e.what()) + ")");
  if (dynamic_cast<const ZipError*>(&e)) throw damaged(ext);
  throw std::runtime_error(core::hide_paths(e.what()));
}

}  // namespace kb::convert
