// Flat binary records of derived data (the saved search index, overview and catalogue):
// values appended in the machine's own layout, read back with every read checked against
// the end, so a damaged file can fail a load but never read past its buffer.
//
// Thread-safety: a writer or reader belongs to one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kb::core {

class ByteWriter {
 public:
  template <typename T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_string(std::string_view s) {
    put<uint64_t>(s.size());
    out_.append(s);
  }
  // Elements start at a multiple of 8 from the start, so a reader of a buffer so aligned
  // (a mapped file) may view them in place.
  template <typename T>
  void put_array(const T* data, size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
    put<uint64_t>(n);
    out_.append((8 - out_.size() % 8) % 8, '\0');
    out_.append(reinterpret_cast<const char*>(data), n * sizeof(T));
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Raised for a record that ends early or does not hold together.
class BadRecord : public std::runtime_error {
 public:
  BadRecord() : std::runtime_error("damaged saved record") {}
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}
  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::string get_string() {
    const uint64_t n = get<uint64_t>();
    return std::string(take(n), n);
  }
  // Where put_array's elements are, and how many; the buffer must start 8-aligned.
  template <typename T>
  std::pair<const T*, size_t> get_array() {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
    const uint64_t n = get<uint64_t>();
    take((8 - at_ % 8) % 8);
    if (n > (in_.size() - at_) / sizeof(T)) throw BadRecord();
    return {reinterpret_cast<const T*>(take(n * sizeof(T))), n};
  }
  bool done() const { return at_ == in_.size(); }
  // Where the next read starts.
  const char* here() const { return in_.data() + at_; }

 private:
  const char* take(uint64_t n) {
    if (n > in_.size() - at_) throw BadRecord();
    const char* p = in_.data() + at_;
    at_ += n;
    return p;
  }
  std::string_view in_;
  size_t at_ = 0;
};

// Throws BadRecord unless the condition holds.
inline void expect(bool ok) {
  if (!ok) throw BadRecord();
}

}  // namespace kb::core
