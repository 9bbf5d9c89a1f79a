// The answer writer of the HTTP layer: status line, the server's own Server and Date
// headers, then the caller's headers in the order given, then the body. Answers are
// HTTP/1.0 and end when the connection closes; nothing here adds Content-Length unless the
// caller lists it. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::http {

// Header name-value pairs in the order they are written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The standard reason phrase of a status code ("Not Found"); "Unknown" for codes without one.
std::string reason_phrase(int status);
// An RFC 7231 date in GMT: "Wed, 16 Dec 2026 08:18:39 GMT".
std::string http_date();
// The value of the Server header.
std::string server_header();

// "HTTP/1.0 <code> <reason>", Server, Date, the given headers, then the blank line.
std::string format_head(int status, const Headers& headers);

// The layer's own small HTML error page (501 for other methods, 400 for a bad head): it
// carries Content-Length and Connection: close and no CORS header. An answer to HEAD
// carries the head alone, as HEAD answers never have content.
std::string format_error_page(int status, std::string_view message, bool with_body = true);

// A Content-Disposition value that names the file a browser saves: the disposition
// ("inline", "attachment"), then `filename` with the ASCII name quoted and `filename*` with
// the display name percent-encoded as UTF-8 (RFC 6266, RFC 8187). An empty ASCII name is
// made from the display name.
std::string content_disposition(std::string_view disposition, std::string_view ascii_name, std::string_view display_name);

// A name safe inside the quoted `filename` parameter: printable ASCII kept, every other
// character (a UTF-8 sequence counts once), the quote and the backslash as "_".
std::string ascii_file_name(std::string_view name);

}  // namespace kb::http
