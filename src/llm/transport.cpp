#include "llm/transport.h"

#include <chrono>

#include "core/http_client.h"
#include "core/text.h"
#include "llm/endpoints.h"
#include "llm/errors.h"

namespace kb::llm::detail {

namespace {

constexpr size_t kMaxWholeAnswer = 64 * 1024 * 1024;

// Splits a byte stream into lines as they complete; the last line needs no line feed.
// An event stream may end its lines with CR, LF or CRLF; a CRLF cut between two reads
// only adds an empty line, which is skipped.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}
  bool feed(std::string_view bytes) {
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find_first_of("\r\n", start)) != std::string::npos; start = nl + 1) {
      if (!emit(std::string_view(buffer_).substr(start, nl - start))) {
        buffer_.clear();
        return false;
      }
    }
    buffer_.erase(0, start);
    return true;
  }
  bool finish() {
    std::string rest;
    rest.swap(buffer_);
    return rest.empty() || emit(rest);
  }

 private:
  bool emit(std::string_view raw) {
    std::string line = core::trim(core::to_valid_utf8(raw));
    if (line.empty()) return true;
    return sink_(line);
  }
  const LineSink& sink_;
  std::string buffer_;
};

core::HttpRequest make_request(const std::string& url, const Headers& headers, const json& body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = core::dump_compact(body);
  req.step_timeout = request_timeout();
  req.follow_redirects = false;
  return req;
}

[[noreturn]] void raise_transport(const core::HttpError& e) {
  using K = core::HttpError::Kind;
  const auto error = [&](LlmError::Kind kind, const std::string& en, const std::string& zh) {
    return LlmError(kind, en + ": " + e.what(), 0, "", "", "", "", zh + ":" + e.what());
  };
  switch (e.kind()) {
    case K::kTimeout:
      throw error(LlmError::Kind::kTimeout, "timed out", "等候逾時");
    case K::kTls:
      throw error(LlmError::Kind::kConnection, "TLS verification failed", "TLS 憑證驗證失敗");
    case K::kBrokenAnswer:
      throw error(LlmError::Kind::kConnection, "the answer broke off", "回答中途斷線");
    case K::kConnect:
      throw error(LlmError::Kind::kConnection, "connection failed", "連線失敗");
    default:
      throw error(LlmError::Kind::kConnection, "request failed", "請求失敗");
  }
}

// Runs one POST: the body goes to on_bytes while the status is 2xx; any other status
// keeps the start of the body and raises it as an HTTP error.
bool exchange(const std::string& url, const Headers& headers, const json& body,
              const std::function<bool(std::string_view)>& on_bytes) {
  int status = 0;
  std::string reason;
  std::string error_body;
  bool error_status = false;
  core::HttpResponse r;
  try {
    r = core::http_request(
        make_request(url, headers, body),
        [&](const core::HttpHead& head) {
          status = head.status;
          reason = head.reason;
          error_status = status < 200 || status > 299;
          return true;
        },
        [&](std::string_view piece) {
          if (error_status) {
            error_body.append(piece.substr(0, LlmError::kBodyExcerptBytes - error_body.size()));
            return error_body.size() < LlmError::kBodyExcerptBytes;
          }
          return on_bytes(piece);
        });
  } catch (const core::HttpError& e) {
    if (!error_status) raise_transport(e);
  }
  if (error_status) {
    std::string excerpt = core::to_valid_utf8(error_body);
    // The server's own words go into the message, so the console and every screen that
    // shows the error say why (a context overflow, a wrong model name), not only the status.
    auto [message, type] = server_error_of(excerpt);
    std::string text = "HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason);
    std::string text_zh = "HTTP 錯誤 " + std::to_string(status) + (reason.empty() ? "" : ":" + reason);
    if (!message.empty()) {
      text += " (" + message + ")";
      text_zh += "(" + message + ")";
    }
    throw LlmError(LlmError::Kind::kHttpStatus, text, status, reason, excerpt, message, type, text_zh);
  }
  return !r.stopped;
}

}  // namespace

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool post_lines(const std::string& url, const Headers& headers, const json& body, const LineSink& on_line) {
  LineSplitter splitter(on_line);
  bool ended_early = false;
  const bool completed = exchange(url, headers, body, [&](std::string_view piece) {
    if (!splitter.feed(piece)) {
      ended_early = true;
      return false;
    }
    return true;
  });
  if (!completed || ended_early) return false;
  return splitter.finish();
}

std::string post_whole(const std::string& url, const Headers& headers, const json& body) {
  std::string out;
  exchange(url, headers, body, [&](std::string_view piece) {
    if (out.size() + piece.size() > kMaxWholeAnswer) {
      throw LlmError(LlmError::Kind::kBadAnswer, "the answer is larger than the client accepts");
    }
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace kb::llm::detail
