// multipart/form-data: the boundary of a Content-Type value and the parsers of upload
// bodies. Pure functions; thread-safe.
//
// A body is split as written or refused whole: the first delimiter "--<boundary>" opens
// the body (after an optional preamble), every later one starts a line ("\r\n--<boundary>")
// and is followed by blanks and CR LF or, for the closing one, by "--". "--<boundary>"
// anywhere else is data. A body that never opens with the boundary, lacks the closing
// delimiter or holds a part without a blank line after its head throws MultipartError
// before anything is handed on. Splitting is linear in the body's size.
//
// A file part's name is the last path component of its quoted (or bare) filename, split
// on "/" and "\\". A file part whose name cannot be read (only a "filename*" parameter, a
// backslash escape or a control character in the quoted value, a quote left open) or
// whose last component is refused (".", "..") keeps an empty name, which every consumer
// must refuse, and says what was sent in `shown`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::http {

// The body does not follow its boundary.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text after the first "boundary=" to the end of the value, trimmed, surrounding
// double quotes removed; nothing when absent or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// One part as the split gives it.
struct MultipartPart {
  std::string head;                     // decoded as UTF-8, bad bytes replaced
  std::string_view data;                // the part's bytes inside the body, the delimiter's CR LF removed
  std::optional<std::string> filename;  // the first filename parameter, when it can be read
  std::optional<std::string> name;      // the first name parameter
  bool file_part = false;               // a filename or filename* parameter is present
  std::string shown;                    // for a file part whose name cannot be read: what was sent, printable
};
// Splits the body; the parts refer to it. Throws MultipartError.
std::vector<MultipartPart> split_multipart(std::string_view body, std::string_view boundary);

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> files;  // (file name, bytes), body order
  std::map<std::string, std::string> fields;               // name -> trimmed text, last wins
};
// The general parser: parts with a non-empty filename are files (an unreadable name gives
// the empty name); every other part with a name is a field (an empty filename makes a
// field). Throws MultipartError.
MultipartForm parse_multipart_full(std::string_view body, std::string_view boundary);

// One file part of an upload: its name (empty when it cannot be read or is refused), what
// the client sent for a name that cannot be used, and its bytes inside the body.
struct UploadPart {
  std::string name;
  std::string shown;
  std::string_view data;
};
// The upload parser's input: only the file parts, in body order. Throws MultipartError.
std::vector<UploadPart> multipart_files(std::string_view body, std::string_view boundary);

}  // namespace kb::http
