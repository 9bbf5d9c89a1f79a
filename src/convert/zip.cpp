#include "convert/zip.h"

#include <zip.h>

namespace kb::convert {

ZipReader::ZipReader(const std::filesystem::path& path, size_t max_entry_bytes)
    : max_entry_bytes_(max_entry_bytes) {
  int err = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (zip_ == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ZipError("not a readable zip package (" + why + "): " + path.filename().string());
  }
}

ZipReader::~ZipReader() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(zip_, i, 0)) out.emplace_back(name);
  }
  return out;
}

long long ZipReader::locate(const std::string& name) const {
  zip_int64_t i = zip_name_locate(zip_, name.c_str(), 0);
  if (i < 0) i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  return i;
}

bool ZipReader::has(const std::string& name) const { return locate(name) >= 0; }

std::optional<std::string> ZipReader::read(const std::string& name) const {
  zip_int64_t index = locate(name);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > max_entry_bytes_) {
    throw ZipError("zip entry too large: " + name);
  }
  zip_file_t* f = zip_fopen_index(zip_, index, 0);
  if (f == nullptr) throw ZipError("cannot read zip entry " + name + ": " + zip_strerror(zip_));
  std::string out;
  if ((st.valid & ZIP_STAT_SIZE) && st.size > 0) out.reserve(static_cast<size_t>(st.size));
  char buf[65536];
  while (true) {
    zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      throw ZipError("cannot read zip entry " + name + ": " + why);
    }
    if (got == 0) break;
    // The declared size may lie; the inflated bytes are what count.
    if (out.size() + static_cast<size_t>(got) > max_entry_bytes_) {
      zip_fclose(f);
      throw ZipError("zip entry too large: " + name);
    }
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(f);
  return out;
}

std::string ZipReader::read_required(const std::string& name) const {
  auto data = read(name);
  if (!data) throw ZipError("missing zip entry: " + name);
  return std::move(*data);
}

}  // namespace kb::convert
