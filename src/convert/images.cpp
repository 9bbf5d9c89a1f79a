#include "convert/images.h"

#include <algorithm>
#include <random>
#include <set>
#include <system_error>

#include "convert/pdf.h"
#include "convert/pdf_convert.h"
#include "convert/zip.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "wiki/figures.h"

namespace kb::convert {

namespace {

constexpr const char* EXTRACT_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};

bool has_extract_extension(const std::string& name) {
  const std::string ext = core::ascii_lower(fs::path(name).extension().string());
  return std::find(std::begin(EXTRACT_EXTENSIONS), std::end(EXTRACT_EXTENSIONS), ext) != std::end(EXTRACT_EXTENSIONS);
}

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
    if (is_side_name(name) || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    const fs::path p = out_dir / name;
    if (!core::is_file(p)) continue;
    try {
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
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) fs::remove(it->path(), type_ec);
  }
  if (!sections_written) fs::remove(out_dir / wiki::SECTIONS_FILE, ec);

  const fs::path desc_path = out_dir / wiki::DESC_FILE;
  const auto raw = core::read_file_if_exists(desc_path);
  if (!raw) return;
  auto doc = core::try_parse_json(*raw);
  if (!doc || !doc->is_object() || !doc->contains("images") || !(*doc)["images"].is_object()) {
    fs::remove(desc_path, ec);
    return;
  }
  json kept = json::object();
  bool changed = false;
  for (const auto& [name, text] : (*doc)["images"].items()) {
    bool stays = false;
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
          if (seen.count(digest)) continue;
          const std::string name_stem = stem + "_p" + std::to_string(page + 1) + "_" + digest;
          const auto written = doc.export_image(page, image.index, scratch / name_stem);
          if (!written || !core::is_file(*written)) continue;
          const std::string file_name = written->filename().string();
          fs::rename(*written, out_dir / file_name);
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
  if (!saved.empty()) core::atomic_write(out_dir / wiki::SECTIONS_FILE, core::dump_pretty(section_map) + "\n");
  return saved;
}

std::vector<std::string> _extract_images_zip(const fs::path& src, const fs::path& out_dir) {
  ZipReader zip(src);
  const std::string stem = src.stem().string();
  std::vector<std::string> saved;
  for (const std::string& entry : zip.names()) {
    const bool media = entry.find("/media/") != std::string::npos || entry.rfind("Pictures/", 0) == 0;
    if (!media || !has_extract_extension(entry)) continue;
    const std::string base = core::last_component_or_empty(entry);
    if (base.empty()) continue;
    try {
      const auto bytes = zip.read(entry);
      if (!bytes || bytes->size() < _MIN_IMAGE_BYTES) continue;
      const std::string file_name = stem + "_" + base;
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
    settle_image_set(out_dir, {}, before, false);
    throw;
  }
  settle_image_set(out_dir, saved, before, is_pdf && !saved.empty());
  return saved;
}

}  // namespace kb::convert
