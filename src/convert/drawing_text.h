// The text of the drawing parts a slide's graphic frame points to: a chart part (its title,
// axis titles, series names and category names) and a SmartArt diagram's data part (the
// text of its points, indented by their place in the diagram's tree). Both give paragraphs
// as a slide's text shape holds them: (level 0..8, trimmed text).
//
// Thread-safety: pure functions over the package.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "convert/zip.h"

namespace kb::convert {

using Paragraphs = std::vector<std::pair<int, std::string>>;

// "圖表：<title>", then "座標軸：", "數列：" and "類別：" lines one level deeper with the
// names joined by ", " (each line only when it has names). Nothing when the part is absent
// or holds no name at all. Throws on bad XML.
Paragraphs chart_paragraphs(const ZipReader& zip, const std::string& part);

// The points with text, in the diagram's order: children after their parent, siblings by
// their order in the connection list; points outside the tree follow at level 0. Nothing
// when the part is absent. Throws on bad XML.
Paragraphs diagram_paragraphs(const ZipReader& zip, const std::string& part);

}  // namespace kb::convert
