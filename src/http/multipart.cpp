#include "http/multipart.h"

#include <functional>

#include "core/paths.h"
#include "core/regex.h"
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

// The quoted value of the first `<param>="..."` parameter of a part's head.
std::optional<std::string> quoted_param(const std::string& head, const core::Regex& re) {
  const auto m = re.search(head);
  if (!m) return std::nullopt;
  return m->str(1);
}

const core::Regex& filename_re() {
  static const core::Regex re(R"re((?:^|[;\s])filename="([^"]*)")re", core::Regex::kIgnoreCase);
  return re;
}
const core::Regex& name_re() {
  static const core::Regex re(R"re((?:^|[;\s])name="([^"]*)")re", core::Regex::kIgnoreCase);
  return re;
}

}  // namespace

std::vector<MultipartPart> split_multipart(std::string_view body, std::string_view boundary) {
  std::vector<MultipartPart> parts;
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + std::string(boundary);
  const std::boyer_moore_horspool_searcher search(delimiter.begin(), delimiter.end());
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const auto [hit, hit_end] = search(body.begin() + start, body.end());
    if (hit == body.end()) {
      pieces.push_back(body.substr(start));
      break;
    }
    const size_t at = static_cast<size_t>(hit - body.begin());
    pieces.push_back(body.substr(start, at - start));
    start = at + delimiter.size();
  }
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece == "--\r\n" || piece == "--" || piece == "\r\n") continue;
    const size_t blank = piece.find("\r\n\r\n");
    if (blank == std::string_view::npos) continue;
    MultipartPart part;
    part.head = core::to_valid_utf8(piece.substr(0, blank));
    std::string_view data = piece.substr(blank + 4);
    if (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n") data.remove_suffix(2);
    part.data.assign(data);
    part.filename = quoted_param(part.head, filename_re());
    part.name = quoted_param(part.head, name_re());
    parts.push_back(std::move(part));
  }
  return parts;
}

MultipartForm parse_multipart_full(std::string_view body, std::string_view boundary) {
  MultipartForm form;
  for (auto& part : split_multipart(body, boundary)) {
    if (part.filename && !part.filename->empty()) {
      form.files.emplace_back(core::last_component_or_empty(*part.filename), std::move(part.data));
    } else if (part.name) {
      form.fields[*part.name] = core::trim(core::to_valid_utf8(part.data));
    }
  }
  return form;
}

std::vector<std::pair<std::string, std::string>> multipart_files(std::string_view body, std::string_view boundary) {
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& part : split_multipart(body, boundary)) {
    if (part.filename && !part.filename->empty())
      files.emplace_back(core::last_component_or_empty(*part.filename), std::move(part.data));
  }
  return files;
}

}  // namespace kb::http
