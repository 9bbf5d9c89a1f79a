/*
 * Builds the text of answers as plain strings, with no state shared between calls.
 * format_error_page finishes its body first, because the headers it hands to format_head include
 * the body's size. format_head takes the reason, server name and clock from the small functions
 * above it. content_disposition produces a header value that a caller puts into the list given to
 * format_head.
 */
#include "http/response.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <ctime>

#include "core/text.h"
#include "settings/version.h"

namespace kb::http {

std::string reason_phrase(int status) {
  namespace bh = boost::beast::http;
  const auto text = bh::obsolete_reason(static_cast<bh::status>(status));
  // Beast answers "<unknown-status>" for a code it does not know, so that marker is replaced
  // before it can reach a status line or an error page.
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return std::string(text);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm; plain gmtime would share one static buffer between connection
  // threads.
  gmtime_r(&now, &tm);
  // Names written out, so a locale set by any unit never changes the header.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // tm_year counts from 1900 (126 gives 2026) and tm_mon from 0, so it indexes kMonths directly,
  // while tm_mday already starts at 1.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string server_header() { return std::string(settings::APP_NAME) + "/" + settings::VERSION; }

std::string format_head(int status, const Headers& headers) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  head += "Server: " + server_header() + "\r\n";
  head += "Date: " + http_date() + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

namespace {
// Escapes in a single pass, so the "&" of an entity just written is not escaped again: "<a&b>"
// becomes "&lt;a&amp;b&gt;".
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string format_error_page(int status, std::string_view message, bool with_body) {
  const std::string reason = reason_phrase(status);
  const std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error " +
                           std::to_string(status) + "</title></head>\n<body>\n<h1>" + std::to_string(status) + " " +
                           html_escape(reason) + "</h1>\n<p>" + html_escape(message) + "</p>\n</body>\n</html>\n";
  // The length is in bytes and is taken from the body even when with_body is false, so a HEAD
  // answer states the size GET would have.
  const Headers headers = {{"Connection", "close"},
                           {"Content-Type", "text/html;charset=utf-8"},
                           {"Content-Length", std::to_string(body.size())}};
  return format_head(status, headers) + (with_body ? body : std::string());
}

std::string ascii_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the test below.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
      // "報a" is E5 A0 B1 61: the loop passes A0 and B1, one "_" is written, and the next round
      // starts at "a", giving "_a".
      out += '_';
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string content_disposition(std::string_view disposition, std::string_view ascii_name, std::string_view display_name) {
  const std::string encoded = core::percent_encode(display_name);
  // A given ASCII name is filtered too, so a quote in it cannot end the quoted parameter early.
  const std::string fallback = ascii_file_name(ascii_name.empty() ? display_name : ascii_name);
  return std::string(disposition) + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace kb::http
