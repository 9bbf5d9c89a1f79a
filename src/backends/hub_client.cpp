/*
 * Lists and downloads repository files from a model hub over HTTP, keeping no state between calls.
 * Both entry points first work out the endpoint and its origin, then build each request with
 * hub_request, which decides by origin whether the token goes along. Redirects and next-page links
 * are followed by hand: resolve turns the target into a full URL, and the next turn of the loop
 * builds a fresh request for it. A download goes into a partial file as it arrives, has its length
 * checked, and is renamed to its final place last.
 */
#include "backends/hub_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "core/links.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

constexpr int kMaxRedirects = 5;
constexpr double kStepTimeout = 60.0;

// The partial file opened to append to (or emptied first), never through a link; nullptr
// with errno set when it cannot be.
FILE* open_partial(const fs::path& partial, bool append) {
  try {
    const int fd = core::open_for_write(partial, append ? core::WriteMode::append : core::WriteMode::truncate);
    FILE* f = ::fdopen(fd, append ? "ab" : "wb");
    // The stream owns the descriptor only once fdopen succeeds, so after a failure it must be
    // closed here or it would leak.
    if (!f) ::close(fd);
    return f;
  } catch (const core::WriteRefusedError&) {
    // download_file reports strerror(errno), so a refused link is turned into ELOOP, whose text
    // speaks of symbolic links.
    errno = ELOOP;
  } catch (const std::exception&) {
  }
  return nullptr;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // curl allocates the text, so it is copied and then released with curl_free. A part the URL does
  // not have comes back empty, just like an error.
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// `ref` resolved against `base` (either may be empty). Nothing when it does not parse;
// `scheme` receives the lower-cased scheme.
std::optional<std::string> resolve(const std::string& base, const std::string& ref, std::string& scheme) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  scheme = core::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  // A fragment is not part of what is sent to a server, so it is dropped before the URL is read
  // back.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string out = url_part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Works on bytes, so a UTF-8 character becomes several escapes: a space gives %20 and "é" gives
// %C3%A9. A slash is escaped too, which is why hub_resolve_url splits the path first.
std::string percent_encode(const std::string& segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Both hub headers are optional. With code GatedRepo and message "ask first", a 403 reads "HTTP
// 403 GatedRepo (ask first): <url>"; with neither, "HTTP 403: <url>".
std::string status_error(const core::HttpHead& head, const std::string& url) {
  std::string text = "HTTP " + std::to_string(head.status);
  const std::string code = head.header("X-Error-Code");
  if (!code.empty()) text += " " + code;
  const std::string message = head.header("X-Error-Message");
  if (!message.empty()) text += " (" + message + ")";
  return text + ": " + url;
}

core::HttpRequest hub_request(const std::string& url, const std::string& hub_origin, const std::string& token) {
  core::HttpRequest req;
  req.url = url;
  req.step_timeout = kStepTimeout;
  // Redirects come back to the caller, so that the origin test below is made again for every new
  // target. Left to the HTTP layer, the header chosen for the first URL would not be decided
  // afresh.
  req.follow_redirects = false;
  req.headers.emplace_back("User-Agent", "kb-server-hub-client");
  if (!token.empty() && origin_of(url) == hub_origin) req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

// The target of `Link: <...>; rel="next"`, or the empty text.
std::string next_link(const std::string& header) {
  // Goes through the links one by one, taking the parameters between '>' and the next comma. For
  // `<a>; rel="prev", <b>; rel="next"` the first link does not match, the search resumes at its
  // '>', and b is returned.
  size_t at = 0;
  while ((at = header.find('<', at)) != std::string::npos) {
    const size_t close = header.find('>', at);
    if (close == std::string::npos) break;
    const size_t end = header.find(',', close);
    const std::string params = header.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    if (core::contains(core::ascii_lower(params), "rel=\"next\"") || core::contains(core::ascii_lower(params), "rel=next")) {
      return header.substr(at + 1, close - at - 1);
    }
    at = close;
  }
  return "";
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  return core::ascii_lower(url_part(u.get(), CURLUPART_SCHEME) + "://" + url_part(u.get(), CURLUPART_HOST) + ":" +
                           url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

std::string hub_endpoint() {
  std::string ep = settings::env_text("KB_HF_ENDPOINT", "");
  // Trimmed before the test, so a setting of blanks alone counts as unset.
  ep = core::trim(ep);
  if (ep.empty()) ep = "https://huggingface.co";
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

std::string hub_resolve_url(const std::string& endpoint, const std::string& repo, const std::string& path) {
  std::vector<std::string> segs;
  // Encoding segment by segment keeps the slashes as separators: "sub dir/a#1.gguf" becomes
  // "sub%20dir/a%231.gguf". Without it the '#' would start a fragment and cut the name short. The
  // repo goes in as given.
  for (const auto& s : core::split(path, "/")) segs.push_back(percent_encode(s));
  return endpoint + "/" + repo + "/resolve/main/" + core::join(segs, "/");
}

std::vector<HubFile> list_files(const std::string& repo, const std::string& token) {
  const std::string endpoint = hub_endpoint();
  const std::string origin = origin_of(endpoint);
  std::string url = endpoint + "/api/models/" + repo + "/tree/main?recursive=true";
  std::vector<HubFile> out;
  for (int page = 0; !url.empty(); ++page) {
    // Bounds the loop in case the next links lead round in a circle.
    if (page >= 10000) throw HubError("too many pages in the file list of " + repo);
    core::HttpResponse r;
    try {
      r = core::http_fetch(hub_request(url, origin, token));
    } catch (const core::HttpError& e) {
      throw HubError(std::string(e.what()) + ": " + url);
    }
    if (r.head.status != 200) throw HubError(status_error(r.head, url));
    if (r.truncated) throw HubError("file list too large: " + url);
    const auto parsed = core::try_parse_json(r.body);
    if (!parsed || !parsed->is_array()) throw HubError("the hub's file list is not a JSON list: " + url);
    for (const auto& e : *parsed) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      // An entry without a type is taken as a file; one with any other type, such as a directory,
      // is passed over.
      if (e.contains("type") && e["type"] != "file") continue;
      HubFile f{e["path"].get<std::string>(), std::nullopt};
      // The entry's own size comes first, then the one in its lfs object. A negative or fractional
      // number is not unsigned and is ignored, which leaves the size empty and the listing intact.
      if (e.contains("size") && e["size"].is_number_unsigned()) {
        f.size = e["size"].get<uint64_t>();
      } else if (e.contains("lfs") && e["lfs"].is_object() && e["lfs"].contains("size") &&
                 e["lfs"]["size"].is_number_unsigned()) {
        f.size = e["lfs"]["size"].get<uint64_t>();
      }
      out.push_back(std::move(f));
    }
    const std::string next = next_link(r.head.header("Link"));
    url.clear();
    if (!next.empty()) {
      std::string scheme;
      // A relative link is resolved against the address that really answered, when that is known.
      const auto resolved = resolve(r.effective_url.empty() ? endpoint : r.effective_url, next, scheme);
      if (!resolved || (scheme != "http" && scheme != "https")) throw HubError("bad next-page link in the file list of " + repo);
      url = *resolved;
    }
  }
  return out;
}

fs::path download_file(const std::string& repo, const std::string& path, const fs::path& dest, const std::string& token,
                       std::optional<uint64_t> listed_size) {
  const std::string endpoint = hub_endpoint();
  const std::string origin = origin_of(endpoint);
  const fs::path final_path = dest / fs::path(path);
  const fs::path partial = dest / ".cache" / fs::path(path + ".incomplete");
  std::error_code ec;
  fs::create_directories(partial.parent_path(), ec);
  if (ec) throw HubError("cannot create " + partial.parent_path().string() + ": " + ec.message());

  std::string url = hub_resolve_url(endpoint, repo, path);
  bool retried_whole = false;
  for (int hop = 0;; ++hop) {
    // Measured again on each hop, because a restart after a 416 removes the partial. A partial of
    // 40 bytes asks for "bytes=40-", the first byte still needed.
    const uint64_t have = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
    core::HttpRequest req = hub_request(url, origin, token);
    if (have > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");

    std::unique_ptr<FILE, FileCloser> out;
    // Filled in by the head callback, so the status and length can still be read when the request
    // ends in an exception.
    core::HttpHead head;
    std::string location;
    std::string write_error;
    uint64_t received = 0;
    uint64_t start = 0;       // bytes of the file before this answer's body
    bool too_large = false;   // the file grew past the size the listing gave
    core::HttpResponse r;
    // Called only when too_large is set, which happens only with a listed size, so the dereference
    // below holds. The file is closed before it is removed.
    auto refuse_too_large = [&] {
      out.reset();
      fs::remove(partial, ec);  // not a file to resume: the hub sends something else
      throw HubError("the file is larger than the " + std::to_string(*listed_size) + " bytes the hub listed: " + path);
    };
    try {
      r = core::http_request(
          req,
          [&](const core::HttpHead& h) {
            head = h;
            if (is_redirect(h.status)) {
              location = h.header("Location");
              return false;
            }
            // The partial is opened only beyond this point, so the body of an error or a redirect
            // never reaches it and the bytes already there survive.
            if (h.status != 200 && h.status != 206) return false;
            start = h.status == 206 ? have : 0;
            const std::string length = h.header("Content-Length");
            // Refuses before a byte is written. With 100 bytes listed and 40 on disk, a 206 of 60
            // passes and one of 61 does not. Fewer than 20 digits always fit in 64 bits, so stoull
            // cannot overflow here.
            if (listed_size && core::is_ascii_digits(length) && length.size() < 20 &&
                start + std::stoull(length) > *listed_size) {
              too_large = true;
              return false;
            }
            // 206 appends to the partial; 200 is the whole body again, so it starts over.
            out.reset(open_partial(partial, h.status == 206));
            if (!out) {
              write_error = std::strerror(errno);
              return false;
            }
            // Unbuffered: the bytes below the destination grow as they arrive.
            std::setvbuf(out.get(), nullptr, _IONBF, 0);
            return true;
          },
          [&](std::string_view piece) {
            // Repeats the size test on the bytes that really arrive, since Content-Length may be
            // absent or untrue.
            if (listed_size && start + received + piece.size() > *listed_size) {
              too_large = true;
              return false;
            }
            if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
              write_error = std::strerror(errno);
              return false;
            }
            received += piece.size();
            return true;
          });
    } catch (const core::HttpError& e) {
      // Stopping from a callback may end the request by exception or by a normal return, so the
      // flag is tested on both ways out and its message comes before a transport error.
      if (too_large) refuse_too_large();
      out.reset();
      const std::string length = head.header("Content-Length");
      if (e.kind() == core::HttpError::Kind::kBrokenAnswer && core::is_ascii_digits(length)) {
        throw HubError("the download broke off: " + std::to_string(received) + " of " + length + " bytes arrived: " + url);
      }
      throw HubError(std::string(e.what()) + " (" + std::to_string(received) + " bytes arrived): " + url);
    }
    if (too_large) refuse_too_large();
    if (out && std::fflush(out.get()) != 0 && write_error.empty()) write_error = std::strerror(errno);
    out.reset();
    if (!write_error.empty()) throw HubError("cannot write " + partial.string() + ": " + write_error);

    if (is_redirect(head.status)) {
      if (location.empty()) throw HubError(status_error(head, url));
      // hop counts from 0, so the redirects at hops 0 to 4 are followed and a sixth one fails.
      if (hop + 1 > kMaxRedirects) throw HubError("too many redirects (more than 5): " + url);
      std::string scheme;
      // Location may be relative, so it is resolved against the URL just asked, not against the
      // endpoint.
      const auto next = resolve(url, location, scheme);
      if (!next) throw HubError("bad redirect target: " + location);
      if (scheme != "http" && scheme != "https") throw HubError("redirect to a scheme other than http or https: " + location);
      url = *next;
      continue;
    }
    if (head.status == 416 && have > 0 && !retried_whole) {
      // The partial does not fit the file any more: start over once.
      retried_whole = true;
      fs::remove(partial, ec);
      url = hub_resolve_url(endpoint, repo, path);
      // The loop's ++hop makes this 0, so the fresh attempt has its full number of redirects
      // again.
      hop = -1;
      continue;
    }
    if (head.status != 200 && head.status != 206) throw HubError(status_error(head, url));
    const std::string length = head.header("Content-Length");
    if (!length.empty() && core::is_ascii_digits(length)) {
      const uint64_t want = std::stoull(length);
      // Both numbers cover this answer's body alone: a 206 that resumes at 40 of 100 bytes
      // announces 60, and received also starts at 0. On a short body the partial stays for the
      // next call to resume.
      if (received < want) {
        throw HubError("the download broke off: " + std::to_string(received) + " of " + std::to_string(want) +
                       " bytes arrived: " + url);
      }
    }
    fs::create_directories(final_path.parent_path(), ec);
    // Reached with the stream closed and the length checked. The partial lies under the same dest,
    // so this is normally a plain rename without a copy.
    fs::rename(partial, final_path, ec);
    if (ec) throw HubError("cannot move " + partial.string() + " into place: " + ec.message());
    return final_path;
  }
}

}  // namespace kb::backends
