/*
 * Serves the page and its images from the resource folder, the images by trying fixed lists of
 * file names. The handlers hold copies of their paths and look on the disk at each request, so a
 * replaced file is picked up without a restart. A missing image leads to the next candidate, and
 * 404 is answered only when the list is used up.
 */
#include "http/frontend.h"

#include "core/files.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/route_table.h"

namespace kb::http {

std::vector<std::string> logo_candidates(std::string_view variant) {
  if (variant == "light") return {"Veltrano_light.png", "Veltrano.png", "Pellmark.png"};
  if (variant == "company") return {"Pellmark.png", "Pellmark_light.png", "Pellmark.png"};
  if (variant == "company-light") return {"Pellmark_light.png", "Pellmark.png", "Pellmark.png"};
  return {"Veltrano.png", "Veltrano_light.png", "Pellmark.png"};
}

std::vector<std::string> icon_candidates() {
  return {"icon.png", "icon.ico", "Veltrano.ico", "Veltrano.png", "Pellmark.png"};
}

// The signatures are given with explicit lengths because the ICO one contains zero bytes, which
// would end a plain literal.
std::string image_kind(std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "image/x-icon";
  if (bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
  // The size check must come first: substr(8, 4) throws on input shorter than 8 bytes. Bytes 4 to
  // 7 hold the RIFF size and are skipped.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

fs::path choose_html_file(const fs::path& resource_dir) {
  const fs::path in_static = resource_dir / "static" / "index.html";
  std::error_code ec;
  // With an error code the check does not throw; a failed one falls through to the other path,
  // which is returned unchecked.
  if (fs::exists(in_static, ec)) return in_static;
  return resource_dir / "index.html";
}

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

void register_frontend_routes(RouteTable& routes, const fs::path& resource_dir, const fs::path& html_file) {
  const RouteHandler page = [html_file](Handler& h) {
    if (!is_file(html_file)) {
      h._send_bytes(404, h._m("index.html 不存在", "index.html not found"), "text/plain");
      return;
    }
    const std::string text = core::to_valid_utf8(core::read_file(html_file));
    h._send_bytes(200, text, "text/html", {{"Cache-Control", "no-store, must-revalidate"}});
  };
  routes.set_handler("GET", "/", page);
  routes.set_handler("GET", "/index.html", page);

  routes.set_handler("GET", "/logo.png", [resource_dir](Handler& h) {
    for (const std::string& name : logo_candidates(h._query_or("variant", ""))) {
      // Both folders are tried before the next name: for "light", Veltrano_light.png beside the
      // Logo folder wins over Logo/Veltrano.png.
      for (const fs::path& p : {resource_dir / "Logo" / name, resource_dir / name}) {
        if (!is_file(p)) continue;
        h._send_bytes(200, core::read_file(p), "image/png");
        return;
      }
    }
    h._send_error(404, "logo 不存在", "Logo not found");
  });

  routes.set_handler("GET", "/favicon.ico", [resource_dir](Handler& h) {
    for (const std::string& name : icon_candidates()) {
      const fs::path p = resource_dir / "Logo" / name;
      if (!is_file(p)) continue;
      std::string bytes;
      try {
        bytes = core::read_file(p);
      } catch (const std::exception&) {
        continue;
      }
      // The type comes from the content, not the extension; an unrecognised file is passed over
      // like an unreadable one.
      const std::string kind = image_kind(bytes);
      if (kind.empty()) continue;
      h._send_bytes(200, bytes, kind, {{"Cache-Control", "public, max-age=86400"}});
      return;
    }
    h._send_error(404, "圖示不存在", "Icon not found");
  });
}

}  // namespace kb::http
