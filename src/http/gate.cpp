/*
 * Decides what a viewer may read and which Origin and Host headers a request may carry. Single
 * items and whole lists both go through decide(), whose result asks can_read for each key, so a
 * subclass that overrides can_read changes them together. Reports take another path: grant_key
 * turns a viewer's grants into text, and can_read_report later compares such a text with another
 * viewer's grants. The header checks share split_authority, which lower-cases hosts so that they
 * compare as plain text.
 */
#include "http/gate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "core/text.h"
#include "settings/config.h"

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
  // An empty optional means unrestricted, while an empty set means restricted with nothing
  // granted; callers must keep the two apart.
  if (!viewer || (viewer->is_object() && viewer->empty())) return std::nullopt;
  if (!viewer->is_object()) return std::set<std::string>{};
  if (core::get_string(*viewer, "role") == "admin") return std::nullopt;
  const auto it = viewer->find("grants");
  if (it == viewer->end() || !it->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& g : *it) {
    // Ids that are not strings are taken as their JSON text, so the number 12 and the string "12"
    // are the same grant.
    const std::string id = core::trim(g.is_string() ? g.get<std::string>() : core::dump_compact(g));
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

}  // namespace

bool AdminOnlyAccess::is_restricted(const std::optional<json>& viewer) { return grants_of(viewer).has_value(); }

bool AdminOnlyAccess::can_read_report(const std::optional<json>& viewer, const std::string& access_text) {
  const auto grants = grants_of(viewer);
  if (!grants) return true;
  std::string text = core::trim(access_text);
  // Without a fingerprint, or with that of an unrestricted creator, nothing shows which ids the
  // report drew on, so a restricted viewer is refused.
  if (text.empty() || text == "*") return false;
  if (text == "-") return true;
  // Every id of the creator must be among the viewer's: "a,b" opens for grants {a, b, c}, while
  // "a,d" does not.
  for (const auto& part : core::split(text, ","))
    if (!part.empty() && !grants->count(part)) return false;
  return true;
}

std::string AdminOnlyAccess::grant_key(const std::optional<json>& viewer) {
  const auto grants = grants_of(viewer);
  if (!grants) return "*";
  if (grants->empty()) return "-";
  // The set has already sorted the ids and dropped repeats, so equal grants give equal text: ["b",
  // "a", "b"] becomes "a,b".
  return core::join(std::vector<std::string>(grants->begin(), grants->end()), ",");
}

bool AdminOnlyAccess::can_read_source(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                                      const std::string& source_name) {
  return can_read(viewer, "sources/" + source_name);
}

namespace {

// Items of the live wiki folder asked one by one; of another folder only what an
// unrestricted viewer may read.
class PerItemDecision : public ReadDecision {
 public:
  // Copies the viewer but only refers to the access object, which must outlive the decision.
  PerItemDecision(ReadAccess& access, std::optional<json> viewer, bool live, bool restricted)
      : access_(access), viewer_(std::move(viewer)), live_(live), restricted_(restricted) {}
  bool can_read(std::string_view file_key) const override {
    if (!live_ && restricted_) return false;
    try {
      return access_.can_read(viewer_, core::replace_all(std::string(file_key), "\\", "/"));
    } catch (const std::exception&) {
      // A check that throws counts as a refusal, so one failing item is left out and the rest of
      // the list still goes through.
      return false;
    }
  }

 private:
  ReadAccess& access_;
  std::optional<json> viewer_;
  bool live_;
  bool restricted_;
};

}  // namespace

bool ReadAccess::is_restricted(const std::optional<json>& viewer) {
  // An empty record counts as restricted here, whereas AdminOnlyAccess's override treats it as
  // unrestricted.
  return viewer && !(viewer->is_object() && core::get_string(*viewer, "role") == "admin");
}

std::shared_ptr<const ReadDecision> ReadAccess::decide(const std::optional<json>& viewer,
                                                       const std::filesystem::path& wiki_dir) {
  // The comparison is textual and does not touch the disk: "data/./wiki" equals "data/wiki", but a
  // symbolic link to the folder, or a relative path against an absolute one, counts as another
  // folder, which restricted viewers cannot read.
  const bool live = wiki_dir.lexically_normal() == settings::paths_for().wiki.lexically_normal();
  return std::make_shared<PerItemDecision>(*this, viewer, live, is_restricted(viewer));
}

bool ReadAccess::can_read_file(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                               std::string_view file_key) {
  return decide(viewer, wiki_dir)->can_read(file_key);
}

std::optional<std::vector<std::string>> ReadAccess::visible_doctype_ids(const std::optional<json>& viewer) {
  // The empty list means that no type is visible; nullopt would mean all of them.
  if (is_restricted(viewer)) return std::vector<std::string>{};
  return std::nullopt;
}

json ReadAccess::filter_files(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                              const json& records, const std::string& field) {
  if (!records.is_array()) return json::array();
  const auto decision = decide(viewer, wiki_dir);
  if (decision->reads_all()) return records;
  json out = json::array();
  for (const auto& record : records) {
    const auto it = record.is_object() ? record.find(field) : record.end();
    // A record that is not an object, or whose field is missing or not a string, yields the key
    // "summaries/" and is still put to the decision.
    const std::string value = record.is_object() && it != record.end() && it->is_string() ? it->get<std::string>() : "";
    if (decision->can_read(record_file_key(value))) out.push_back(record);
  }
  return out;
}

std::string record_file_key(std::string_view value) {
  std::string key = core::replace_all(std::string(value), "\\", "/");
  // "a.md" becomes "summaries/a.md", while "sources\a.pdf" has a folder already and becomes
  // "sources/a.pdf".
  if (key.find('/') == std::string::npos) key = "summaries/" + key;
  return key;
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
    // The brackets stay part of the host, so the colons inside an IPv6 address are not taken for
    // the port separator: "[::1]:8080" gives "[::1]" and "8080".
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
  // Only http and https have a default here; an Origin of any other scheme is refused just below.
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

namespace {

bool is_ipv4_loopback(const std::string& host) {
  in_addr addr{};
  // inet_pton accepts only a full dotted address, so a name such as "127.example.com" does not
  // pass; ntohl brings the first octet to the top byte.
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The numeric addresses of this machine's interfaces, as inet_ntop writes them.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so the caller finds no match and refuses the address.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!it->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// Runs from the cheapest check to the dearest and never resolves a name, since a foreign name
// pointed at this machine would resolve to it as well.
bool allowed_host(std::string_view host_header) {
  const std::string trimmed = core::trim(host_header);
  if (trimmed.empty()) return true;
  std::string host = split_authority(trimmed).host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A trailing dot only marks a name as fully qualified, so "localhost." equals "localhost";
  // listed names lose theirs too.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1" || is_ipv4_loopback(host)) return true;
  std::string listed = settings::env_text("KB_ALLOWED_HOSTS", "");
  for (char& c : listed)
    if (c == ',' || c == '\t') c = ' ';
  // Blanks in a row can leave empty pieces, which are skipped. Entries are compared with the host
  // alone, so they are written without a port.
  for (const std::string& name : core::split(listed, " ")) {
    std::string n = core::ascii_lower(core::trim(name));
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (!n.empty() && n == host) return true;
  }
  char own[256] = {0};
  // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
  if (::gethostname(own, sizeof own - 1) == 0 && own[0] && core::ascii_lower(own) == host) return true;
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    // An IPv6 address has several spellings, so it is rewritten as inet_ntop prints it, the form
    // the interface list uses: "fe80:0:0::1" becomes "fe80::1".
    host = buf;
  } else if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
    // Anything still unmatched that is not a numeric address is refused here, before the
    // interfaces are listed.
    return false;
  }
  for (const std::string& address : interface_addresses())
    if (core::ascii_lower(address) == host) return true;
  return false;
}

}  // namespace kb::http
