/*
 * Makes one bounded request and parses its answer, turning every failure into nothing. The head
 * callback refuses other statuses before their body is read, and the body callback enforces the
 * size cap.
 */
#include "llm/small_json.h"

#include "core/http_client.h"

namespace kb::llm {

std::optional<json> fetch_small_json(const SmallJsonRequest& request) {
  try {
    std::string root = request.root;
    while (!root.empty() && root.back() == '/') root.pop_back();
    core::HttpRequest req;
    req.url = root + request.route;
    if (request.body) {
      req.method = "POST";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = core::dump_compact(*request.body);
    }
    req.step_timeout = request.step_timeout;
    req.follow_redirects = false;
    std::string body;
    bool too_long = false;
    const auto r = core::http_request(
        req, [](const core::HttpHead& head) { return head.status == 200; },
        [&](std::string_view piece) {
          // Compared with the room left before appending, so body never exceeds max_bytes and the
          // subtraction cannot wrap below zero.
          too_long = piece.size() > request.max_bytes - body.size();
          if (!too_long) body.append(piece);
          return !too_long;
        });
    if (r.head.status != 200 || too_long) return std::nullopt;
    return core::try_parse_json(body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kb::llm
