/*
 * Finds the pictures in a source document, writes them to its images folder and then brings the
 * rest of that folder into line with them. extract_images drives it: it digests the images that
 * have descriptions, runs the PDF or package extractor by file extension, and lets
 * settle_image_set delete leftovers and outdated descriptions. Apart from that, a set of header
 * parsers reads the declared width and height through HeaderBytes, which serves memory and files
 * alike; the package extractor uses them to leave out oversized pictures.
 */
#include "convert/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <system_error>

#include "convert/pdf.h"
#include "convert/pdf_convert.h"
#include "convert/zip.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/links.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "wiki/figures.h"

namespace kb::convert {

namespace {

// The bytes of a picture, in memory or read from a file a window at a time: a header reader
// asks for a few bytes at a time at offsets it learns from the header (a TIFF's directory
// may sit at the end of the file).
class HeaderBytes {
 public:
  // Holds a view and no copy, so the bytes must outlive this object.
  explicit HeaderBytes(std::string_view all) : all_(all), size_(all.size()) {}
  // The descriptor is borrowed: the caller closes it, and only after the last read.
  HeaderBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t size() const { return size_; }

  // n bytes at off; nothing when they run past the end or cannot be read.
  std::optional<std::string_view> at(uint64_t off, size_t n) {
    // Offsets come from the file itself and may be huge, so the test subtracts instead of
    // computing off + n, which could wrap. With size 10, off 8 and n 4, 4 > 2 gives nothing.
    if (off > size_ || n > size_ - off) return std::nullopt;
    if (fd_ < 0) return all_.substr(off, n);
    // The file is read again only when the wanted range is not wholly inside the current window,
    // so neighbouring header fields share one pread.
    if (off < window_start_ || off + n > window_start_ + window_.size()) {
      window_.resize(std::max<size_t>(kWindow, n));
      const ssize_t got = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(off));
      if (got < 0) return std::nullopt;
      // The window shrinks to the bytes really read; otherwise the range test above would later
      // accept bytes that never came from the file.
      window_.resize(static_cast<size_t>(got));
      window_start_ = off;
      if (window_.size() < n) return std::nullopt;
    }
    // The view points into window_ and is valid only until a later call moves the window, so
    // compare or copy it before reading on.
    return std::string_view(window_).substr(off - window_start_, n);
  }

  std::optional<uint32_t> u8(uint64_t off) { return uint_at(off, 1, true); }
  std::optional<uint32_t> be16(uint64_t off) { return uint_at(off, 2, true); }
  std::optional<uint32_t> le16(uint64_t off) { return uint_at(off, 2, false); }
  std::optional<uint32_t> le24(uint64_t off) { return uint_at(off, 3, false); }
  std::optional<uint32_t> be32(uint64_t off) { return uint_at(off, 4, true); }
  std::optional<uint32_t> le32(uint64_t off) { return uint_at(off, 4, false); }

 private:
  static constexpr size_t kWindow = 64 * 1024;

  // Builds the number from its most significant byte down: the bytes 12 34 (hex) give 0x1234 as
  // big-endian and 0x3412 as little-endian. At most four bytes fit the result.
  std::optional<uint32_t> uint_at(uint64_t off, size_t n, bool big_endian) {
    const auto b = at(off, n);
    if (!b) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t byte = static_cast<uint8_t>((*b)[big_endian ? i : n - 1 - i]);
      v = (v << 8) | byte;
    }
    return v;
  }

  std::string_view all_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string window_;
  uint64_t window_start_ = 0;
};

std::optional<ImageSize> both(std::optional<uint32_t> w, std::optional<uint32_t> h) {
  if (!w || !h) return std::nullopt;
  return ImageSize{*w, *h};
}

bool starts_with(HeaderBytes& b, std::string_view magic) {
  const auto head = b.at(0, magic.size());
  return head && *head == magic;
}

// Walks the segments from just after the two-byte start marker until a frame header turns up. Each
// pass moves pos forward, so the walk ends at the latest when a read runs past the end.
std::optional<ImageSize> jpeg_size(HeaderBytes& b) {
  uint64_t pos = 2;
  for (;;) {
    const auto ff = b.u8(pos);
    const auto marker = b.u8(pos + 1);
    if (!ff || !marker || *ff != 0xFF) return std::nullopt;
    if (*marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD8)) {  // markers without a length
      pos += 2;
      continue;
    }
    // C4, C8 and CC lie within the range of the frame markers but do not start a frame: they are
    // Huffman tables, a reserved code and arithmetic conditioning.
    const bool frame = *marker >= 0xC0 && *marker <= 0xCF && *marker != 0xC4 && *marker != 0xC8 && *marker != 0xCC;
    // After the marker come the length (2 bytes), the precision (1) and then the height before the
    // width, hence +7 for the width and +5 for the height.
    if (frame) return both(b.be16(pos + 7), b.be16(pos + 5));
    const auto length = b.be16(pos + 2);
    if (!length || *length < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next marker at 20.
    pos += 2 + *length;
  }
}

std::optional<ImageSize> tiff_size(HeaderBytes& b, bool le) {
  auto u16 = [&](uint64_t off) { return le ? b.le16(off) : b.be16(off); };
  auto u32 = [&](uint64_t off) { return le ? b.le32(off) : b.be32(off); };
  const auto ifd = u32(4);
  if (!ifd) return std::nullopt;
  const auto count = u16(*ifd);
  if (!count) return std::nullopt;
  std::optional<uint32_t> w, h;
  for (uint32_t k = 0; k < *count && !(w && h); ++k) {
    // The directory starts with a two-byte count, followed by entries of 12 bytes: tag, type,
    // value count, and the value at offset 8.
    const uint64_t e = *ifd + 2 + 12ull * k;
    const auto tag = u16(e);
    const auto type = u16(e + 2);
    if (!tag || !type) break;
    if (*tag != 256 && *tag != 257) continue;
    // Type 3 is a 16-bit value kept in the first half of the four-byte field. Read as 32 bits in a
    // big-endian file, a width of 100 would come out as 6553600.
    const auto value = *type == 3 ? u16(e + 8) : u32(e + 8);
    (*tag == 256 ? w : h) = value;
  }
  return both(w, h);
}

std::optional<ImageSize> webp_size(HeaderBytes& b) {
  const auto chunk = b.at(12, 4);
  if (!chunk) return std::nullopt;
  if (*chunk == "VP8 ") {
    const auto w = b.le16(26), h = b.le16(28);
    if (!w || !h) return std::nullopt;
    // The low 14 bits hold the size; the two above them are a scaling hint and must be masked off.
    return ImageSize{*w & 0x3fff, *h & 0x3fff};
  }
  if (*chunk == "VP8L") {
    const auto bits = b.le32(21);
    if (!bits) return std::nullopt;
    // Both sides are packed into one number as size minus one, 14 bits each with the width lowest,
    // so a width of 800 is stored as 799.
    return ImageSize{1 + (*bits & 0x3FFF), 1 + ((*bits >> 14) & 0x3FFF)};
  }
  if (*chunk == "VP8X") {
    const auto w = b.le24(24), h = b.le24(27);
    if (!w || !h) return std::nullopt;
    return ImageSize{1ull + *w, 1ull + *h};
  }
  return std::nullopt;
}

// The format is chosen by the leading bytes and never by a file name, so a picture with the wrong
// extension is still measured.
std::optional<ImageSize> header_size(HeaderBytes& b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) {
    const auto chunk = b.at(12, 4);
    if (!chunk || *chunk != "IHDR") return std::nullopt;
    return both(b.be32(16), b.be32(20));
  }
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return both(b.le16(6), b.le16(8));
  if (starts_with(b, "BM")) {
    const auto header = b.le32(14);
    if (!header) return std::nullopt;
    // The 12-byte header is the old BMP form with 16-bit sides; the longer forms use 32 bits.
    if (*header == 12) return both(b.le16(18), b.le16(20));
    const auto w = b.le32(18), h = b.le32(22);
    if (!w || !h) return std::nullopt;
    // Signed: a negative height is a top-down picture.
    auto magnitude = [](uint32_t v) { return static_cast<uint64_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(v)))); };
    // The value is widened to 64 bits before abs, since the smallest 32-bit number has no positive
    // counterpart in 32 bits. A stored height of -600 gives 600.
    return ImageSize{magnitude(*w), magnitude(*h)};
  }
  if (starts_with(b, "RIFF")) {
    const auto form = b.at(8, 4);
    return form && *form == "WEBP" ? webp_size(b) : std::nullopt;
  }
  if (starts_with(b, "\xFF\xD8")) return jpeg_size(b);
  // The length is given explicitly because the signature contains a zero byte, at which a plain
  // literal would be cut.
  if (starts_with(b, std::string_view("II*\0", 4))) return tiff_size(b, true);
  if (starts_with(b, std::string_view("MM\0*", 4))) return tiff_size(b, false);
  return std::nullopt;
}

// Inserts from the right, so positions still to come do not shift: 1234567 becomes 1234,567 and
// then 1,234,567. Three digits or fewer stay as they are.
std::string with_separators(uint64_t v) {
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

std::string size_text(const ImageSize& s) { return std::to_string(s.width) + " × " + std::to_string(s.height); }

// Written in lower case because names are lowered before the comparison. TIFF is not extracted
// from packages, although its size can be read.
constexpr const char* EXTRACT_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};

bool has_extract_extension(const std::string& name) {
  const std::string ext = core::ascii_lower(fs::path(name).extension().string());
  return std::find(std::begin(EXTRACT_EXTENSIONS), std::end(EXTRACT_EXTENSIONS), ext) != std::end(EXTRACT_EXTENSIONS);
}

// The generator is per thread, so no lock is needed.
std::string random_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 12; ++i) out += digits[rng() % 16];
  return out;
}

// A side file or a temporary name: never part of the image set.
bool is_side_name(const std::string& name) { return name.empty() || name[0] == '_' || name[0] == '.'; }

// The SHA-1 of each image that has a cached description, taken before extraction runs,
// so that afterwards only unchanged images keep theirs.
std::map<std::string, std::string> described_digests(const fs::path& out_dir) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : wiki::load_descriptions(out_dir)) {
    // These names come from the cache file and are joined to the folder; one with a separator
    // could lead out of it.
    if (is_side_name(name) || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    const fs::path p = out_dir / name;
    if (!core::is_file(p)) continue;
    try {
      // An image that cannot be read gets no digest, and settle_image_set then drops its
      // description.
      out[name] = core::sha1_hex(core::read_file(p));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Makes the folder hold exactly `saved` as its images: other regular files go, the
// description cache keeps only entries of unchanged images, and a section map that this
// run did not write goes.
void settle_image_set(const fs::path& out_dir, const std::vector<std::string>& saved,
                      const std::map<std::string, std::string>& before, bool sections_written) {
  const std::set<std::string> keep(saved.begin(), saved.end());
  std::error_code ec;
  for (fs::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_side_name(name) || keep.count(name)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so links are ruled out separately; they and subfolders stay.
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) fs::remove(it->path(), type_ec);
  }
  if (!sections_written) fs::remove(out_dir / wiki::SECTIONS_FILE, ec);

  const fs::path desc_path = out_dir / wiki::DESC_FILE;
  const auto raw = core::read_file_if_exists(desc_path);
  if (!raw) return;
  auto doc = core::try_parse_json(*raw);
  if (!doc || !doc->is_object() || !doc->contains("images") || !(*doc)["images"].is_object()) {
    // A cache without a usable "images" object cannot be matched to any picture, so the whole file
    // goes.
    fs::remove(desc_path, ec);
    return;
  }
  json kept = json::object();
  bool changed = false;
  for (const auto& [name, text] : (*doc)["images"].items()) {
    bool stays = false;
    // A description survives only if this run saved the image, a digest was taken before the run,
    // and the file now has the same digest. A new picture under an old name therefore loses the
    // old text.
    if (keep.count(name)) {
      const auto old = before.find(name);
      if (old != before.end()) {
        try {
          stays = core::sha1_hex(core::read_file(out_dir / name)) == old->second;
        } catch (const std::exception&) {
        }
      }
    }
    if (stays)
      kept[name] = text;
    else
      changed = true;
  }
  if (!changed) return;
  try {
    // With no description left the file is removed; otherwise only "images" is replaced and the
    // other keys of the document are kept.
    if (kept.empty()) {
      fs::remove(desc_path, ec);
    } else {
      (*doc)["images"] = kept;
      core::atomic_write(desc_path, core::dump_pretty(*doc) + "\n");
    }
  } catch (const std::exception&) {
    // A stale cache stays; the next extraction tries again.
  }
}

}  // namespace

std::map<int, std::optional<std::string>> _forward_fill_sections(const std::map<int, std::string>& headings,
                                                                int page_count) {
  std::map<int, std::optional<std::string>> out;
  std::optional<std::string> current;
  // With headings on pages 2 and 4 of 5, page 1 has none, pages 2 and 3 take the first and pages 4
  // and 5 the second. A page count of 0 gives an empty map.
  for (int page = 1; page <= page_count; ++page) {
    const auto it = headings.find(page);
    if (it != headings.end()) current = it->second;
    out[page] = current;
  }
  return out;
}

std::vector<std::string> _extract_images_pdf(const fs::path& src, const fs::path& out_dir) {
  pdf::Document doc = pdf::Document::open(src);
  const int pages = doc.page_count();
  std::map<int, std::optional<std::string>> sections;
  try {
    sections = _forward_fill_sections(detect_pdf_headings(doc), pages);
  } catch (const std::exception&) {
    // Headings are an extra: when they cannot be found the images are still saved, each with a
    // null section.
    sections.clear();
  }
  const std::string stem = src.stem().string();
  // The export writes under its own names; a private dot-folder keeps those half-written
  // files out of every listing until each is renamed into place whole.
  const fs::path scratch = out_dir / (".export-" + random_token() + ".tmp");
  fs::create_directories(scratch);
  std::vector<std::string> saved;
  std::set<std::string> seen;
  json section_map = json::object();
  try {
    for (int page = 0; page < pages; ++page) {
      std::vector<pdf::ImageObject> images;
      try {
        images = doc.page_images(page);
      } catch (const std::exception&) {
        continue;
      }
      for (const pdf::ImageObject& image : images) {
        try {
          if (image.stored.size() < _MIN_IMAGE_BYTES) continue;
          const std::string digest = core::sha1_hex(image.stored).substr(0, 12);
          // The same picture on many pages, such as a logo, is saved once, under the first page
          // that yields it.
          if (seen.count(digest)) continue;
          const std::string name_stem = stem + "_p" + std::to_string(page + 1) + "_" + digest;
          const auto written = doc.export_image(page, image.index, scratch / name_stem);
          if (!written || !core::is_file(*written)) continue;
          const std::string file_name = written->filename().string();
          core::move_into_place(*written, out_dir / file_name);
          // Recorded only once the file is in place, so a picture whose export failed gets another
          // chance on a later page.
          seen.insert(digest);
          saved.push_back(file_name);
          const auto sec = sections.find(page + 1);
          section_map[file_name] =
              (sec != sections.end() && sec->second) ? json(*sec->second) : json(nullptr);
        } catch (const std::exception&) {
          // One image that cannot be exported is skipped; the others still come.
        }
      }
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  // extract_images tells settle_image_set that the map was written under this same condition; if
  // the two differ, a fresh map is deleted or an old one stays.
  if (!saved.empty()) core::atomic_write(out_dir / wiki::SECTIONS_FILE, core::dump_pretty(section_map) + "\n");
  return saved;
}

std::optional<ImageSize> declared_image_size(std::string_view bytes) {
  HeaderBytes b(bytes);
  return header_size(b);
}

std::optional<ImageSize> declared_image_file_size(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<ImageSize> size;
  // Only regular files are measured, as the bounds checks rely on st_size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    HeaderBytes b(fd, static_cast<uint64_t>(st.st_size));
    size = header_size(b);
  }
  ::close(fd);
  return size;
}

ImageTooLarge::ImageTooLarge(const ImageSize& size)
    : core::BiValueError("圖片太大(" + size_text(size) + " 像素),超過 " +
                             with_separators(static_cast<uint64_t>(pdf::MAX_RENDER_PIXELS)) + " 像素的上限,不予處理",
                         "Image too large (" + size_text(size) + " pixels); the limit is " +
                             with_separators(static_cast<uint64_t>(pdf::MAX_RENDER_PIXELS)) + " pixels") {}

bool decodable_size(const ImageSize& size) {
  // The product is taken in floating point, where large 64-bit sides cannot wrap round to a small
  // number. A picture exactly at the cap is accepted.
  return size.width > 0 && size.height > 0 &&
         static_cast<double>(size.width) * static_cast<double>(size.height) <= pdf::MAX_RENDER_PIXELS;
}

void check_decodable(const ImageSize& size) {
  if (!decodable_size(size)) throw ImageTooLarge(size);
}

std::vector<std::string> _extract_images_zip(const fs::path& src, const fs::path& out_dir) {
  ZipReader zip(src);
  const std::string stem = src.stem().string();
  std::vector<std::string> saved;
  for (const std::string& entry : zip.names()) {
    // Office packages keep pictures in a media folder below another folder, OpenDocument in
    // Pictures/ at the root, so the first is searched anywhere and the second only as a prefix.
    const bool media = entry.find("/media/") != std::string::npos || entry.rfind("Pictures/", 0) == 0;
    if (!media || !has_extract_extension(entry)) continue;
    const std::string base = core::last_component_or_empty(entry);
    if (base.empty()) continue;
    try {
      const auto bytes = zip.read(entry);
      if (!bytes || bytes->size() < _MIN_IMAGE_BYTES) continue;
      // Only a size that was read and is too large excludes a picture; one whose header is not
      // understood is still saved.
      if (const auto size = declared_image_size(*bytes); size && !decodable_size(*size)) continue;
      const std::string file_name = stem + "_" + base;
      // Folders are dropped from the name, so two entries with the same base name collide and the
      // first one wins.
      if (std::find(saved.begin(), saved.end(), file_name) != saved.end()) continue;
      core::atomic_write(core::join_inside(out_dir, file_name), *bytes);
      saved.push_back(file_name);
    } catch (const ZipError&) {
      // An entry over the size cap or damaged is skipped.
    }
  }
  return saved;
}

std::vector<std::string> extract_images(const fs::path& src, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  const std::string ext = core::ascii_lower(src.extension().string());
  // Must come before extraction, which may overwrite images under the same names and so lose the
  // old bytes to compare with.
  const auto before = described_digests(out_dir);
  std::vector<std::string> saved;
  const bool is_pdf = ext == ".pdf";
  const bool is_package = ext == ".pptx" || ext == ".docx" || ext == ".xlsx" || ext == ".odt" || ext == ".ods";
  try {
    if (is_pdf)
      saved = _extract_images_pdf(src, out_dir);
    else if (is_package)
      saved = _extract_images_zip(src, out_dir);
  } catch (...) {
    // An empty list makes the folder lose its earlier images and their descriptions, so a failed
    // run does not leave pictures of the previous version behind.
    settle_image_set(out_dir, {}, before, false);
    throw;
  }
  // Runs for other kinds of file too: nothing was saved for them, so earlier images are cleared.
  settle_image_set(out_dir, saved, before, is_pdf && !saved.empty());
  return saved;
}

}  // namespace kb::convert
