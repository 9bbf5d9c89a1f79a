// The routes that serve the web front end from the resource folder: the page, the logo
// with its variants and the icon. Pure reads of files; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kb::http {

namespace fs = std::filesystem;

class RouteTable;

// The logo file names tried for a variant of /logo.png, in order.
std::vector<std::string> logo_candidates(std::string_view variant);
// The icon file names tried for /favicon.ico, in order, in the Logo folder.
std::vector<std::string> icon_candidates();
// The content type of an image by its first bytes (PNG, ICO, JPEG, WebP); empty when none.
std::string image_kind(std::string_view bytes);

// static/index.html of the resource folder when it exists, else index.html there.
fs::path choose_html_file(const fs::path& resource_dir);

// Attaches GET /, /index.html, /logo.png and /favicon.ico.
void register_frontend_routes(RouteTable& routes, const fs::path& resource_dir, const fs::path& html_file);

}  // namespace kb::http
