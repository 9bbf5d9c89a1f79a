// A minimal polygon: the area and perimeter that the engine's box expansion needs, and
// nothing more. Operations a full geometry library would offer fail loudly with the name
// of the missing operation, so an engine that needs more fails at its first call instead
// of computing wrong boxes.
//
// The engine reaches its polygon type through a process-wide provider; install() puts
// ours in charge. Polygon objects are immutable after construction and safe to share;
// install() and polygon_provider() may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::ocr {

// An operation the polygon type does not offer.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Polygon {
 public:
  using Point = std::pair<double, double>;

  // Throws NotImplementedError for a non-empty holes list and core::ValueError
  // "多邊形至少要三個點,收到 <count> 個" for fewer than three points.
  explicit Polygon(std::vector<Point> points, const std::vector<std::vector<Point>>& holes = {});
  // An N x 2 array given row by row (x0, y0, x1, y1, ...); an odd count is refused.
  static Polygon from_flat(const std::vector<double>& xy);

  double area() const;    // shoelace formula over the closed ring, never negative
  double length() const;  // perimeter, the closing edge included
  bool is_valid() const { return points_.size() >= 3; }
  size_t size() const { return points_.size(); }
  const std::vector<Point>& points() const { return points_; }

  // What a full geometry library would add; each throws NotImplementedError.
  Polygon buffer(double distance) const;
  Polygon intersection(const Polygon& other) const;
  Polygon union_with(const Polygon& other) const;
  bool contains(const Point& p) const;
  [[noreturn]] static void missing(std::string_view operation);

 private:
  std::vector<Point> points_;
};

// Area and perimeter of a closed ring, as the engine asks for them.
struct PolygonMetrics {
  double area = 0;
  double length = 0;
};
using PolygonProvider = std::function<PolygonMetrics(const std::vector<Polygon::Point>&)>;

// Registers Polygon as the polygon type of the engine. No full geometry library is
// linked into this program, so ours is always the one put in charge: returns true.
bool install();
// The installed provider; empty before install().
PolygonProvider polygon_provider();

}  // namespace kb::ocr
