/*
 * Turns two constant arrays, one for GET and one for POST, into the route lists that dispatch
 * searches. The constructor copies the rows into entries with empty handlers, set_handler fills
 * those in, and find then picks the entry for a request. Since find also returns entries whose
 * handler is still empty, its caller must test the handler before calling it. The lists keep their
 * size after construction, so pointers from find stay valid while the table lives and is not
 * assigned over.
 */
#include "http/route_table.h"

#include <stdexcept>

namespace kb::http {

namespace {

// One source row. The default of the last field lets a row leave out its reaction, as the GET rows
// do, and get kNone.
struct Row {
  const char* path;
  const char* role;
  BadJson on_bad_json = BadJson::kNone;
};

constexpr BadJson kInvalid = BadJson::kInvalidJson;
constexpr BadJson kEmpty = BadJson::kEmptyObject;
constexpr BadJson kEmptyOnly = BadJson::kEmptyBodyOnly;
constexpr BadJson kErrText = BadJson::kErrorText;

// GET routes in their order of comparison.
const Row kGet[] = {
    {"/", ROLE_USER},
    {"/index.html", ROLE_USER},
    {"/logo.png", ROLE_PUBLIC},
    {"/favicon.ico", ROLE_PUBLIC},
    {"/api/list-dir", ROLE_ADMIN},
    {IMAGES_PREFIX, ROLE_ADMIN},
    {"/api/status", ROLE_USER},
    {"/api/metrics", ROLE_ADMIN},
    {"/api/my-api-log", ROLE_USER},
    {"/api/api-activity", ROLE_ADMIN},
    {"/api/staging", ROLE_ADMIN},
    {"/api/staging/page", ROLE_ADMIN},
    {"/api/preview", ROLE_USER},
    {"/api/source", ROLE_USER},
    {"/api/web-policy", ROLE_USER},
    {"/api/ocr-model", ROLE_USER},
    {"/api/desktop", ROLE_ADMIN},
    {"/api/report/content", ROLE_USER},
    {"/api/report/list", ROLE_ADMIN},
    {"/api/report/file", ROLE_USER},
    {"/api/wiki", ROLE_USER},
    {"/api/wiki/page", ROLE_USER},
    {"/api/wiki/node", ROLE_USER},
    {"/api/compare", ROLE_USER},
    {"/api/structure", ROLE_USER},
    {"/api/lint", ROLE_ADMIN},
    {"/api/llm/models", ROLE_USER},
    {"/api/llm/status", ROLE_USER},
    {"/api/llm/cloud-config", ROLE_ADMIN},
    {"/api/llm/download-status", ROLE_ADMIN},
    {"/api/llm/gguf-models", ROLE_USER},
    {"/api/llm/recommended", ROLE_ADMIN},
    {"/api/chats", ROLE_USER},
    {"/api/doc-types/custom", ROLE_ADMIN},
    {"/api/doc-types", ROLE_USER},
    {"/api/skills", ROLE_USER},
};

// POST routes in their order of comparison, with their reaction to a bad JSON body. The
// destructive ones that would act on an empty object (report delete, staging clean,
// merge) take an empty body as empty but refuse one that does not parse.
const Row kPost[] = {
    {"/api/upload", ROLE_ADMIN},
    {"/api/pick-folder", ROLE_ADMIN},
    {"/api/import-folder", ROLE_ADMIN, kInvalid},
    {"/api/pause", ROLE_ADMIN},
    {"/api/clear-queue", ROLE_ADMIN},
    {"/api/report", ROLE_USER, kInvalid},
    {"/api/web-search", ROLE_USER, kInvalid},
    {"/api/ocr-test", ROLE_ADMIN},
    {"/api/ocr-compare", ROLE_ADMIN, kEmpty},
    {"/api/org/custom", ROLE_ADMIN, kEmpty},
    {"/api/doc-types/custom", ROLE_ADMIN, kEmpty},
    {"/api/ocr-model", ROLE_ADMIN, kEmpty},
    {"/api/web-policy", ROLE_ADMIN, kEmpty},
    {"/api/desktop/share", ROLE_ADMIN, kEmpty},
    {"/api/report/delete", ROLE_ADMIN, kEmptyOnly},
    {"/api/failed/delete", ROLE_ADMIN, kEmptyOnly},
    {"/api/clear-wiki", ROLE_ADMIN},
    {"/api/chat", ROLE_USER, kInvalid},
    {"/api/wiki/save", ROLE_ADMIN, kInvalid},
    {"/api/wiki/node/save", ROLE_ADMIN, kInvalid},
    {"/api/wiki/create", ROLE_ADMIN, kInvalid},
    {"/api/wiki/delete", ROLE_ADMIN, kInvalid},
    {"/api/chats/save", ROLE_USER, kInvalid},
    {"/api/chats/delete", ROLE_USER, kInvalid},
    {"/api/wiki/reanalyze", ROLE_ADMIN, kInvalid},
    {"/api/wiki/enrich", ROLE_ADMIN, kErrText},
    {"/api/wiki/merge-dupes", ROLE_ADMIN, kEmptyOnly},
    {"/api/staging/clean", ROLE_ADMIN, kEmptyOnly},
    {"/api/llm/switch", ROLE_ADMIN, kInvalid},
    {"/api/llm/stop", ROLE_ADMIN},
    {"/api/llm/cloud-config", ROLE_ADMIN, kInvalid},
    {"/api/llm/assign", ROLE_ADMIN, kInvalid},
    {"/api/llm/enable", ROLE_ADMIN, kInvalid},
    {"/api/llm/model-delete", ROLE_ADMIN, kInvalid},
    {"/api/llm/cloud-test", ROLE_ADMIN, kEmpty},
    {"/api/llm/download", ROLE_ADMIN, kInvalid},
    {"/api/llm/llamacpp/start", ROLE_ADMIN, kInvalid},
    {"/api/llm/llamacpp/stop", ROLE_ADMIN},
    {"/api/llm/pytorch/save", ROLE_ADMIN, kInvalid},
    {"/api/llm/llamacpp/save", ROLE_ADMIN, kInvalid},
    {"/api/llm/gguf-list", ROLE_ADMIN, kInvalid},
    {"/api/llm/gguf-download", ROLE_ADMIN, kInvalid},
    {"/api/llm/config", ROLE_ADMIN, kInvalid},
};

// Taking the array by reference lets the compiler deduce N, so a row added to kGet or kPost needs
// no count changed elsewhere.
template <size_t N>
std::vector<RouteEntry> build(const char* method, const Row (&rows)[N]) {
  std::vector<RouteEntry> out;
  out.reserve(N);
  for (const Row& row : rows) {
    RouteEntry e;
    e.method = method;
    e.path = row.path;
    e.role = row.role;
    e.on_bad_json = row.on_bad_json;
    // e.path is a std::string, so this compares text and not pointers. It is true just for the
    // "/images/" row; a second prefix route would need this condition widened.
    e.prefix = e.path == IMAGES_PREFIX;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Both lists are complete before the first set_handler call, so the order in which subsystems
// attach their handlers does not affect the order of comparison.
RouteTable::RouteTable() : get_(build("GET", kGet)), post_(build("POST", kPost)) {}

// The path must be the one written in the table, even for the prefix route: its handler is
// attached under "/images/", not under a file's path. A second call for the same route replaces
// the earlier handler.
void RouteTable::set_handler(std::string_view method, std::string_view path, RouteHandler handler) {
  // Method names are matched with their case, so "get" selects no list and ends in the throw
  // below.
  std::vector<RouteEntry>* list = method == "GET" ? &get_ : method == "POST" ? &post_ : nullptr;
  if (list) {
    for (RouteEntry& e : *list) {
      if (e.path == path) {
        e.handler = std::move(handler);
        return;
      }
    }
  }
  // Reached for an unknown method as well as an unknown path. The lists are separate: "/api/chats"
  // exists for GET but not for POST, so attaching it to POST throws at registration instead of
  // leaving a handler that no request could reach.
  throw std::logic_error("route not in the table: " + std::string(method) + " " + std::string(path));
}

// A linear search in table order where the first match wins. A path may stand in both lists, as
// "/api/doc-types/custom" does, with its own role and handler in each.
const RouteEntry* RouteTable::find(std::string_view method, std::string_view path) const {
  const std::vector<RouteEntry>* list = method == "GET" ? &get_ : method == "POST" ? &post_ : nullptr;
  if (!list) return nullptr;
  for (const RouteEntry& e : *list) {
    // substr shortens the length to what is there, so a path shorter than the prefix compares
    // unequal without throwing: "/images" has 7 characters against 8 and fails, while
    // "/images/a.png" is cut to "/images/" and matches. Other rows need the whole path, so
    // "/api/wiki" does not catch "/api/wiki/page".
    if (e.prefix ? path.substr(0, e.path.size()) == e.path : path == e.path) return &e;
  }
  return nullptr;
}

const std::vector<RouteEntry>& RouteTable::routes(std::string_view method) const {
  // Static because a reference to it is returned. An unknown method thus gives an empty list to
  // loop over, where set_handler would throw.
  static const std::vector<RouteEntry> none;
  return method == "GET" ? get_ : method == "POST" ? post_ : none;
}

// Service::handle uses this both when find returns null and when the entry has no handler, so a
// client sees the same 404 in either case.
void send_unknown_endpoint(Handler& handler) { handler._send_error(404, "未知端點", "Unknown endpoint"); }

}  // namespace kb::http
