/*
 * Serves a single HTTP request on top of its connection: it decodes the query, works out the
 * language and the viewer, reads the body under a size cap and writes the answer. The body readers
 * share one flag, because the bytes can be taken from the connection only once; a later read comes
 * back empty. JSON and multipart readers turn bad input into HttpError or JsonBodyError, and the
 * JSON route reaction decides which of these becomes an answer. Plain answers pass from _send
 * through _send_bytes to _write_answer, while a stream writes to the same connection itself.
 */
#include "http/handler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "http/connection.h"
#include "http/gate.h"
#include "http/route_table.h"
#include "http/stream.h"
#include "settings/config.h"

namespace kb::http {

size_t upload_limit() {
  int64_t mb = 1024;
  // A setting that throws leaves the default of 1024 in place, so uploads go on with a 1 GiB cap
  // (1024 << 20 = 1073741824 bytes).
  try {
    mb = settings::env_int("KB_MAX_UPLOAD_MB", 1024);
  } catch (const std::exception&) {
  }
  // Zero or a negative number becomes 1 MiB; without this, a negative value would turn into a huge
  // size_t in the cast below.
  if (mb < 1) mb = 1;
  return static_cast<size_t>(mb) << 20;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; percent_decode tests for it before it uses the
  // value.
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

json invalid_json_body() { return json{{"error", "invalid json"}}; }

}  // namespace

// Works byte by byte and repairs UTF-8 only at the end, because one character may be spread over
// several escapes. "%41" gives 4 * 16 + 1 = 65, the letter A; a cut-off "%4" or a "%zz" is copied
// unchanged.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return core::to_valid_utf8(out);
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  size_t start = 0;
  // With <= an empty query still makes one pass, which finds no "=" and stores nothing. The last
  // pair sets end to the size, so start becomes size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=b=c" gives a the value "b=c"; a name without "=" is
    // dropped.
    if (eq != std::string_view::npos) {
      std::string value = percent_decode(pair.substr(eq + 1));
      // try_emplace keeps an existing entry and empty values are skipped, so "a=&a=1&a=2" stores a
      // = "1".
      if (!value.empty()) params.try_emplace(percent_decode(pair.substr(0, eq)), std::move(value));
    }
    start = end + 1;
  }
  return params;
}

Handler::Handler(Request request, Connection& connection, std::shared_ptr<RequestGate> gate,
                 std::shared_ptr<ReadAccess> access)
    : request_(std::move(request)), connection_(connection), gate_(std::move(gate)), access_(std::move(access)) {
  // Reads request_ and not the parameter, which has been moved from by now.
  query_ = parse_query(request_.query);
}

// Defined here because destroying the unique_ptr to JsonLinesStream needs the complete type, which
// the header only declares.
Handler::~Handler() = default;

std::string Handler::header(std::string_view name) const { return header_opt(name).value_or(""); }

std::optional<std::string> Handler::header_opt(std::string_view name) const {
  for (const auto& [k, v] : request_.headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

const std::string& Handler::peer_address() const { return connection_.peer_address(); }

std::string Handler::_ui_lang() const {
  return core::ascii_lower(header("X-KB-Lang")).rfind("zh", 0) == 0 ? "zh" : "en";
}

std::string Handler::_m(std::string_view zh, std::string_view en) const {
  return std::string(_ui_lang() == "en" ? en : zh);
}

std::string Handler::_err(const std::exception& e) const {
  if (const auto* bi = dynamic_cast<const core::BiError*>(&e)) {
    const std::string& own = _ui_lang() == "en" ? bi->en() : bi->zh();
    // Both return paths go through hide_paths, so keep that call on any new path whose text
    // reaches a client.
    return core::hide_paths(own.empty() ? std::string(e.what()) : own);
  }
  return core::hide_paths(e.what());
}

std::optional<json> Handler::_viewer() {
  try {
    std::optional<json> account = kb_user;
    // The gate is asked only when no session record was attached to the request.
    if (!account && gate_) account = gate_->current(*this);
    if (!account) return std::nullopt;
    const std::string username = account->is_object() ? core::get_string(*account, "username") : "";
    if (gate_ && !username.empty()) {
      // The freshly read profile replaces the session record; when none is found, or the account
      // has no username, the record itself is returned.
      if (auto profile = gate_->profile(username)) return profile;
    }
    return account;
  } catch (const std::exception&) {
    // An account that cannot be established reads nothing; it never becomes unrestricted.
    return json{{"username", ""}, {"role", "user"}, {"grants", json::array()}};
  }
}

std::shared_ptr<ReadAccess> Handler::_access() const {
  if (access_) return access_;
  // Built once on first use and shared by the requests that were given no read access; C++ makes
  // this initialisation thread-safe.
  static const std::shared_ptr<ReadAccess> stand_in = std::make_shared<AdminOnlyAccess>();
  return stand_in;
}

std::function<bool(const std::string&)> Handler::_tool_ctx_can_read() {
  // The captures are evaluated here, so many files can be checked with one account lookup. The
  // lambda shares ownership of the access object, and a std::exception in a check counts as a
  // refusal.
  return [viewer = _viewer(), access = _access()](const std::string& file_key) {
    try {
      return access->can_read(viewer, file_key);
    } catch (const std::exception&) {
      return false;
    }
  };
}

bool Handler::_can_read_source(const std::filesystem::path& wiki_dir, const std::string& source_name) {
  const std::optional<json> viewer = _viewer();
  try {
    return _access()->can_read_source(viewer, wiki_dir, source_name);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> Handler::_query(std::string_view name) const {
  // parse_query stores no empty values, so a parameter sent empty is not found here, just like an
  // absent one.
  const auto it = query_.find(std::string(name));
  if (it == query_.end()) return std::nullopt;
  return it->second;
}

std::string Handler::_query_or(std::string_view name, std::string_view fallback) const {
  return _query(name).value_or(std::string(fallback));
}

uint64_t Handler::content_length() const {
  const auto value = header_opt("Content-Length");
  if (!value) return 0;
  const std::string text = core::trim(*value);
  if (!core::is_ascii_digits(text)) throw JsonBodyError("invalid Content-Length");
  // Beyond 18 digits the length is past every cap, however many digits follow.
  if (text.size() > 18) return std::numeric_limits<uint64_t>::max();
  // At most 18 digits get here, and 999999999999999999 fits in 64 bits, so stoull cannot overflow.
  return std::stoull(text);
}

HttpError Handler::incomplete_body() const {
  if (connection_.body_too_slow())
    return HttpError(408, json{{"error", _m("請求內容傳送太慢", "Request body arrived too slowly")}});
  return HttpError(400, json{{"error", _m("請求內容不完整", "Request body incomplete")}});
}

std::string Handler::_read_body(size_t limit) {
  uint64_t length = 0;
  try {
    length = content_length();
  } catch (const JsonBodyError&) {
    throw HttpError(400, json{{"error", _m("Content-Length 不是整數", "Content-Length is not a whole number")}});
  }
  // Checked before any read, and it also makes the later cast to size_t lossless, since limit is
  // itself a size_t.
  if (length > limit)
    throw HttpError(413, json{{"error", _m("上傳內容太大", "Request body too large")}});
  if (body_read_ || length == 0) return "";
  // Set before reading, so that a second call returns at once, even after a failed read, and does
  // not wait for bytes that were already taken.
  body_read_ = true;
  std::string body = connection_.read_up_to(static_cast<size_t>(length));
  // A client that stopped early sent a different body than it announced: nothing of it is
  // used.
  if (body.size() < length) throw incomplete_body();
  return body;
}

// Takes ownership of fd. A size of 0 is not mapped, because mmap refuses a zero length; bytes() is
// then an empty view.
Handler::BodyFile::BodyFile(int fd, size_t size) : fd_(fd), size_(size) {
  if (size_ > 0) {
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      ::close(fd_);
      throw std::runtime_error("cannot map the request body");
    }
  }
}

Handler::BodyFile::~BodyFile() {
  if (map_) ::munmap(map_, size_);
  ::close(fd_);
}

std::unique_ptr<Handler::BodyFile> Handler::_read_body_to_file(size_t limit) {
  uint64_t length = 0;
  try {
    length = content_length();
  } catch (const JsonBodyError&) {
    throw HttpError(400, json{{"error", _m("Content-Length 不是整數", "Content-Length is not a whole number")}});
  }
  if (length > limit)
    throw HttpError(413, json{{"error", _m("上傳內容太大", "Request body too large")}});
  // Unnamed, in the system's temporary folder: no watched folder ever sees it, and it is
  // gone when closed.
  const std::string dir = std::filesystem::temp_directory_path().string();
  // Not every file system supports O_TMPFILE. The fallback creates a named file and unlinks it at
  // once, which leaves the open descriptor usable.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    std::string name = dir + "/kb-upload-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for the upload");
    ::unlink(name.c_str());
  }
  // Owns fd from here on, so each later throw or early return closes it. Size 0 means that nothing
  // is mapped yet.
  auto file = std::make_unique<BodyFile>(fd, 0);
  if (body_read_ || length == 0) return file;
  body_read_ = true;
  std::string block(size_t{1} << 16, '\0');
  uint64_t got = 0;
  while (got < length) {
    // Asks for no more than what is left of the announced body: 150000 bytes need at least three
    // reads, of up to 65536, 65536 and 18928 bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - got));
    const size_t n = connection_.read_some(block.data(), want);
    if (n == 0) break;
    // write may take only part of the block, so the loop goes on from done; an interrupted call is
    // repeated.
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, block.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("cannot write the upload to a temporary file");
      done += static_cast<size_t>(w);
    }
    got += n;
  }
  if (got < length) throw incomplete_body();
  // The first BodyFile closes fd when this method returns, so the mapped one needs a descriptor of
  // its own. The file now holds exactly length bytes, which keeps the mapping within its end.
  const int dup = ::dup(fd);
  if (dup < 0) throw std::runtime_error("cannot map the request body");
  return std::make_unique<BodyFile>(dup, static_cast<size_t>(length));
}

bool Handler::_strict_flag(const json& body, const char* key) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw HttpError(400, invalid_json_body());
  return it->get<bool>();
}

json Handler::_read_json_body() {
  // Called directly so that a bad length leaves as JsonBodyError, which _json_body can map to the
  // route's reaction; _read_body would turn it into an HttpError first.
  const uint64_t length = content_length();
  if (length > kMaxJsonBody)
    throw HttpError(413, json{{"error", _m("上傳內容太大", "Request body too large")}});
  if (length == 0) return json::object();
  const std::string bytes = _read_body(kMaxJsonBody);
  // Also reached when the body was read before: the caller then gets an empty object, not the
  // earlier content.
  if (bytes.empty()) return json::object();
  try {
    return core::parse_json(bytes);
  } catch (const std::exception& e) {
    throw JsonBodyError(e.what());
  }
}

json Handler::_json_body() { return _json_body(route_ ? route_->on_bad_json : BadJson::kInvalidJson); }

json Handler::_json_body(BadJson reaction) {
  // A route declared without a JSON body that reads one anyway gets the strict reaction.
  if (reaction == BadJson::kNone) reaction = BadJson::kInvalidJson;
  json body;
  bool had_bytes = false;
  try {
    // Stands inside the try because content_length throws on a malformed header.
    had_bytes = content_length() > 0;
    body = _read_json_body();
  } catch (const JsonBodyError& e) {
    switch (reaction) {
      case BadJson::kEmptyObject: return json::object();
      case BadJson::kErrorText: throw HttpError(400, json{{"error", _err(e)}});
      // kEmptyBodyOnly lands here too: bytes that do not parse are refused, not taken for an empty
      // body.
      default: throw HttpError(400, invalid_json_body());
    }
  }
  // What goes on below is valid JSON of another type, such as [1] or null.
  if (body.is_object()) return body;
  switch (reaction) {
    case BadJson::kEmptyObject: return json::object();
    case BadJson::kEmptyBodyOnly:
      if (!had_bytes) return json::object();
      throw HttpError(400, invalid_json_body());
    case BadJson::kErrorText:
      throw HttpError(400, json{{"error", _m("JSON 內容必須是物件", "JSON body must be an object")}});
    default: throw HttpError(400, invalid_json_body());
  }
}

std::optional<std::string> Handler::_multipart_boundary() const { return multipart_boundary(header("Content-Type")); }

namespace {

// Runs the parser and turns only MultipartError into a 400 in the UI language; other exceptions
// pass unchanged.
template <class Parse>
auto parse_or_400(const Handler& h, Parse parse) {
  try {
    return parse();
  } catch (const MultipartError&) {
    throw HttpError(400, json{{"error", h._m("上傳內容的格式與 boundary 不符", "The upload body does not match its boundary")}});
  }
}

}  // namespace

UploadResult Handler::_parse_multipart(std::string_view body, std::string_view boundary,
                                       const UploadClassifier& classify) const {
  UploadResult result;
  const auto files = parse_or_400(*this, [&] { return multipart_files(body, boundary); });
  // Runs outside parse_or_400 and only after the whole body has parsed, so a malformed later part
  // cannot leave earlier ones already classified.
  for (const auto& file : files) classify(file, result);
  return result;
}

MultipartForm Handler::_parse_multipart_full(std::string_view body, std::string_view boundary) const {
  return parse_or_400(*this, [&] { return parse_multipart_full(body, boundary); });
}

void Handler::_send(int status, const json& body, std::string_view content_type, const Headers& extra) {
  _send_bytes(status, core::dump_compact(body), content_type, extra);
}

void Handler::_send_bytes(int status, std::string_view body, std::string_view content_type, const Headers& extra) {
  Headers headers;
  headers.reserve(extra.size() + 2);
  // The charset is appended here, so callers pass the bare type.
  headers.emplace_back("Content-Type", std::string(content_type) + "; charset=utf-8");
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  headers.insert(headers.end(), extra.begin(), extra.end());
  _write_answer(status, headers, body);
}

void Handler::_send_error(int status, std::string_view zh, std::string_view en, const json& fields) {
  json body{{"error", _m(zh, en)}};
  // Fields are copied after the message, so one named "error" replaces it.
  for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  _send(status, body);
}

void Handler::_send_error(int status, const std::exception& e) { _send(status, json{{"error", _err(e)}}); }

void Handler::_write_answer(int status, const Headers& headers, std::string_view body) {
  // Set before the write, so an answer counts as begun even when the client has gone.
  answered_ = true;
  const std::string head = format_head(status, headers);
  // Up to 64 KiB, head and body go out in one write. A larger body is sent separately to spare a
  // copy, and only if the head got through.
  if (body.size() <= (size_t{1} << 16)) {
    connection_.write_all(head + std::string(body));
  } else if (connection_.write_all(head)) {
    connection_.write_all(body);
  }
}

JsonLinesStream& Handler::_open_stream(int status, const Headers& headers) {
  // A second call returns the stream already open and ignores its status and headers, since the
  // head has been sent.
  if (!stream_) {
    stream_ = std::make_unique<JsonLinesStream>(connection_);
    answered_ = true;
    stream_->begin(status, headers);
  }
  return *stream_;
}

bool Handler::client_gone() const { return connection_.gone(); }

}  // namespace kb::http
