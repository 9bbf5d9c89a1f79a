/*
 * Wraps OpenSSL for digests, random bytes, Base64 and PBKDF2, and does hexadecimal and URL-safe
 * Base64 by hand. Digests are raw bytes until hex_encode turns them into text, both for strings
 * hashed in one call and for files hashed block by block. Where OpenSSL fills a string, the string
 * is sized first and trimmed afterwards if needed. OpenSSL failures surface as exceptions, while
 * an unreadable file or malformed hexadecimal gives an empty optional.
 */
#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kb::core {
namespace {

const char* const kHex = "0123456789abcdef";

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

std::optional<std::string> sha256_file_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("digest failed");
  // A block the heap reuses: a larger one is mapped and zeroed afresh on every call, which
  // costs more than hashing a small file.
  std::string block(64 << 10, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last block is usually short: read then sets the fail bit, but gcount still tells how
    // many bytes arrived, so they are hashed before the loop ends. An empty file adds no bytes and
    // gives the digest of empty input.
    const auto n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1)
      throw std::runtime_error("digest failed");
  }
  // End of file and a read error both end the loop; bad tells them apart, and a partly read file
  // must not yield a digest.
  if (in.bad()) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string base64_encode(std::string_view data) {
  // Four characters for every started group of three bytes: 4 bytes make (4 + 2) / 3 = 2 groups
  // and 8 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) throw std::runtime_error("invalid base64");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("invalid base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  if (!clean.empty() && clean.back() == '=') --len;
  // "TQ==" decodes to 3 bytes, loses one for each of its two padding signs and leaves the single
  // byte "M".
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so the size is checked before the cast; n of 0 skips the call and
  // gives an empty string.
  if (n > static_cast<size_t>(INT_MAX) ||
      (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1))
    throw std::runtime_error("the cryptographic random source failed");
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index; byte 0xAB gives "ab".
  for (unsigned char c : bytes) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64url_nopad(std::string_view bytes) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut from the top into four 6-bit indexes.
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second completed with four zero bits: 0x4D gives
  // indexes 19 and 16, "TQ". Two leftover bytes fill three.
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
  }
  return out;
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, size_t key_length) {
  if (iterations < 1) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  if (password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX) ||
      key_length > static_cast<size_t>(INT_MAX))
    throw std::invalid_argument("PBKDF2 input too long");
  std::string out(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key_length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared openly; CRYPTO_memcmp then goes through all the bytes, so the place of
  // the first difference does not show in the time taken.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kb::core
