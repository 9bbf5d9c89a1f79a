/*
 * Reduces a version string to four integers for numeric use and builds the product's display
 * label.
 */
#include "settings/version.h"

#include "core/text.h"

namespace kb::settings {

std::array<int, 4> version_tuple(const std::string& version) {
  std::array<int, 4> out{0, 0, 0, 0};
  const auto parts = core::split(version, ".");
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    std::string digits;
    for (char c : parts[i])
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Nine digits at most keep std::stoi within a 32-bit int: "12345678901" gives 123456789.
    out[i] = digits.empty() ? 0 : std::stoi(digits.substr(0, 9));
  }
  return out;
}

std::string build_label() { return std::string(APP_NAME) + " " + VERSION; }

}  // namespace kb::settings
