// Parts and relationships of OOXML packages: which part a relationship points to, with
// targets resolved against the source part's folder.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/zip.h"

namespace kb::convert::opc {

inline constexpr const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct Relationship {
  std::string id;
  std::string type;    // the type URI
  std::string target;  // a part name inside the package ("xl/worksheets/sheet1.xml")
  bool external = false;
};

// The relationships of a part ("" for the package's own); none when it has no .rels part.
std::vector<Relationship> read_rels(const ZipReader& zip, const std::string& part);
// Resolves a relative target against the folder of `part`; "/x" is package-absolute.
std::string resolve(const std::string& part, std::string_view target);
// The target of the first relationship whose type URI ends with "/<type_suffix>".
std::string find_target(const std::vector<Relationship>& rels, std::string_view type_suffix);
// The main document part (officeDocument relationship), or `fallback`.
std::string main_part(const ZipReader& zip, const std::string& fallback);

// OOXML's escape of characters XML cannot carry: "_xHHHH_" is that character.
std::string unescape_ooxml(std::string_view text);

}  // namespace kb::convert::opc
