/*
 * Turns charts and diagrams stored as package parts into short paragraphs, each paired with an
 * indent level. A chart becomes one line for its title and up to three below it for axes, series
 * and categories, drawn from the values cached in the part. A diagram is read into a table of
 * points and a map of parent-to-child links, then walked depth first from its roots. A part that
 * is absent, or has no text to offer, gives an empty result.
 */
#include "convert/drawing_text.h"

#include <algorithm>
#include <map>
#include <set>

#include "convert/xml.h"
#include "core/text.h"

namespace kb::convert {

namespace {

constexpr const char* kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr const char* kDiagramNs = "http://schemas.openxmlformats.org/drawingml/2006/diagram";
constexpr const char* kDrawNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
// Deeper diagram trees are written flat from there on.
constexpr int kMaxDiagramLevel = 8;

// The text of a DrawingML text body (a:p paragraphs of runs and fields) on one line.
std::string rich_text(const pugi::xml_node& body) {
  std::vector<std::string> paras;
  for (const pugi::xml_node& p : xml::children(body, kDrawNs, "p")) {
    std::string text;
    for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
      if (xml::is(c, kDrawNs, "r") || xml::is(c, kDrawNs, "fld")) text += xml::child(c, kDrawNs, "t").text().get();
      else if (xml::is(c, kDrawNs, "br")) text += " ";
    }
    // Blank paragraphs are dropped before joining, so "Sales", "" and "2024" become "Sales 2024"
    // without a doubled space.
    text = core::trim(text);
    if (!text.empty()) paras.push_back(std::move(text));
  }
  return core::one_line(core::join(paras, " "));
}

// The cached values of a chart's data reference (c:strRef, c:numRef, c:multiLvlStrRef and
// their caches), in point order, levels one after the other.
void cached_values(const pugi::xml_node& ref, std::vector<std::string>& out) {
  for (pugi::xml_node c = ref.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || xml::ns_uri(c) != kChartNs) continue;
    const std::string_view tag = xml::local_name(c);
    if (tag == "pt") {
      std::string v = core::one_line(core::trim(xml::child(c, kChartNs, "v").text().get()));
      if (!v.empty()) out.push_back(std::move(v));
    } else if (tag == "strRef" || tag == "numRef" || tag == "multiLvlStrRef" || tag == "strCache" ||
               tag == "numCache" || tag == "multiLvlStrCache" || tag == "lvl" || tag == "strLit" || tag == "numLit") {
      // Only the listed containers are entered, which keeps a reference's formula and number
      // format out of the result.
      cached_values(c, out);
    }
  }
}

// A chart text element (c:tx of a title or a series): rich text, a reference's cache or a
// plain value.
std::string tx_text(const pugi::xml_node& tx) {
  if (pugi::xml_node rich = xml::child(tx, kChartNs, "rich")) return rich_text(rich);
  std::vector<std::string> values;
  cached_values(tx, values);
  // The plain value is a last resort, used when no cache gave any text. The formula beside a cache
  // is never taken for a name.
  if (values.empty()) {
    if (pugi::xml_node v = xml::child(tx, kChartNs, "v")) values.push_back(core::one_line(core::trim(v.text().get())));
  }
  return core::join(values, " ");
}

// Searching the list keeps values in the order they were first seen, which a sorted set would
// lose.
void add_unique(std::vector<std::string>& list, std::string value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

Paragraphs chart_paragraphs(const ZipReader& zip, const std::string& part) {
  auto data = zip.read(part);
  if (!data) return {};
  pugi::xml_document doc;
  xml::parse(doc, *data, part);
  pugi::xml_node chart = xml::child(doc.document_element(), kChartNs, "chart");
  const std::string title = tx_text(xml::child(xml::child(chart, kChartNs, "title"), kChartNs, "tx"));
  std::vector<std::string> axes, series, categories;
  pugi::xml_node plot = xml::child(chart, kChartNs, "plotArea");
  for (pugi::xml_node el = plot.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element || xml::ns_uri(el) != kChartNs) continue;
    const std::string_view tag = xml::local_name(el);
    // Matches catAx, valAx, dateAx and serAx. Other children are searched for series, so a chart
    // combining bars and lines contributes both groups, and a layout element adds nothing.
    if (tag.ends_with("Ax")) {
      add_unique(axes, tx_text(xml::child(xml::child(el, kChartNs, "title"), kChartNs, "tx")));
      continue;
    }
    for (const pugi::xml_node& ser : xml::children(el, kChartNs, "ser")) {
      add_unique(series, tx_text(xml::child(ser, kChartNs, "tx")));
      std::vector<std::string> cats;
      cached_values(xml::child(ser, kChartNs, "cat"), cats);
      // Series of one chart usually repeat the same categories: Q1 to Q4 under two series are
      // listed once.
      for (std::string& c : cats) add_unique(categories, std::move(c));
    }
  }
  // Without this check a chart with no text would still produce its bare label line.
  if (title.empty() && axes.empty() && series.empty() && categories.empty()) return {};
  Paragraphs out;
  out.emplace_back(0, title.empty() ? "圖表" : "圖表：" + title);
  if (!axes.empty()) out.emplace_back(1, "座標軸：" + core::join(axes, ", "));
  if (!series.empty()) out.emplace_back(1, "數列：" + core::join(series, ", "));
  if (!categories.empty()) out.emplace_back(1, "類別：" + core::join(categories, ", "));
  return out;
}

Paragraphs diagram_paragraphs(const ZipReader& zip, const std::string& part) {
  auto data = zip.read(part);
  if (!data) return {};
  pugi::xml_document doc;
  xml::parse(doc, *data, part);
  pugi::xml_node model = doc.document_element();

  struct Point {
    std::string text;
    bool is_root = false;
  };
  std::vector<std::string> order;  // point ids in stored order
  std::map<std::string, Point> points;
  for (const pugi::xml_node& pt : xml::children(xml::child(model, kDiagramNs, "ptLst"), kDiagramNs, "pt")) {
    const std::string id = pt.attribute("modelId").value();
    const std::string type = pt.attribute("type").value();
    // The first point with an id wins, which also keeps order free of repeats.
    if (id.empty() || points.count(id)) continue;
    Point point;
    point.is_root = type == "doc";
    // Transitions and presentation points carry no text of the diagram's own.
    if (type.empty() || type == "node" || type == "asst") point.text = rich_text(xml::child(pt, kDiagramNs, "t"));
    points.emplace(id, std::move(point));
    order.push_back(id);
  }
  std::map<std::string, std::vector<std::pair<long, std::string>>> children;  // parent -> (order, child)
  for (const pugi::xml_node& cx : xml::children(xml::child(model, kDiagramNs, "cxnLst"), kDiagramNs, "cxn")) {
    const std::string type = cx.attribute("type").value();
    // A missing type means parOf, the parent-to-child link. Other kinds do not describe the
    // hierarchy.
    if (!type.empty() && type != "parOf") continue;
    children[cx.attribute("srcId").value()].emplace_back(cx.attribute("srcOrd").as_llong(0), cx.attribute("destId").value());
  }
  // Pairs compare by order number first and by child id when those are equal.
  for (auto& [parent, list] : children) std::stable_sort(list.begin(), list.end());

  Paragraphs out;
  std::set<std::string> seen;
  // Iterative walk: a crafted connection list may be deep or cyclic.
  std::vector<std::pair<std::string, int>> stack;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // Roots start at -1 so that their children land on level 0. They are pushed in reverse because
    // the stack hands back the last one first.
    if (points[*it].is_root) stack.emplace_back(*it, -1);
  }
  while (!stack.empty()) {
    auto [id, level] = stack.back();
    stack.pop_back();
    // Marking ids on first visit ends cycles and writes a point with several parents once, at the
    // place reached first.
    if (!seen.insert(id).second) continue;
    auto p = points.find(id);
    // The level is clamped for output only, so a root's own text at -1 is written at 0. An id
    // without a point writes nothing, but its children are still followed.
    if (p != points.end() && !p->second.text.empty()) out.emplace_back(std::clamp(level, 0, kMaxDiagramLevel), p->second.text);
    auto c = children.find(id);
    if (c == children.end()) continue;
    // With children A then B, B is pushed first, so A and everything below it come out before B.
    for (auto it = c->second.rbegin(); it != c->second.rend(); ++it) stack.emplace_back(it->second, level + 1);
  }
  // Points that no root leads to keep their text, flat at level 0 and in stored order. In a model
  // without a doc point, that is every point with text.
  for (const std::string& id : order) {
    if (!seen.count(id) && !points[id].text.empty()) out.emplace_back(0, points[id].text);
  }
  return out;
}

}  // namespace kb::convert
