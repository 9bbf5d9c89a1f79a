// The wiki's read routes: GET /api/wiki, /api/wiki/page, /api/wiki/node, /api/structure,
// /api/compare and the /images/ prefix route. Each is a free function of the route
// signature; register_view_routes attaches them to the places the route table holds for
// them. Every route reads through the request's Reader (views.h), so a viewer never
// learns of an item it may not read: lists leave it out, single items answer 404 exactly
// as for a missing one.
//
// Outside input never chooses a folder: a `tag` selects a wiki folder only when it is a
// listed tag, `f` names a file by its last path component within the route's own folder,
// and an image path must resolve (links followed) inside sources/images/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::wiki {

void handle_wiki_list(http::Handler& h);
void handle_wiki_page(http::Handler& h);
void handle_wiki_node(http::Handler& h);
void handle_structure(http::Handler& h);
void handle_compare(http::Handler& h);
void handle_image(http::Handler& h);

void register_view_routes(http::RouteTable& table);

// The content type of a file by its name ("application/octet-stream" when unknown).
std::string guess_content_type(std::string_view file_name);

// The image file that an /images/ request path names: the path after the prefix,
// percent-decoded, of exactly two components, resolved inside images_root and existing
// as a regular file; nothing otherwise.
std::optional<std::filesystem::path> resolve_image_path(const std::filesystem::path& images_root,
                                                        std::string_view request_path);

}  // namespace kb::wiki
