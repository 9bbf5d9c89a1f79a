/*
 * Computes the area and perimeter of one closed ring and offers them to the recognition engine as
 * a function. install stores that function under a mutex, and polygon_provider returns a copy,
 * which can be called without the lock. Each call builds a Polygon, so the constructor's checks
 * also apply to rings that come through the provider.
 */
#include "ocr/polygon.h"

#include <cmath>
#include <mutex>

#include "core/errors.h"

namespace kb::ocr {

Polygon::Polygon(std::vector<Point> points, const std::vector<std::vector<Point>>& holes)
    : points_(std::move(points)) {
  if (!holes.empty()) missing("holes");
  if (points_.size() < 3) {
    throw core::ValueError("多邊形至少要三個點,收到 " + std::to_string(points_.size()) + " 個");
  }
}

// An empty list passes the pair check but is refused by the constructor, which wants three points.
Polygon Polygon::from_flat(const std::vector<double>& xy) {
  if (xy.size() % 2 != 0) {
    throw core::ValueError("多邊形的座標必須成對,收到 " + std::to_string(xy.size()) + " 個數值");
  }
  std::vector<Point> pts;
  pts.reserve(xy.size() / 2);
  for (size_t i = 0; i + 1 < xy.size(); i += 2) pts.emplace_back(xy[i], xy[i + 1]);
  return Polygon(std::move(pts));
}

// The corners (0,0), (2,0), (2,3), (0,3) give 0 + 6 + 6 + 0 = 12, halved to 6. Going round the
// other way only flips the sign, which fabs removes.
double Polygon::area() const {
  double twice = 0;
  const size_t n = points_.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& a = points_[i];
    const auto& b = points_[(i + 1) % n];
    twice += a.first * b.second - b.first * a.second;
  }
  return std::fabs(twice) / 2.0;
}

double Polygon::length() const {
  double sum = 0;
  const size_t n = points_.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& a = points_[i];
    const auto& b = points_[(i + 1) % n];
    sum += std::hypot(b.first - a.first, b.second - a.second);
  }
  return sum;
}

void Polygon::missing(std::string_view operation) {
  throw NotImplementedError("Polygon does not implement '" + std::string(operation) +
                            "' (only area, length, is_valid and the point count)");
}

// missing does not return, so these need no return value.
Polygon Polygon::buffer(double) const { missing("buffer"); }
Polygon Polygon::intersection(const Polygon&) const { missing("intersection"); }
Polygon Polygon::union_with(const Polygon&) const { missing("union"); }
bool Polygon::contains(const Point&) const { missing("contains"); }

namespace {
std::mutex provider_mutex;
PolygonProvider provider;  // guarded by provider_mutex
}  // namespace

bool install() {
  std::lock_guard lock(provider_mutex);
  provider = [](const std::vector<Polygon::Point>& pts) {
    Polygon poly(pts);
    return PolygonMetrics{poly.area(), poly.length()};
  };
  return true;
}

PolygonProvider polygon_provider() {
  std::lock_guard lock(provider_mutex);
  return provider;
}

}  // namespace kb::ocr
