/*
 * Fetches a web address and reduces the answer to a title and plain text. fetch_url_text drives
 * the steps in a fixed order: fetch follows redirects and collects capped bytes, _decompress
 * unpacks them, and then either _pdf_url_text converts a PDF through a temporary folder or
 * _decode_html makes UTF-8 that html_title and html_to_text each parse. Decompression has to come
 * before the PDF check and the decoding, since both look at the plain bytes. The deadline is the
 * one changeable setting that fetches share.
 */
#include "convert/url_text.h"

#include <brotli/decode.h>
#include <curl/curl.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utypes.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "convert/dispatcher.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"

namespace kb::convert {

namespace {

const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
const char* ACCEPT = "text/html,application/xhtml+xml,application/pdf;q=0.9,*/*;q=0.8";
const char* ACCEPT_ENCODING = "gzip, deflate";
constexpr size_t META_SCAN_BYTES = 4096;

// Atomic because set_url_fetch_deadline may write it while other threads are fetching.
std::atomic<double> fetch_deadline{URL_FETCH_DEADLINE};

// ---- errors -------------------------------------------------------------------------

[[noreturn]] void fail_http_only() { throw FetchError("只支援 http / https 網址", "Only http / https URLs are supported"); }

[[noreturn]] void fail_unreachable(const std::string& url) {
  throw FetchError("連不到這個網址:" + url + "。請確認網址正確、而且這台機器連得上外網(離線環境無法從網址加深)。",
                   "Could not reach " + url +
                       ". Check the URL, and that this machine has internet access - enriching from a URL does not "
                       "work offline.");
}

[[noreturn]] void fail_timeout(double timeout) {
  const std::string s = std::to_string(static_cast<long long>(timeout));
  throw FetchError("這個網址在 " + s + " 秒內沒有回應", "This URL did not respond within " + s + " seconds");
}

// The whole fetch ran out of time: the server answered, but too slowly to finish.
[[noreturn]] void fail_deadline(double deadline) {
  const std::string s = std::to_string(static_cast<long long>(deadline));
  throw FetchError("這個網址在 " + s + " 秒內沒有傳完", "This URL did not finish sending within " + s + " seconds");
}

// Serves both a final answer outside 200-299 and a redirect past the limit. Only 401, 403 and 404
// add a reason; a 500 shows just its number.
[[noreturn]] void fail_status(int status) {
  std::string zh = "抓不到這個網址(" + std::to_string(status) + ")";
  std::string en = "Could not fetch this URL (" + std::to_string(status) + ")";
  if (status == 401) {
    zh += ":這一頁要登入才看得到";
    en += ": This page requires a login";
  } else if (status == 403) {
    zh += ":對方網站拒絕存取(常見於擋自動抓取的網站)";
    en += ": The site refused access (common on sites that block automated fetching)";
  } else if (status == 404) {
    zh += ":這個網址不存在";
    en += ": This URL does not exist";
  }
  throw FetchError(zh, en);
}

// ---- addresses ----------------------------------------------------------------------

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The library allocates the part, so it is copied and then released with curl_free. An absent part
// and a failure both give empty text.
std::string url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// The address to request: `ref` resolved against `base` (when given), refused unless its
// scheme is http or https, with any user name and password taken out so no credentials
// are sent. Nothing when it cannot be parsed.
std::optional<std::string> next_address(const std::string& base, const std::string& ref, bool& http_only) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Setting a full address first makes the library resolve the next one against it: a base with
  // path /a/b and a ref of c give /a/c.
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The flag lets schemes the library does not support parse too, so that they reach the check
  // below and set http_only instead of counting as unparsable.
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  const std::string scheme = core::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    http_only = true;
    return std::nullopt;
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string out = url_part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

struct Fetched {
  int status = 0;
  std::string content_type;
  std::string content_encoding;
  std::string body;
};

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Requests the address hop by hop and returns the first 2xx answer with its body still encoded.
// Redirects are followed here, not by the HTTP client, so that next_address checks the scheme and
// drops credentials on every hop.
Fetched fetch(const std::string& url, double timeout, size_t max_bytes) {
  // One end time is fixed for all hops, so a chain of redirects cannot extend it: after 50 of 120
  // seconds the next hop gets a total_timeout of 70.
  const double deadline = core::monotonic_seconds() + fetch_deadline.load();
  bool http_only = false;
  auto address = next_address("", url, http_only);
  if (http_only) fail_http_only();
  if (!address) fail_unreachable(url);
  for (int redirects = 0;; ++redirects) {
    const double left = deadline - core::monotonic_seconds();
    if (left <= 0) fail_deadline(fetch_deadline.load());
    core::HttpRequest req;
    req.url = *address;
    req.headers = {{"User-Agent", USER_AGENT}, {"Accept", ACCEPT}, {"Accept-Encoding", ACCEPT_ENCODING}};
    req.step_timeout = timeout;
    req.total_timeout = left;
    req.follow_redirects = false;
    Fetched out;
    bool redirecting = false;
    core::HttpResponse r;
    try {
      r = core::http_request(
          req,
          [&](const core::HttpHead& head) {
            // A redirect's own body is never read.
            redirecting = is_redirect(head.status) && !head.header("Location").empty();
            return !redirecting;
          },
          [&](std::string_view piece) {
            // The piece that reaches the cap is cut to fit and ends the reading: with a cap of 100
            // and 90 bytes held, a piece of 30 adds 10. The body never exceeds the cap, so the
            // subtraction cannot wrap.
            if (out.body.size() + piece.size() >= max_bytes) {
              out.body.append(piece.substr(0, max_bytes - out.body.size()));
              return false;
            }
            out.body.append(piece);
            return true;
          });
    } catch (const core::HttpError& e) {
      using K = core::HttpError::Kind;
      if (e.kind() == K::kTimeout) {
        // The library's whole-transfer limit was the time left; the step limit is silence.
        if (core::monotonic_seconds() >= deadline - 0.5) fail_deadline(fetch_deadline.load());
        fail_timeout(timeout);
      }
      if (e.kind() == K::kConnect || e.kind() == K::kTls || e.kind() == K::kBadRequest) fail_unreachable(url);
      throw;
    }
    out.status = r.head.status;
    const std::string location = r.head.header("Location");
    if (is_redirect(out.status) && !location.empty()) {
      // Ten redirects are followed; an eleventh ends here and reports its own status, such as 302.
      if (redirects >= URL_MAX_REDIRECTS) fail_status(out.status);
      http_only = false;
      // The Location may be relative, so it is resolved against the address just requested, not
      // the one the caller gave.
      address = next_address(*address, location, http_only);
      if (http_only) fail_http_only();
      if (!address) fail_unreachable(url);
      continue;
    }
    // A redirect status without a Location also lands here, as does a 304.
    if (out.status >= 300 || out.status < 200) fail_status(out.status);
    out.content_type = core::ascii_lower(r.head.header("Content-Type"));
    out.content_encoding = r.head.header("Content-Encoding");
    return out;
  }
}

// ---- decompression ------------------------------------------------------------------

// Inflates with zlib's window setting (gzip, zlib or raw deflate), at most max_bytes of
// output. Nothing when the data does not decode; data cut short keeps what came out.
std::optional<std::string> inflate_capped(const std::string& in, int window_bits, size_t max_bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  bool ok = true;
  // Each pass yields at most 64 KiB, so the output overshoots the cap by less than one buffer
  // before the resize below trims it. This bounds memory for a small body that expands hugely.
  while (out.size() < max_bytes) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Only gzip mode goes on to a further member. inflateReset keeps the input position, so the
    // next member's output is appended to what is already there.
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow.
      if (zs.avail_in > 0 && window_bits > MAX_WBITS && inflateReset(&zs) == Z_OK) continue;
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the input ends before the stream does
    ok = false;
    break;
  }
  inflateEnd(&zs);
  // An error after some output keeps that output, for instance when junk follows a gzip member.
  // Only an error before the first byte counts as not decoding, which is what lets _decompress try
  // another format.
  if (!ok && out.empty()) return std::nullopt;
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::optional<std::string> brotli_capped(const std::string& in, size_t max_bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  std::string out;
  uint8_t buf[64 * 1024];
  bool ok = true;
  while (out.size() < max_bytes) {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    const BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    // All the input was passed at once, so NEEDS_MORE_INPUT means the data was cut short; what
    // came out is kept.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS || rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    ok = false;
    break;
  }
  BrotliDecoderDestroyInstance(st);
  if (!ok && out.empty()) return std::nullopt;
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

// ---- character sets -----------------------------------------------------------------

// The converter name for a label, read the way browsers read labels: the Chinese legacy
// labels name the supersets pages written under them really use.
std::string converter_name(const std::string& label) {
  static const std::map<std::string, std::string> aliases = {
      {"gb2312", "GBK"},         {"gbk", "GBK"},          {"x-gbk", "GBK"},          {"csgb2312", "GBK"},
      {"chinese", "GBK"},        {"iso-ir-58", "GBK"},    {"gb_2312", "GBK"},        {"gb_2312-80", "GBK"},
      {"big5", "Big5-HKSCS"},    {"big5-hkscs", "Big5-HKSCS"}, {"cn-big5", "Big5-HKSCS"}, {"csbig5", "Big5-HKSCS"},
      {"x-x-big5", "Big5-HKSCS"}, {"iso-8859-1", "windows-1252"}, {"latin1", "windows-1252"},
      {"l1", "windows-1252"},    {"us-ascii", "windows-1252"}, {"ascii", "windows-1252"},
      {"utf8", "UTF-8"},         {"unicode-1-1-utf-8", "UTF-8"},
  };
  // The table's keys are lower case, so the label is folded first: GB2312 becomes gb2312 and then
  // GBK. An unlisted label goes on in lower case for ICU to accept or refuse.
  const std::string low = core::ascii_lower(label);
  const auto it = aliases.find(low);
  return it == aliases.end() ? low : it->second;
}

bool is_utf8_name(const std::string& name) { return core::ascii_lower(name) == "utf-8"; }

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Whether the converter exists.
bool known_charset(const std::string& label) {
  const std::string name = converter_name(label);
  if (is_utf8_name(name)) return true;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> c(ucnv_open(name.c_str(), &err));
  return U_SUCCESS(err) && c;
}

// The bytes as UTF-8 under the label; strict fails (nothing) on any undecodable byte,
// otherwise such bytes become U+FFFD. Nothing for an unknown label.
std::optional<std::string> decode_as(std::string_view raw, const std::string& label, bool strict) {
  const std::string name = converter_name(label);
  if (is_utf8_name(name)) {
    if (strict) return core::is_valid_utf8(raw) ? std::optional<std::string>(std::string(raw)) : std::nullopt;
    return core::to_valid_utf8(raw);
  }
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> to_u(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err) || !to_u) return std::nullopt;
  // A converter substitutes by default, so strict mode has to install the stop callback to turn a
  // bad byte into a failure.
  if (strict) {
    ucnv_setToUCallBack(to_u.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  } else {
    ucnv_setToUCallBack(to_u.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  std::u16string wide(raw.size() * 2 + 16, u'\0');
  const int32_t n = ucnv_toUChars(to_u.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                  raw.data(), static_cast<int32_t>(raw.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  wide.resize(static_cast<size_t>(n));
  std::unique_ptr<UConverter, ConverterDeleter> to_utf8(ucnv_open("UTF-8", &err));
  if (U_FAILURE(err) || !to_utf8) return std::nullopt;
  // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair needs 4 for its two
  // units, so three times the length is enough.
  std::string out(wide.size() * 3 + 16, '\0');
  const int32_t m = ucnv_fromUChars(to_utf8.get(), out.data(), static_cast<int32_t>(out.size()),
                                    reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(m));
  // The substitution character of a legacy converter may be its own (0x1A); a strict
  // decode has none, a lenient one reads as the replacement character.
  return out;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Ignores ASCII case by folding hay only, so needle must be given in lower case.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) {
      char a = hay[i + j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      match = a == needle[j];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// The charset of the first <meta ... charset=...> within the window, read on the bytes.
std::string meta_charset(std::string_view raw) {
  const std::string_view head = raw.substr(0, std::min(raw.size(), META_SCAN_BYTES));
  for (size_t at = find_ci(head, "<meta"); at != std::string_view::npos; at = find_ci(head, "<meta", at + 5)) {
    size_t end = head.find('>', at + 5);
    if (end == std::string_view::npos) end = head.size();
    // For a meta tag holding just charset="big5", cs is 1, p moves from 9 past the quote to 10,
    // and q stops at 14, giving big5. The http-equiv form works too, since charset= is looked for
    // anywhere in the tag.
    const std::string_view tag = head.substr(at + 5, end - (at + 5));
    const size_t cs = find_ci(tag, "charset=");
    if (cs == std::string_view::npos) continue;
    size_t p = cs + 8;
    if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) ++p;
    while (p < tag.size() && (tag[p] == ' ' || tag[p] == '\t' || tag[p] == '\n' || tag[p] == '\r' || tag[p] == '\f'))
      ++p;
    size_t q = p;
    while (q < tag.size() && is_label_byte(tag[q])) ++q;
    if (q > p) return std::string(tag.substr(p, q - p));
  }
  return "";
}

// ---- markup -------------------------------------------------------------------------

void init_libxml() {
  static std::once_flag once;
  // The parser's global setup has to be done before several threads parse at once, hence the once
  // flag.
  std::call_once(once, [] { xmlInitParser(); });
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The page parsed as UTF-8 whatever it declares, with no depth limit and no network.
std::unique_ptr<xmlDoc, DocDeleter> parse_html(std::string_view html) {
  init_libxml();
  if (html.empty()) return nullptr;
  // The text is already UTF-8 from _decode_html, while its meta tag may still name another
  // charset; HTML_PARSE_IGNORE_ENC keeps the parser from converting it a second time.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                      HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;
  return std::unique_ptr<xmlDoc, DocDeleter>(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
}

std::string lower_name(const xmlNode* node) {
  return node->name ? core::ascii_lower(reinterpret_cast<const char*>(node->name)) : std::string();
}

bool is_hidden_element(const std::string& name) { return name == "script" || name == "style" || name == "noscript"; }

bool ends_block(const std::string& name) {
  static const char* names[] = {"p",  "div", "h1", "h2",      "h3",      "h4", "h5", "h6",    "li",    "tr",
                                "section", "article", "br", "ul", "ol", "table", "thead", "tbody"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Collapses blank and tab runs to one blank, and every white-space run holding three or
// more line breaks (from its first line break to its last) to two line breaks; trims.
std::string collapse_white_space(const std::string& in) {
  // The first pass shortens blank and tab runs only; line breaks go through unchanged for the
  // second pass to count.
  std::string blanks;
  blanks.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] == ' ' || in[i] == '\t') {
      blanks.push_back(' ');
      while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
    } else {
      blanks.push_back(in[i++]);
    }
  }
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string out;
  out.reserve(blanks.size());
  for (size_t i = 0; i < blanks.size();) {
    if (!is_ws(blanks[i])) {
      out.push_back(blanks[i++]);
      continue;
    }
    size_t j = i;
    while (j < blanks.size() && is_ws(blanks[j])) ++j;
    size_t breaks = 0, first = std::string::npos, last = 0;
    for (size_t k = i; k < j; ++k) {
      if (blanks[k] == '\n') {
        ++breaks;
        if (first == std::string::npos) first = k;
        last = k;
      }
    }
    // Blanks outside the first and last break survive: a run of blank, LF, blank, LF, LF, blank
    // becomes blank, LF, LF, blank. A run with one or two breaks is copied as it is.
    if (breaks >= 3) {
      out.append(blanks, i, first - i);
      out += "\n\n";
      out.append(blanks, last + 1, j - last - 1);
    } else {
      out.append(blanks, i, j - i);
    }
    i = j;
  }
  return core::trim(out);
}

}  // namespace

// A fetch already running keeps the end time it worked out at its start.
void set_url_fetch_deadline(double seconds) { fetch_deadline = seconds > 0 ? seconds : URL_FETCH_DEADLINE; }

std::string _decompress(const std::string& body, std::string_view content_encoding, size_t max_bytes) {
  const std::string enc = core::ascii_lower(core::trim(content_encoding));
  std::optional<std::string> out;
  // The magic bytes 1F 8B count as gzip under any Content-Encoding or none, so a gzip body with a
  // missing or wrong header still unpacks.
  if (enc == "gzip" || enc == "x-gzip" ||
      (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F && static_cast<unsigned char>(body[1]) == 0x8B)) {
    out = inflate_capped(body, 16 + MAX_WBITS, max_bytes);
  } else if (enc == "deflate") {
    out = inflate_capped(body, MAX_WBITS, max_bytes);
    // Some servers send raw deflate under this name instead of the zlib format, so a body that
    // gives nothing as zlib is tried again as raw data.
    if (!out) out = inflate_capped(body, -MAX_WBITS, max_bytes);
  } else if (enc == "br") {
    out = brotli_capped(body, max_bytes);
  }
  return out ? *out : body;
}

std::string _charset_of(std::string_view content_type) {
  const size_t at = find_ci(content_type, "charset=");
  if (at == std::string_view::npos) return "";
  size_t end = at + 8;
  while (end < content_type.size() && is_label_byte(content_type[end])) ++end;
  return std::string(content_type.substr(at + 8, end - at - 8));
}

std::string _decode_html(std::string_view raw, const std::string& header_charset) {
  // The mark outranks the header and the meta tag, and its three bytes are removed so that they do
  // not appear in the text.
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return core::to_valid_utf8(raw.substr(3));
  std::vector<std::string> candidates;
  if (!header_charset.empty()) candidates.push_back(header_charset);
  const std::string meta = meta_charset(raw);
  if (!meta.empty()) candidates.push_back(meta);
  candidates.push_back("utf-8");
  // Strict decoding tests each label against the bytes: when the header says utf-8 but the bytes
  // are not valid UTF-8, the meta charset gets its turn.
  for (const std::string& c : candidates) {
    if (auto text = decode_as(raw, c, true)) return *text;
  }
  // No label fits cleanly, so the first one ICU knows is used with replacement characters. The
  // utf-8 entry is known and its lenient decoding gives a text, so the loop returns there at the
  // latest.
  for (const std::string& c : candidates) {
    if (!known_charset(c)) continue;
    if (auto text = decode_as(raw, c, false)) return *text;
  }
  return core::to_valid_utf8(raw);
}

std::string html_to_text(std::string_view html) {
  const auto doc = parse_html(html);
  if (!doc) return "";
  std::string out;
  out.reserve(html.size() / 2);
  const xmlNode* root = reinterpret_cast<const xmlNode*>(doc.get());
  const xmlNode* node = root->children;
  // Depth-first without recursion: enter a node, go down when it has children to show,
  // else leave it and every ancestor that has no next sibling.
  while (node) {
    bool descend = false;
    if (node->type == XML_ELEMENT_NODE) {
      const std::string name = lower_name(node);
      if (is_hidden_element(name)) {
        // The children are not visited, and the blank keeps the words on either side apart.
        out += ' ';
      } else {
        descend = node->children != nullptr;
      }
    } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out += reinterpret_cast<const char*>(node->content);
    }
    if (descend) {
      node = node->children;
      continue;
    }
    while (node) {
      // Breaks are added on leaving an element, after its text: two paragraphs a and b give a, LF,
      // b, LF, and the last break is trimmed at the end.
      if (node->type == XML_ELEMENT_NODE && ends_block(lower_name(node))) out += '\n';
      if (node->next) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (node == root) node = nullptr;
    }
  }
  return collapse_white_space(out);
}

// Walks the tree in document order like html_to_text, but without skipping scripts or styles, and
// stops at the first title even when it is empty.
std::string html_title(std::string_view html) {
  const auto doc = parse_html(html);
  if (!doc) return "";
  const xmlNode* root = reinterpret_cast<const xmlNode*>(doc.get());
  const xmlNode* node = root->children;
  while (node) {
    if (node->type == XML_ELEMENT_NODE && lower_name(node) == "title") {
      // The library returns a new buffer with all the text inside the element, so it is copied
      // before xmlFree releases it.
      xmlChar* content = xmlNodeGetContent(node);
      std::string text = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
      return core::trim(text);
    }
    if (node->children) {
      node = node->children;
      continue;
    }
    while (node) {
      if (node->next) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (node == root) node = nullptr;
    }
  }
  return "";
}

// Saves the PDF in a fresh folder, runs convert_file on it and reads the result back. A conversion
// that throws, gives no file or gives an empty staging ends as the same FetchError, with the inner
// message dropped; failing to create the folder is a std::runtime_error instead.
std::string _pdf_url_text(const std::string& body, const std::string& url) {
  const auto no_text = [&] {
    return FetchError("這個 PDF 讀不出文字:" + url, "Could not read any text from this PDF: " + url);
  };
  std::string tmpl = (fs::temp_directory_path() / "kb-url-pdf-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so tmpl must be writable, and folder is
  // built from it only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  const fs::path folder(tmpl);
  // Deletes the folder on every way out, exceptions included. The error_code overload keeps a
  // failed deletion from throwing out of the destructor.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{folder};
  const fs::path pdf = folder / "download.pdf";
  core::atomic_write(pdf, body);
  std::optional<fs::path> staged;
  try {
    staged = convert_file(pdf, folder);
  } catch (const std::exception&) {
    throw no_text();
  }
  if (!staged) throw no_text();
  const auto md = core::read_file_if_exists(*staged);
  if (!md) throw no_text();
  const std::string text = core::to_valid_utf8(*md);
  if (is_empty_staging(text)) throw no_text();
  return text;
}

std::pair<std::string, std::string> fetch_url_text(const std::string& url, double timeout, size_t max_bytes) {
  // An address with no scheme, such as host/page, is refused here with the http-only message;
  // next_address could not parse it, and it would be reported as unreachable.
  if (!core::starts_with_ci(url, "http://") && !core::starts_with_ci(url, "https://")) fail_http_only();
  Fetched got = fetch(url, timeout, max_bytes);
  const std::string body = _decompress(got.body, got.content_encoding, max_bytes);
  const std::string& ctype = got.content_type;

  // Either sign is enough, so a PDF sent with a generic type is still found by its first bytes.
  if (ctype.find("pdf") != std::string::npos || body.rfind("%PDF-", 0) == 0) {
    // The title is what follows the last slash of the address given, any query included:
    // docs/report.pdf gives report.pdf. An address ending in a slash serves as its own title.
    const size_t slash = url.rfind('/');
    std::string title = slash == std::string::npos ? url : url.substr(slash + 1);
    if (title.empty()) title = url;
    return {title, _pdf_url_text(body, url)};
  }
  // A missing Content-Type is taken as a page. The xml test lets application/xhtml+xml through,
  // and every text/ type is read as HTML too.
  if (!ctype.empty() && ctype.find("html") == std::string::npos && ctype.find("xml") == std::string::npos &&
      ctype.rfind("text/", 0) != 0) {
    const std::string type = core::trim(ctype.substr(0, ctype.find(';')));
    throw FetchError("這個網址不是網頁或 PDF(" + type + "),沒辦法讀成文字。請改用「上傳檔案」加深。",
                     "This URL is not a web page or PDF (" + type +
                         "), so it cannot be read as text. Use file upload to enrich instead.");
  }
  const std::string page = _decode_html(body, _charset_of(ctype));
  std::string title = html_title(page);
  if (title.empty()) title = url;
  const std::string text = core::trim(html_to_text(page));
  const size_t count = core::cp_length(text);
  // A count of 199 is refused and 200 accepted. The extracted text is measured, not the page,
  // because a large page can hold little but scripts.
  if (count < _MIN_TEXT) {
    const std::string n = std::to_string(count);
    throw FetchError("這個網址只抓到 " + n +
                         " 個字,不夠用來加深。常見原因是那一頁的內容要靠瀏覽器執行 JavaScript 才畫得出來 —— "
                         "請改用瀏覽器把它另存成 PDF 再上傳。",
                     "Only " + n +
                         " characters could be extracted from this URL, which is not enough to enrich with. This "
                         "usually means the page renders its content with JavaScript - save it as a PDF from your "
                         "browser and upload that instead.");
  }
  return {title, text};
}

}  // namespace kb::convert
