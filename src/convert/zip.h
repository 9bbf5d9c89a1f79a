// Reading entries of a zip package (OOXML and OpenDocument files). Every entry is read
// with a cap on its uncompressed size, checked against both the size the archive declares
// and the bytes actually inflated, so a zip bomb fails that one file with ZipError instead
// of exhausting the server's memory.
//
// Thread-safety: a ZipReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace kb::convert {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A part past its reader's cap, or a document past a reader's size limit: the file fails
// with this reason and is handed to no other converter (which would only take longer to
// run out of memory on it).
class TooLarge : public ZipError {
 public:
  using ZipError::ZipError;
};

// The largest entry any reader inflates.
inline constexpr size_t MAX_ZIP_ENTRY_BYTES = 256u * 1024 * 1024;

// One entry being inflated, read in pieces under its reader's cap. Used by one thread; it
// must not outlive its ZipReader.
class ZipEntryStream {
 public:
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // Fills up to n bytes and gives how many (0 at the end). Throws ZipError when the bytes
  // inflated so far pass the cap or the entry cannot be inflated.
  size_t read(char* buf, size_t n);
  // The size the archive declares (0 when it declares none); it may lie.
  size_t declared_size() const { return declared_; }

 private:
  friend class ZipReader;
  ZipEntryStream(zip_file_t* file, std::string name, size_t cap, size_t declared)
      : file_(file), name_(std::move(name)), cap_(cap), declared_(declared) {}
  zip_file_t* file_;
  std::string name_;
  size_t cap_;
  size_t declared_;
  size_t done_ = 0;
};

class ZipReader {
 public:
  // Throws ZipError when the file is missing or not a zip archive.
  explicit ZipReader(const std::filesystem::path& path, size_t max_entry_bytes = MAX_ZIP_ENTRY_BYTES);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<std::string> names() const;
  bool has(const std::string& name) const;
  // The entry's bytes; nothing when absent (names compare exactly, then ignoring ASCII
  // case, as package part names do). Throws ZipError when it is larger than the cap or
  // cannot be inflated.
  std::optional<std::string> read(const std::string& name) const;
  // As read, but a missing entry throws ZipError naming it.
  std::string read_required(const std::string& name) const;
  // The entry as a stream, for parts too large to hold whole; nothing when absent. The
  // declared size is checked here, the inflated bytes while reading.
  std::unique_ptr<ZipEntryStream> open(const std::string& name) const;

 private:
  long long locate(const std::string& name) const;
  zip_t* zip_ = nullptr;
  size_t max_entry_bytes_;
};

}  // namespace kb::convert
