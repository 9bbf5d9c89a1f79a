// The model-hub client: the hub's HTTP API at KB_HF_ENDPOINT (default
// https://huggingface.co, read at each use) on the program's HTTP client.
//
// - list_files: GET /api/models/<repo>/tree/main?recursive=true, following the
//   `Link: <...>; rel="next"` pages; directories are left out, a size may be missing.
// - download_file: GET /<repo>/resolve/main/<path>, following at most 5 redirects (http and
//   https only). Bytes go to <dest>/.cache/<path>.incomplete, resumed with Range when a
//   partial exists (a 200 answer starts over), and are renamed to <dest>/<path> when whole.
//   A body shorter than its Content-Length is an error that keeps the partial.
// The token goes as "Authorization: Bearer" to the hub's own scheme, host and port only,
// never to a redirect target elsewhere; no error text carries it.
//
// Stateless: any number of threads may call at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"

namespace kb::backends {

namespace fs = std::filesystem;

// A failure talking to the hub: an HTTP error status (with the hub's X-Error-Code when it
// sent one) or a transport failure.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HubFile {
  std::string path;
  std::optional<uint64_t> size;
};

// "scheme://host:port" of a URL, lower-cased, the default port filled in; empty when the
// URL does not parse.
std::string origin_of(const std::string& url);

// The endpoint in force: KB_HF_ENDPOINT without trailing slashes, else the public hub.
std::string hub_endpoint();

// "<endpoint>/<repo>/resolve/main/<path>" with each path segment percent-encoded.
std::string hub_resolve_url(const std::string& endpoint, const std::string& repo, const std::string& path);

std::vector<HubFile> list_files(const std::string& repo, const std::string& token);

// Asked before bytes of a file the listing gave no size for are written, with the file's
// path and how many bytes are about to be: a refusal stops the download.
using RoomCheck = std::function<std::optional<core::BiRuntimeError>(const std::string& path, uint64_t bytes)>;

// Downloads one file into dest (the path must already be checked as safe) and returns
// where it landed. Throws HubError; partial bytes of a broken-off answer stay for the next
// attempt. A file that would grow past its listed size, a file without one that `room`
// refuses (its refusal is thrown) and a write that found the disk full are stopped, their
// partial removed.
fs::path download_file(const std::string& repo, const std::string& path, const fs::path& dest,
                       const std::string& token, std::optional<uint64_t> listed_size = std::nullopt,
                       const RoomCheck& room = {});

}  // namespace kb::backends
