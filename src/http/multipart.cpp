#include "http/multipart.h"

#include "core/paths.h"
#include "core/text.h"

namespace kb::http {

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string value = core::trim(content_type.substr(at + 9));
  value = core::trim_chars(value, "\"");
  if (value.empty()) return std::nullopt;
  return value;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One parameter of the Content-Disposition value.
struct Param {
  std::string name;   // lower-cased
  std::string value;  // unquoted
  bool readable = true;
};

// The parameters of a head's Content-Disposition line ("form-data; name=...; ..."). A
// quoted value holding a backslash escape or a control character, or whose quote is never
// closed, is unreadable: what a client meant by it cannot be told for sure.
std::vector<Param> disposition_params(std::string_view head) {
  std::vector<Param> out;
  std::string_view line;
  for (size_t start = 0; start <= head.size();) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view l = head.substr(start, end - start);
    if (core::starts_with_ci(std::string(l.substr(0, 20)), "content-disposition:")) {
      line = l.substr(20);
      // A quote left open at the end of the line may continue on the next ones (a CR LF
      // inside a quoted name): the rest of the head belongs to it.
      size_t quotes = 0;
      for (char c : line) quotes += c == '"';
      if (quotes % 2 == 1) line = head.substr(start + 20);
      break;
    }
    start = end + 2;
  }
  size_t i = line.find(';');
  while (i != std::string_view::npos && i < line.size()) {
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t name_start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ';') ++i;
    Param p;
    p.name = core::ascii_lower(core::trim(line.substr(name_start, i - name_start)));
    if (i < line.size() && line[i] == '=') {
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i < line.size() && line[i] == '"') {
        ++i;
        const size_t value_start = i;
        while (i < line.size() && line[i] != '"') {
          // A backslash is kept as sent (Windows paths), except before a quote: whether
          // that quote ends the name cannot be told.
          if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            p.readable = false;
            ++i;
          }
          ++i;
        }
        if (i >= line.size()) p.readable = false;
        p.value = std::string(line.substr(value_start, i - value_start));
        if (i < line.size()) ++i;
      } else {
        const size_t value_start = i;
        while (i < line.size() && line[i] != ';') ++i;
        p.value = core::trim(line.substr(value_start, i - value_start));
      }
      for (unsigned char c : p.value)
        if (c < 0x20 || c == 0x7F) p.readable = false;
    }
    if (!p.name.empty()) out.push_back(std::move(p));
    i = line.find(';', i);
  }
  return out;
}

// A name as the rejected list may show it: control characters as blanks, valid UTF-8.
std::string printable(std::string_view text) {
  std::string out = core::to_valid_utf8(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return core::trim(out);
}

void read_names(MultipartPart& part) {
  const Param* filename = nullptr;
  const Param* filename_ext = nullptr;
  const std::vector<Param> params = disposition_params(part.head);
  for (const Param& p : params) {
    if (p.name == "filename" && !filename) filename = &p;
    else if (p.name == "filename*" && !filename_ext) filename_ext = &p;
    else if (p.name == "name" && !part.name) part.name = p.value;
  }
  part.file_part = filename || filename_ext;
  if (filename && filename->readable) {
    part.filename = filename->value;
  } else if (filename) {
    part.shown = printable(filename->value);
  } else if (filename_ext) {
    part.shown = printable(filename_ext->value);
  }
}

// Where the delimiter at `at` (pointing at "--<boundary>") ends: the position after its
// line's CR LF, or after "--" for the closing one (closing set); npos when the bytes there
// are data, not a delimiter.
size_t delimiter_end(std::string_view body, size_t at, size_t delimiter_size, bool& closing) {
  size_t i = at + delimiter_size;
  closing = false;
  if (body.substr(i, 2) == "--") {
    closing = true;
    return i + 2;
  }
  while (i < body.size() && is_blank(body[i])) ++i;
  if (body.substr(i, 2) == "\r\n") return i + 2;
  return std::string_view::npos;
}

}  // namespace

std::vector<MultipartPart> split_multipart(std::string_view body, std::string_view boundary) {
  std::vector<MultipartPart> parts;
  if (boundary.empty()) throw MultipartError("empty boundary");
  const std::string delimiter = "--" + std::string(boundary);
  const std::string line_delimiter = "\r\n" + delimiter;

  // The opening delimiter: at the very start, or at the start of a line of the preamble.
  size_t pos = std::string_view::npos;
  bool closing = false;
  if (body.substr(0, delimiter.size()) == delimiter) pos = delimiter_end(body, 0, delimiter.size(), closing);
  for (size_t from = 0; pos == std::string_view::npos;) {
    const size_t hit = body.find(line_delimiter, from);
    if (hit == std::string_view::npos) throw MultipartError("the body does not open with its boundary");
    pos = delimiter_end(body, hit + 2, delimiter.size(), closing);
    from = hit + 1;
  }
  while (!closing) {
    // The part runs to the next delimiter that starts a line and ends its own.
    size_t next = std::string_view::npos, after = 0;
    for (size_t from = pos;;) {
      const size_t hit = body.find(line_delimiter, from);
      if (hit == std::string_view::npos) throw MultipartError("the body lacks its closing boundary");
      after = delimiter_end(body, hit + 2, delimiter.size(), closing);
      if (after != std::string_view::npos) {
        next = hit;
        break;
      }
      from = hit + 1;
    }
    const std::string_view piece = body.substr(pos, next - pos);
    size_t data_at;
    if (piece.substr(0, 2) == "\r\n") {
      data_at = 2;  // a part without head fields
    } else {
      const size_t blank = piece.find("\r\n\r\n");
      if (blank == std::string_view::npos) throw MultipartError("a part has no blank line after its head");
      data_at = blank + 4;
    }
    MultipartPart part;
    part.head = core::to_valid_utf8(piece.substr(0, data_at >= 4 ? data_at - 4 : 0));
    part.data = piece.substr(data_at);
    read_names(part);
    parts.push_back(std::move(part));
    pos = after;
  }
  return parts;
}

MultipartForm parse_multipart_full(std::string_view body, std::string_view boundary) {
  MultipartForm form;
  for (auto& part : split_multipart(body, boundary)) {
    if (part.filename && !part.filename->empty()) {
      form.files.emplace_back(core::last_component_or_empty(*part.filename), std::string(part.data));
    } else if (part.file_part && !part.filename) {
      form.files.emplace_back("", std::string(part.data));
    } else if (part.name) {
      form.fields[*part.name] = core::trim(core::to_valid_utf8(part.data));
    }
  }
  return form;
}

std::vector<UploadPart> multipart_files(std::string_view body, std::string_view boundary) {
  std::vector<UploadPart> files;
  for (auto& part : split_multipart(body, boundary)) {
    if (part.filename && !part.filename->empty()) {
      UploadPart file{core::last_component_or_empty(*part.filename), "", part.data};
      if (file.name.empty()) file.shown = printable(*part.filename);
      files.push_back(std::move(file));
    } else if (part.file_part && !part.filename) {
      files.push_back(UploadPart{"", part.shown, part.data});
    }
  }
  return files;
}

}  // namespace kb::http
