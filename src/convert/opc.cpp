/*
 * Finds parts inside an OOXML package by following its relationships. read_rels derives the name
 * of a part's .rels entry, parses it and resolves internal targets to paths from the package root,
 * and find_target and main_part then pick a part by relationship type. Decoding of _xHHHH_ escapes
 * in cell text is handled here too.
 */
#include "convert/opc.h"

#include "convert/xml.h"
#include "core/text.h"

namespace kb::convert::opc {

namespace {
constexpr const char* kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// A relative target starts from the folder of the part: "../media/a.png" in
// "ppt/slides/slide1.xml" gives "ppt/media/a.png". A leading slash starts from the root.
std::string resolve(const std::string& part, std::string_view target) {
  std::vector<std::string> segs;
  if (target.empty() || target[0] != '/') {
    size_t slash = part.rfind('/');
    if (slash != std::string::npos) {
      for (const std::string& s : core::split(std::string_view(part).substr(0, slash), "/")) {
        if (!s.empty()) segs.push_back(s);
      }
    }
  }
  for (const std::string& s : core::split(target, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // Surplus ".." steps are dropped, so the result never leaves the package root.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(s);
  }
  return core::join(segs, "/");
}

// "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels"; an empty part means the
// package itself. A missing entry gives an empty list.
std::vector<Relationship> read_rels(const ZipReader& zip, const std::string& part) {
  std::string rels_part;
  size_t slash = part.rfind('/');
  if (part.empty()) rels_part = "_rels/.rels";
  else if (slash == std::string::npos) rels_part = "_rels/" + part + ".rels";
  else rels_part = part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
  std::vector<Relationship> out;
  auto data = zip.read(rels_part);
  if (!data) return out;
  pugi::xml_document doc;
  xml::parse(doc, *data, rels_part);
  for (const pugi::xml_node& r : xml::children(doc.document_element(), kPackageRelNs, "Relationship")) {
    Relationship rel;
    rel.id = r.attribute("Id").value();
    rel.type = r.attribute("Type").value();
    std::string mode = r.attribute("TargetMode").value();
    rel.external = mode == "External";
    // External targets are not package paths and stay as written.
    rel.target = rel.external ? r.attribute("Target").value() : resolve(part, r.attribute("Target").value());
    out.push_back(std::move(rel));
  }
  return out;
}

std::string find_target(const std::vector<Relationship>& rels, std::string_view type_suffix) {
  for (const Relationship& r : rels) {
    if (r.external) continue;
    std::string_view t = r.type;
    // The suffix must be the whole last segment of the type, whatever URI precedes it; the first
    // internal match wins.
    if (t.size() > type_suffix.size() && t.substr(t.size() - type_suffix.size()) == type_suffix &&
        t[t.size() - type_suffix.size() - 1] == '/') {
      return r.target;
    }
  }
  return "";
}

std::string main_part(const ZipReader& zip, const std::string& fallback) {
  std::string target = find_target(read_rels(zip, ""), "officeDocument");
  return target.empty() ? fallback : target;
}

std::string unescape_ooxml(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // All seven characters must fit: "_x000D_" becomes a carriage return, while "_x00D_" stays as
    // text.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
        is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
      char32_t cp = static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16));
      // Lone surrogates have no valid UTF-8 form.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = core::kReplacementChar;
      core::append_utf8(out, cp);
      // The loop's own step adds the seventh.
      i += 6;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace kb::convert::opc
