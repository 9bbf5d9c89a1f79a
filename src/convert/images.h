// Embedded images of a source document, saved into its images folder
// `sources/images/<source stem>/` right after the source is converted: the image objects
// of a PDF (with the chapter each page belongs to, in `_sections.json`) and the pictures
// of an office package. The pictures are never interpreted here; describing them is the
// vision unit's job.
//
// Every file is written atomically (a temporary name in the folder, then a rename), so a
// view listing the folder never sees half an image. Extracting a source again replaces
// its set: images no longer yielded are removed, and a cached description is kept only
// for an image whose bytes did not change.
//
// Before any picture is decoded (recognised, extracted, described, shown in a preview) its
// header is read for the size it declares: a few hundred bytes may claim an image of
// gigabytes, and such a picture is refused before anything is allocated for it, with the
// one cap that also bounds page renders (pdf::MAX_RENDER_PIXELS).
//
// Thread-safety: stateless; one extraction per folder at a time (the convert loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace kb::convert {

namespace fs = std::filesystem;

struct ImageSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The width and height a picture's header declares (PNG, JPEG, GIF, BMP, TIFF, WebP), read
// without decoding it; nothing for other bytes or a header cut short.
std::optional<ImageSize> declared_image_size(std::string_view bytes);
// The same for a file, reading only the parts of the header it needs.
std::optional<ImageSize> declared_image_file_size(const fs::path& file);

// A picture whose declared size is beyond the pixel cap (or has a side of 0).
class ImageTooLarge : public core::BiValueError {
 public:
  explicit ImageTooLarge(const ImageSize& size);
};

// Whether a picture of this size may be decoded.
bool decodable_size(const ImageSize& size);
// Throws ImageTooLarge unless decodable_size.
void check_decodable(const ImageSize& size);

// Smallest image (stored bytes) that extraction keeps.
inline constexpr size_t _MIN_IMAGE_BYTES = 2048;

// Creates out_dir and saves the images of src into it; returns the saved file names in
// the order they were found. Throws for a package that is not a zip archive or a PDF that
// cannot be opened (the images set is then emptied of what it held before).
std::vector<std::string> extract_images(const fs::path& src, const fs::path& out_dir);

// The PDF extractor: one file per distinct image (by digest of its stored bytes), named
// "<stem>_p<page>_<12 hex digits of SHA-1>.<ext>", and `_sections.json` when anything
// was saved.
std::vector<std::string> _extract_images_pdf(const fs::path& src, const fs::path& out_dir);

// The package extractor: media entries (and OpenDocument's `Pictures/`) with a raster
// extension, saved as "<stem>_<entry base name>"; a picture declaring more pixels than the
// cap is left out.
std::vector<std::string> _extract_images_zip(const fs::path& src, const fs::path& out_dir);

// Page number (1 .. page_count) to the heading in force on that page: the last heading on
// or before it, nothing before the first heading.
std::map<int, std::optional<std::string>> _forward_fill_sections(const std::map<int, std::string>& headings,
                                                                int page_count);

}  // namespace kb::convert
