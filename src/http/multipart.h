// multipart/form-data: the boundary of a Content-Type value and the two parsers of upload
// bodies. The body is read whole before it is parsed. Pure functions; thread-safe.
//
// A file part's name is the last path component of its quoted filename (split on "/" and
// "\\"); a name that component rule refuses (".", "..", control characters) is given as the
// empty text, which every consumer must refuse.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::http {

// The text after the first "boundary=" to the end of the value, trimmed, surrounding
// double quotes removed; nothing when absent or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// One part as the split gives it.
struct MultipartPart {
  std::string head;                     // decoded as UTF-8, bad bytes replaced
  std::string data;                     // the part's bytes, the delimiter's CR LF removed
  std::optional<std::string> filename;  // quoted value of the first filename parameter
  std::optional<std::string> name;      // quoted value of the first name parameter
};
// Splits at every "--" + boundary; skips the preamble, the closing "--" and pieces without
// a blank line; removes one trailing CR LF of each part's data and nothing else.
std::vector<MultipartPart> split_multipart(std::string_view body, std::string_view boundary);

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> files;  // (file name, bytes), body order
  std::map<std::string, std::string> fields;               // name -> trimmed text, last wins
};
// The general parser: parts with a non-empty filename are files; every other part with a
// name is a field (an empty filename makes a field).
MultipartForm parse_multipart_full(std::string_view body, std::string_view boundary);
// The upload parser's input: only the file parts, in body order.
std::vector<std::pair<std::string, std::string>> multipart_files(std::string_view body, std::string_view boundary);

}  // namespace kb::http
