/*
 * Opens a zip archive read-only through libzip and hands out its entries by name, as a stream or
 * as one string. Lookups by name go through locate, and read and read_required build on open, so
 * both size checks, in open and in the stream it returns, cover them too. The libzip handle lives
 * from constructor to destructor, and the streams borrow from it.
 */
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
  // An exact match wins, so a package holding both A.xml and a.xml gives the one asked for; a
  // negative index means neither lookup matched.
  zip_int64_t i = zip_name_locate(zip_, name.c_str(), 0);
  if (i < 0) i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  return i;
}

bool ZipReader::has(const std::string& name) const { return locate(name) >= 0; }

ZipEntryStream::~ZipEntryStream() { zip_fclose(file_); }

size_t ZipEntryStream::read(char* buf, size_t n) {
  const zip_int64_t got = zip_fread(file_, buf, n);
  if (got < 0) throw ZipError("cannot read zip entry " + name_ + ": " + zip_file_strerror(file_));
  // The declared size may lie; the inflated bytes are what count.
  done_ += static_cast<size_t>(got);
  // A total equal to the cap passes; with a cap of 100, reads of 60 and 41 bytes throw on the
  // second.
  if (done_ > cap_) throw TooLarge("zip entry too large: " + name_);
  return static_cast<size_t>(got);
}

std::unique_ptr<ZipEntryStream> ZipReader::open(const std::string& name) const {
  zip_int64_t index = locate(name);
  if (index < 0) return nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > max_entry_bytes_) {
    throw TooLarge("zip entry too large: " + name);
  }
  zip_file_t* f = zip_fopen_index(zip_, index, 0);
  if (f == nullptr) throw ZipError("cannot read zip entry " + name + ": " + zip_strerror(zip_));
  // The constructor is private and ZipReader is a friend, so make_unique could not call it.
  return std::unique_ptr<ZipEntryStream>(new ZipEntryStream(f, name, max_entry_bytes_, (st.valid & ZIP_STAT_SIZE) ? static_cast<size_t>(st.size) : 0));
}

std::optional<std::string> ZipReader::read(const std::string& name) const {
  std::unique_ptr<ZipEntryStream> in = open(name);
  if (!in) return std::nullopt;
  std::string out;
  // open has refused a declared size above the cap, so this reservation is bounded by it.
  out.reserve(in->declared_size());
  char buf[65536];
  while (size_t got = in->read(buf, sizeof buf)) out.append(buf, got);
  return out;
}

std::string ZipReader::read_required(const std::string& name) const {
  auto data = read(name);
  if (!data) throw ZipError("missing zip entry: " + name);
  return std::move(*data);
}

}  // namespace kb::convert
