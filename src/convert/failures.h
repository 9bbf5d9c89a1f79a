// Failure texts a person can act on. Before a file is converted, `check_readable` refuses
// what no converter can read (an empty file, an encrypted PDF or office package); after a
// converter failed, `readable_failure` gives the failure in both languages (a damaged PDF,
// a damaged package). Both throw core::BiError; texts never carry a server path.
//
// Thread-safety: pure functions over the file.
#pragma once

#include <exception>
#include <filesystem>

namespace kb::convert {

// Throws for an empty PDF or office file and for an encrypted PDF, OOXML or OpenDocument
// file. An empty text file passes (its staging text is empty).
void check_readable(const std::filesystem::path& src);
// An OpenDocument file whose reader gave no text (its readers turn every failure into empty
// text): throws the damaged-file failure when the package does not open or its content.xml
// is missing or no XML, so a damaged file is not taken for an empty one. Returns otherwise
// and for every other kind of file.
void refuse_damaged_package(const std::filesystem::path& src);
// Rethrows a converter's failure as a bilingual error when its cause is known; otherwise
// as it was, without paths.
[[noreturn]] void readable_failure(const std::filesystem::path& src, const std::exception& e);

}  // namespace kb::convert
