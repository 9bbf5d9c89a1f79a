#include "convert/routes.h"

#include <filesystem>
#include <optional>

#include "convert/preview.h"
#include "core/json.h"
#include "core/paths.h"
#include "settings/config.h"

namespace kb::convert {

namespace fs = std::filesystem;

void handle_preview(http::Handler& h) {
  const settings::WorkspacePaths paths = settings::paths_for();
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  std::error_code ec;
  // A missing and a forbidden file get the same answer, so the route tells nobody which
  // files exist; access is decided before any work.
  const bool readable = !name.empty() && fs::is_regular_file(paths.sources / name, ec) &&
                        core::is_inside(paths.sources, paths.sources / name) &&
                        h._can_read_source(paths.wiki, name);
  if (!readable) {
    h._send_error(404, "原始檔不存在", "Original file not found");
    return;
  }
  std::optional<std::string> html;
  try {
    html = office_to_html(paths.sources / name);
  } catch (const std::exception&) {
    html.reset();
  }
  if (!html || html->empty()) {
    h._send_error(415, "此格式無法在系統內產生預覽", "This format cannot be previewed in-app");
    return;
  }
  h._send(200, json{{"html", *html}});
}

void register_routes(http::RouteTable& table) { table.set_handler("GET", "/api/preview", handle_preview); }

}  // namespace kb::convert
