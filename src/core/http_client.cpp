/*
 * Performs one blocking HTTP transfer with libcurl, handing the answer to the caller's sinks as it
 * arrives or collecting it into a bounded string. The callbacks share one Transfer living on the
 * stack of http_request: header lines build the head, body bytes deliver the head first and then
 * themselves, and progress reports keep the idle clock fresh. The loop in http_request drives them
 * on the calling thread and ends the transfer when nothing has moved for step_timeout. Sink
 * exceptions are parked in Transfer and rethrown once libcurl has returned, while transport
 * failures become HttpError.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace kb::core {

namespace {

using Clock = std::chrono::steady_clock;

// curl_easy_init would otherwise run the global setup itself on first use, which is not guarded
// against concurrent first calls in every libcurl; call_once makes other threads wait until it is
// complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpHeadSink* on_head = nullptr;
  const HttpBodySink* on_body = nullptr;
  HttpHead head;
  bool head_delivered = false;
  bool stopped = false;
  // Holds what a sink threw inside on_body_bytes, because an exception must not unwind through
  // libcurl's C frames.
  std::exception_ptr sink_error;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  void touch() { last_activity = Clock::now(); }

  // The head goes to the caller once, when the final answer's first body byte (or its
  // end) arrives; an interim answer (100 Continue, a redirect not followed) never does.
  bool deliver_head() {
    // A true result means the transfer may go on, also when the head went out earlier; an empty
    // sink counts as consent.
    if (head_delivered) return true;
    head_delivered = true;
    if (*on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Takes one header line, which libcurl passes without a terminating zero. Returning the full n
// means it was accepted; any other value would abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new head (after 100 Continue or a followed redirect).
    t->head = HttpHead{};
    const size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". In "HTTP/2 200" there is
    // no second space, so the rest of the line is the code and the reason stays empty.
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      // stoi throws on text that is no number or does not fit an int; the status then reads 0.
      try {
        t->head.status = std::stoi(code);
      } catch (...) {
        t->head.status = 0;
      }
      if (sp2 != std::string_view::npos) t->head.reason = trim(rest.substr(sp2 + 1));
    }
    return n;
  }
  const size_t colon = line.find(':');
  // Skips the blank line that ends the head and lines without a name. Repeated names are kept as
  // separate entries in arrival order.
  if (colon != std::string_view::npos && colon > 0) {
    t->head.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  try {
    // Returning 0 for a non-empty piece makes libcurl end the transfer with CURLE_WRITE_ERROR,
    // which http_request tells from a real failure by the stopped flag.
    if (!t->deliver_head()) return 0;
    if (n > 0 && *t->on_body && !(*t->on_body)(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
  } catch (...) {
    t->sink_error = std::current_exception();
    return 0;
  }
  return n;
}

// libcurl also calls this when nothing moves, so only a changed byte count resets the idle clock;
// otherwise a stalled transfer would never expire. Counting uploaded bytes keeps a long request
// body from looking idle.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->touch();
  }
  return 0;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::kConnect;
    // Running out of time while connecting also arrives as this code, so it is reported as
    // kTimeout and not as kConnect.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Kind::kTls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError::Kind::kBrokenAnswer;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::kBadRequest;
    default:
      return HttpError::Kind::kOther;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Names compare without regard to case. The first match wins, and a missing header cannot be told
// from one with an empty value.
std::string HttpHead::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return "";
}

HttpResponse http_request(const HttpRequest& request, const HttpHeadSink& on_head, const HttpBodySink& on_body) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpError(HttpError::Kind::kOther, "could not create an HTTP handle");
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  t.on_head = &on_head;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // At least 1 ms, since libcurl takes a connect timeout of 0 as its own default.
  const long step_ms = static_cast<long>(std::max(1.0, request.step_timeout * 1000.0));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, step_ms);
  // Without a positive total_timeout the whole transfer has no limit, only the idle limit of each
  // step.
  if (request.total_timeout > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, request.total_timeout * 1000.0)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  curl_slist* raw_list = nullptr;
  for (const auto& [k, v] : request.headers) {
    // libcurl drops "Name:" (it disables that header); "Name;" sends it with an empty value.
    raw_list = curl_slist_append(raw_list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const std::string method = ascii_lower(request.method) == "get" ? "GET" : request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows the head; with only the verb changed it would wait for
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy, so request.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_multi_add_handle(multi.get(), h);
  bool connected_noted = false;
  bool idle_expired = false;
  int running = 1;
  while (running) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) break;
    if (!running) break;
    if (!connected_noted) {
      // Connecting is its own step: the wait for the answer starts when it is done.
      curl_off_t connected = 0;
      if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) {
        connected_noted = true;
        t.touch();
      }
    }
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
    if (idle.count() > step_ms) {
      idle_expired = true;
      break;
    }
    // Sleeps at most 100 ms, and less near the deadline: with a step of 30000 ms and 29950 ms idle
    // it waits 50. The lower bound of 1 avoids a busy loop when both are equal.
    const int wait_ms = static_cast<int>(std::min<long>(100, std::max<long>(1, step_ms - idle.count())));
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  // The result must be read before the handle is removed, as removal discards its pending message.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);

  // Comes before the result check, which would otherwise report the sink's exception as a plain
  // write error.
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  // An expired wait leaves no finished message, so result is still CURLE_OK and this flag alone
  // marks the failure.
  if (idle_expired) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", request.step_timeout);
    throw HttpError(HttpError::Kind::kTimeout, std::string("no data for ") + seconds + " seconds");
  }

  HttpResponse response;
  response.stopped = t.stopped;
  if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    throw HttpError(kind_of(result), detail);
  }
  // An answer without a body never reaches on_body_bytes, so its head is delivered here, before it
  // is moved into the response. The sink may still refuse it, hence stopped is copied again below.
  if (!t.stopped && !t.head_delivered) t.deliver_head();
  response.stopped = t.stopped;
  response.head = std::move(t.head);
  char* effective = nullptr;
  // The string belongs to the handle and is copied before the handle is freed.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  }
  return response;
}

HttpResponse http_fetch(const HttpRequest& request, size_t max_body) {
  std::string body;
  bool truncated = false;
  HttpResponse r = http_request(request, nullptr, [&](std::string_view piece) {
    // With max_body 10 and 8 bytes held, a piece of 5 adds 2 and ends the transfer; a body of
    // exactly 10 is not truncated. The held size never exceeds max_body, so the subtraction cannot
    // wrap.
    if (body.size() + piece.size() > max_body) {
      body.append(piece.substr(0, max_body - body.size()));
      truncated = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  r.body = std::move(body);
  r.truncated = truncated;
  // The stop came from the size limit and not from a caller's sink, so only truncated reports it.
  if (truncated) r.stopped = false;
  return r;
}

}  // namespace kb::core
