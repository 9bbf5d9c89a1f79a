// The request handler frame: one Handler per request, created by the HTTP layer after the
// head has been read and discarded when the request ends. It carries the request (method,
// target, path, query, headers, peer) and the helpers every route uses: the UI language
// and message pairs, error texts, the viewer and its read predicate, query decoding, the
// JSON and raw body readers, the multipart parsers, the answer writer and the JSON-lines
// stream.
//
// A Handler is confined to its request thread; only a stream it opens may be shared with
// helper threads of the same request (stream.h). The helpers keep no state between
// requests: the viewer, the UI language and the body are read afresh each time.
//
// Errors: a route answers what it validates itself. Throwing HttpError answers that status
// and ErrorBody through _send (this is how the body readers answer 400 and 413). Any other
// exception that leaves a route ends the request without an answer; the layer prints it
// (never a body, a cookie or a header value) and goes on serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "http/multipart.h"
#include "http/response.h"

namespace kb::http {

class Connection;
class Handler;
class JsonLinesStream;
class RequestGate;
class ReadAccess;
struct RouteEntry;

// Every route is a free function of this signature.
using RouteHandler = std::function<void(Handler&)>;

// How a route reacts when its JSON body cannot be read (bad length, invalid JSON, or JSON
// that is not an object).
enum class BadJson {
  kNone,            // the route reads no JSON body
  kInvalidJson,     // 400 {"error": "invalid json"}, English in both UI languages
  kEmptyObject,     // go on with the empty object
  kErrorText,       // 400 {"error": _err(error)}
  kEmptyBodyOnly,   // an empty body is the empty object; a non-empty body that is not a
                    // JSON object answers 400 {"error": "invalid json"} (destructive routes)
};

// Answered by the frame as status + body (an ErrorBody unless the thrower says otherwise).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json body, Headers extra = {})
      : std::runtime_error("http " + std::to_string(status)), status_(status), body_(std::move(body)),
        extra_(std::move(extra)) {}
  int status() const { return status_; }
  const json& body() const { return body_; }
  const Headers& extra() const { return extra_; }

 private:
  int status_;
  json body_;
  Headers extra_;
};

// Raised by _read_json_body: the Content-Length is not a whole number or the bytes are
// not JSON.
class JsonBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cap on JSON bodies (16 MiB); larger ones answer 413 before a byte is read.
inline constexpr size_t kMaxJsonBody = size_t{16} << 20;
// The cap on upload bodies: KB_MAX_UPLOAD_MB (default 1024), read at each call.
size_t upload_limit();

// What the upload parser hands back (the lists of the import classification).
struct UploadResult {
  json saved = json::array();
  json rejected = json::array();
  json skipped = json::array();
  json updated = json::array();
};
// The import classification: called once per file part, in body order, with the part's
// file name (its last path component, empty when the sent name cannot be read or is
// refused; `shown` then says what was sent) and its bytes.
using UploadClassifier = std::function<void(const UploadPart& file, UploadResult& result)>;

// The parsed request head.
struct Request {
  std::string method;  // "GET" or "POST"
  std::string target;  // as sent
  std::string path;    // target before the first "?", not decoded
  std::string query;   // after the first "?", not decoded
  Headers headers;     // in the order received
};

// Parsed query: name -> first non-empty value, both percent-decoded ("+" a blank).
using QueryParams = std::map<std::string, std::string>;
QueryParams parse_query(std::string_view query);
// Percent-decoding as for a query ("+" becomes a blank when plus_is_space); invalid
// escapes stay as they are; the result is valid UTF-8 (bad bytes replaced).
std::string percent_decode(std::string_view text, bool plus_is_space = true);

class Handler {
 public:
  Handler(Request request, Connection& connection, std::shared_ptr<RequestGate> gate,
          std::shared_ptr<ReadAccess> access);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // ---- The request.
  const Request& request() const { return request_; }
  const std::string& method() const { return request_.method; }
  const std::string& path() const { return request_.path; }
  const std::string& target() const { return request_.target; }
  const Headers& headers() const { return request_.headers; }
  // First header of that name (ASCII case-insensitive); the empty text when absent.
  std::string header(std::string_view name) const;
  std::optional<std::string> header_opt(std::string_view name) const;
  // The TCP peer's address.
  const std::string& peer_address() const;
  // The table entry the dispatch chose; null before the dispatch and for unknown paths.
  const RouteEntry* route() const { return route_; }
  void set_route(const RouteEntry* route) { route_ = route; }

  // The signed-in session record the request gate attaches ({username, role, ...});
  // absent otherwise.
  std::optional<json> kb_user;

  // ---- Languages and errors.
  // "zh" when X-KB-Lang, lower-cased, begins with "zh"; else "en".
  std::string _ui_lang() const;
  // The English text when the UI language is "en", else the Chinese one.
  std::string _m(std::string_view zh, std::string_view en) const;
  // The error's text in the UI language: a bilingual error's own text when not empty,
  // else its plain text; any other error its plain text.
  std::string _err(const std::exception& e) const;

  // ---- Who reads.
  // The viewer, built afresh: kb_user, else the gate's current account; then its profile
  // read afresh from the account store (kept when found). Null only when there is no
  // account at all. Fails closed: when building it fails, a "user" with no grants.
  std::optional<json> _viewer();
  // Whether the viewer may read an item (a file key) of the live wiki; the viewer is taken
  // once, when the predicate is made. The predicate refers to this handler's read access:
  // use it only while the request lasts.
  std::function<bool(const std::string& file_key)> _tool_ctx_can_read();
  // The read decisions the request is served with (the stand-in when none was given).
  std::shared_ptr<ReadAccess> _access() const;
  // Whether the viewer may read a source file of a wiki folder's documents; false when the
  // decision fails.
  bool _can_read_source(const std::filesystem::path& wiki_dir, const std::string& source_name);

  // ---- Query.
  const QueryParams& _query() const { return query_; }
  // The first value of a parameter; nothing when absent or empty.
  std::optional<std::string> _query(std::string_view name) const;
  // As _query(name), or the fallback.
  std::string _query_or(std::string_view name, std::string_view fallback) const;

  // ---- Bodies.
  // The Content-Length as a number (0 when absent, the largest value for more than 18
  // digits); throws JsonBodyError when not a whole
  // number.
  uint64_t content_length() const;
  // The JSON body as specified: Content-Length 0 or an empty read gives the empty object;
  // bytes that do not parse throw JsonBodyError; any JSON type is returned. A length over
  // kMaxJsonBody throws HttpError 413 before anything is read.
  json _read_json_body();
  // The body as a JSON object, with the route's reaction (its table entry, or the one
  // given) to an error of _read_json_body and to JSON that is not an object. A reaction
  // that answers throws HttpError.
  json _json_body();
  json _json_body(BadJson reaction);
  // A flag of a body that makes a route change or erase data: true only for the JSON
  // value true; absent, null and false are false; any other value (a text "false", a
  // number) throws HttpError 400 {"error": "invalid json"}, so nothing is done on a guess.
  static bool _strict_flag(const json& body, const char* key);
  // The whole body (Content-Length bytes); a client that stops sending early throws
  // HttpError 400, a length over limit throws HttpError 413 before anything is read.
  std::string _read_body(size_t limit);
  // As _read_body, but the bytes go to an unnamed temporary file as they arrive and come
  // back mapped: a large upload never sits in the process's own memory.
  class BodyFile {
   public:
    BodyFile(int fd, size_t size);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }

   private:
    int fd_;
    size_t size_;
    void* map_ = nullptr;
  };
  std::unique_ptr<BodyFile> _read_body_to_file(size_t limit);
  // The multipart boundary of the Content-Type header (multipart.h), nothing when none.
  std::optional<std::string> _multipart_boundary() const;
  // The upload parser: hands each file part, in body order, to the classification. A body
  // that does not follow its boundary throws HttpError 400 before any part is handed on.
  UploadResult _parse_multipart(std::string_view body, std::string_view boundary,
                                const UploadClassifier& classify) const;
  // The general parser: every file part and every named field; HttpError 400 as above.
  MultipartForm _parse_multipart_full(std::string_view body, std::string_view boundary) const;

  // ---- Answers.
  // The whole answer: the body as compact JSON (non-ASCII as is), Content-Type
  // "<type>; charset=utf-8", Access-Control-Allow-Origin "*", the extra headers in order,
  // no Content-Length. A client that has gone is ignored.
  void _send(int status, const json& body, std::string_view content_type = "application/json",
             const Headers& extra = {});
  // As _send for text or bytes, sent as they are.
  void _send_bytes(int status, std::string_view body, std::string_view content_type,
                   const Headers& extra = {});
  // ErrorBody {"error": _m(zh, en)}, with optional further fields.
  void _send_error(int status, std::string_view zh, std::string_view en, const json& fields = json::object());
  // ErrorBody {"error": _err(e)}.
  void _send_error(int status, const std::exception& e);
  // An answer with exactly these headers after Server and Date (the sign-in routes' writer
  // adds its own Content-Length and Cache-Control this way).
  void _write_answer(int status, const Headers& headers, std::string_view body);
  // Starts a JSON-lines answer: the head with these headers in order; the stream shares
  // this request's connection. One stream per request.
  JsonLinesStream& _open_stream(int status, const Headers& headers);

  // Whether an answer has begun, and whether the client has gone.
  bool answered() const { return answered_; }
  bool client_gone() const;

 private:
  // The error for a body that ended before its announced length: 408 when it came too
  // slowly, else 400.
  HttpError incomplete_body() const;

  Request request_;
  Connection& connection_;
  std::shared_ptr<RequestGate> gate_;
  std::shared_ptr<ReadAccess> access_;
  QueryParams query_;
  const RouteEntry* route_ = nullptr;
  bool answered_ = false;
  bool body_read_ = false;
  std::unique_ptr<JsonLinesStream> stream_;
};

}  // namespace kb::http
