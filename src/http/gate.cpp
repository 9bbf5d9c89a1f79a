#include "http/gate.h"

#include <set>
#include <vector>

#include "core/text.h"

namespace kb::http {

json local_admin() { return json{{"username", "local"}, {"role", "admin"}}; }

bool AdminOnlyAccess::can_read(const std::optional<json>& viewer, const std::string& file_key) {
  if (!viewer) return true;
  return viewer->is_object() && core::get_string(*viewer, "role") == "admin";
}

namespace {

// The viewer's granted ids, or nothing when unrestricted. A viewer that is not a record
// reads nothing.
std::optional<std::set<std::string>> grants_of(const std::optional<json>& viewer) {
  if (!viewer || (viewer->is_object() && viewer->empty())) return std::nullopt;
  if (!viewer->is_object()) return std::set<std::string>{};
  if (core::get_string(*viewer, "role") == "admin") return std::nullopt;
  const auto it = viewer->find("grants");
  if (it == viewer->end() || !it->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& g : *it) {
    const std::string id = core::trim(g.is_string() ? g.get<std::string>() : core::dump_compact(g));
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

}  // namespace

bool AdminOnlyAccess::can_read_report(const std::optional<json>& viewer, const std::string& access_text) {
  const auto grants = grants_of(viewer);
  if (!grants) return true;
  std::string text = core::trim(access_text);
  if (text.empty() || text == "*") return false;
  if (text == "-") return true;
  for (const auto& part : core::split(text, ","))
    if (!part.empty() && !grants->count(part)) return false;
  return true;
}

std::string AdminOnlyAccess::grant_key(const std::optional<json>& viewer) {
  const auto grants = grants_of(viewer);
  if (!grants) return "*";
  if (grants->empty()) return "-";
  return core::join(std::vector<std::string>(grants->begin(), grants->end()), ",");
}

bool AdminOnlyAccess::can_read_source(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                                      const std::string& source_name) {
  return can_read(viewer, "sources/" + source_name);
}

bool is_loopback_host(std::string_view host) {
  const std::string h = core::ascii_lower(host);
  return h.rfind("127.", 0) == 0 || h == "::1" || h == "[::1]" || h == "localhost";
}

std::string open_bind_warning(std::string_view host, int port, bool sign_in_enabled) {
  if (sign_in_enabled || is_loopback_host(host)) return "";
  return "[auth] 警告:登入已關閉(KB_AUTH=0 或尚未啟用帳號),伺服器卻綁定在 " + std::string(host) + ":" +
         std::to_string(port) +
         ",同一網路上的任何人都能以管理員身分使用;只在本機使用請設定 KB_BIND_HOST=127.0.0.1";
}

namespace {

struct Authority {
  std::string host;
  std::string port;  // empty when not given
};

// "host", "host:port", "[v6]", "[v6]:port".
Authority split_authority(std::string_view text) {
  Authority a;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), ""};
    a.host = std::string(text.substr(0, close + 1));
    if (close + 1 < text.size() && text[close + 1] == ':') a.port = std::string(text.substr(close + 2));
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      a.host = std::string(text);
    } else {
      a.host = std::string(text.substr(0, colon));
      a.port = std::string(text.substr(colon + 1));
    }
  }
  a.host = core::ascii_lower(a.host);
  return a;
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host) {
  const std::string o = core::trim(origin);
  if (o.empty()) return true;
  const size_t scheme_end = o.find("://");
  if (scheme_end == std::string::npos) return false;  // "null" and anything opaque
  const std::string scheme = core::ascii_lower(o.substr(0, scheme_end));
  std::string rest = o.substr(scheme_end + 3);
  if (const size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  const std::string default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (default_port.empty()) return false;
  Authority from = split_authority(rest);
  Authority to = split_authority(core::trim(host));
  if (from.host.empty() || to.host.empty()) return false;
  if (from.port.empty()) from.port = default_port;
  // A Host without a port is what a proxy in front of the server forwards; it names the
  // default port of whatever scheme the browser used.
  if (to.port.empty()) to.port = default_port;
  return from.host == to.host && from.port == to.port;
}

}  // namespace kb::http
