// Text fetched from a web address, for enriching an entry: a web page decoded in the
// right character set and stripped of markup, or a PDF converted like an upload. Every
// expected failure is a FetchError with a Chinese and an English text written for the
// user, never the network library's own message.
//
// The fetch speaks http and https only, on every redirect hop (at most 10); it sends no
// cookie and no Authorization header (credentials in the address are dropped); the body
// is read up to a byte cap and decompressed here (gzip, zlib, raw deflate, Brotli) in
// pieces, never past that cap; the whole fetch ends after 120 seconds.
//
// Thread-safety: stateless; each PDF is converted in its own temporary folder, so any
// number of fetches may run at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace kb::convert {

// A failed fetch. Its plain message (what()) is the Chinese text.
class FetchError : public core::BiError {
 public:
  FetchError(std::string zh, std::string en) : core::BiError(std::move(zh), std::move(en)) {}
  const char* what() const noexcept override { return zh().c_str(); }
};

inline constexpr double URL_FETCH_TIMEOUT = 20.0;
inline constexpr size_t URL_FETCH_MAX_BYTES = 5000000;
// The whole fetch, every redirect hop and the body included.
inline constexpr double URL_FETCH_DEADLINE = 120.0;
// Replaces that limit for the rest of the process (tests); 0 or less restores it.
void set_url_fetch_deadline(double seconds);
inline constexpr int URL_MAX_REDIRECTS = 10;
inline constexpr size_t _MIN_TEXT = 200;

// (title, text) of the address. Throws FetchError for every failure the user can act on;
// an answer that breaks off mid-way propagates as core::HttpError.
std::pair<std::string, std::string> fetch_url_text(const std::string& url, double timeout = URL_FETCH_TIMEOUT,
                                                   size_t max_bytes = URL_FETCH_MAX_BYTES);

// The body decoded by its Content-Encoding (or gzip magic bytes), at most max_bytes of
// output; a body that does not decode at all is returned as received, one cut short keeps
// what was decoded.
std::string _decompress(const std::string& body, std::string_view content_encoding,
                        size_t max_bytes = URL_FETCH_MAX_BYTES);

// The charset named in a Content-Type ("charset=" then letters, digits, '_' and '-').
std::string _charset_of(std::string_view content_type);

// The page as UTF-8: byte-order mark, else the first of (header charset, <meta> charset
// within the first 4,096 bytes, UTF-8) that decodes strictly, else the first known one with
// replacement characters.
std::string _decode_html(std::string_view raw, const std::string& header_charset);

// The text of the staging markdown of a fetched PDF (header included). Throws FetchError
// when it yields no text.
std::string _pdf_url_text(const std::string& body, const std::string& url);

// Plain text of an HTML page (UTF-8): scripts, styles and noscript give one blank, block
// ends and <br> give line breaks, other markup goes, entities are resolved, blank runs
// collapse, runs of three or more line breaks become two.
std::string html_to_text(std::string_view html);

// The content of the page's first <title>, trimmed; empty when there is none.
std::string html_title(std::string_view html);

}  // namespace kb::convert
