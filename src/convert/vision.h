// Figure descriptions: the images of a source's images folder, described one per request
// by the build backend when it can take images, and cached in `_descriptions.json` in the
// same folder, so an image is asked about once.
//
// `available` probes the backend's server root (`/props`); `describe` asks about one image;
// `describe_folder` runs a folder with the cache and a limit of new descriptions per run;
// `figure_descriptions` is the build's hook (installed into the ingest roads by the
// server's main). Nothing here stops a build: failures skip one image, and a backend that
// cannot see images ends the run with what was gathered.
//
// Thread-safety: stateless apart from the limit, read once; the build loop is the one
// caller. The cache file is replaced whole (atomic rename), so readers see old or new.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::convert {

namespace fs = std::filesystem;

// The backend cannot take images at all (no multimodal projector loaded, or not supported).
class VisionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Smallest and largest image file that is described.
inline constexpr size_t MIN_BYTES = 8192;
inline constexpr size_t MAX_BYTES = 8388608;

// KB_VISION_MAX_IMAGES (default 20): most images newly described per folder and run. Read
// once, at the first use.
int max_images();

// Whether the build backend can take images now: GET <server root>/props. Without a URL,
// the build target's endpoint gives the server root.
bool available(const std::optional<std::string>& base_url = std::nullopt, double timeout = 2.0);

// The description of one image file, in "zh" or "en" ("en" when lang begins with "en").
// Throws core::ValueError for a file it does not describe (extension, size), ImageTooLarge
// for a picture declaring more pixels than may be decoded (it is never sent),
// VisionUnavailable when the backend says it cannot see images, llm::LlmError otherwise.
std::string describe(const fs::path& image, const std::string& lang = "zh", int max_tokens = 512,
                     const std::string& context = "");

struct FigureDescription {
  std::string file;
  std::string text;
};

using VisionLog = std::function<void(std::string_view line)>;

// Describes the folder's images not yet described (at most `limit`, default max_images()),
// reusing cached descriptions; rewrites `_descriptions.json` when the list is not empty.
// Returns every description, sorted by file name. `log` defaults to the console.
std::vector<FigureDescription> describe_folder(const fs::path& folder, const std::string& lang = "zh",
                                               const std::string& context = "",
                                               std::optional<int> limit = std::nullopt, const VisionLog& log = {});

// The build's figure hook: the descriptions of a source's images, in the entry's language
// with the source name as context; nothing (after saying so) when the backend cannot see.
std::vector<std::pair<std::string, std::string>> figure_descriptions(const std::string& source_name,
                                                                     const std::string& lang);

}  // namespace kb::convert
