/*
 * Turns image files into text for indexing by posting each one, embedded in a JSON chat request,
 * to the configured build backend. figure_descriptions probes the backend and passes a folder on
 * to describe_folder, which separates images with a stored description from fresh ones and calls
 * describe for the fresh ones. describe reports trouble by exception, and the type steers the
 * loop: VisionUnavailable ends the run, while another std::exception costs one image. The JSON
 * file beside the images carries results from one run to the next.
 */
#include "convert/vision.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "convert/console.h"
#include "convert/images.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "llm/endpoints.h"
#include "llm/errors.h"
#include "llm/reasoning.h"
#include "settings/config.h"
#include "wiki/figures.h"

namespace kb::convert {

namespace {

// Kept in lower case with the dot, because describable_extension lower-cases before it compares. A
// new entry also needs a branch in mime_of, whose last line would otherwise label it image/bmp.
constexpr const char* EXTS[] = {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"};

const char* mime_of(const std::string& ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "image/bmp";
}

bool describable_extension(const fs::path& p) {
  const std::string ext = core::ascii_lower(p.extension().string());
  return std::find(std::begin(EXTS), std::end(EXTS), ext) != std::end(EXTS);
}

// Used for every language that does not begin with "en". Its numbered rules match those of
// PROMPT_EN, so change both together. write_cache records no prompt, so editing the text does not
// by itself renew stored descriptions.
const char* PROMPT_ZH =
    "你正在替一份技術文件建立索引,要把文件裡的一張圖轉成文字,讓看不到這張圖的人也能靠文字找到它。"
    "只描述圖上看得到的東西。\n"
    "1. 第一句說明這是哪一種圖(方塊圖、腳位圖、電路板配置圖、圖表、照片、表格等)。\n"
    "2. 逐字列出圖上所有的文字、標籤、數字、單位與腳位名稱,照原樣寫,不要翻譯或改寫。\n"
    "3. 說明圖上畫出的連接關係(哪個方塊接到哪裡、箭頭方向、訊號名稱)。\n"
    "4. 位置有意義時說明位置(上下左右、哪一側、排列順序)。\n"
    "5. 不要猜測圖上看不到的內容;看不清楚的地方就直接說看不清楚,不要編出看似合理的答案,"
    "因為這段描述會被當成文件內容建立索引並被搜尋。\n"
    "請用繁體中文回答。";

const char* PROMPT_EN =
    "You are indexing a technical document and turning one of its figures into text, so that someone "
    "who cannot see the figure can still find it. Describe only what is visible.\n"
    "1. Start with one sentence naming the kind of figure (block diagram, pinout, board layout, chart, "
    "photo, table, and so on).\n"
    "2. List every piece of text, label, number, unit and pin name exactly as written, without "
    "translating or rewording it.\n"
    "3. State the connections shown (which block connects to which, arrow directions, signal names).\n"
    "4. State positions where they matter (top, bottom, left, right, which side, the order of items).\n"
    "5. Do not guess at anything that is not visible; where something is unclear, say that it is "
    "unclear rather than inventing a plausible answer, because this description is indexed and "
    "searched as document text.\n"
    "Answer in English.";

// The server root of a chat-completions endpoint: trailing slashes, then
// "/chat/completions", then "/v1" removed.
std::string server_root(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The order of removal matters: "<root>/v1/chat/completions/" loses its slash, then these 17
  // characters, and only then ends in "/v1". Each suffix is optional.
  const std::string cc = "/chat/completions";
  if (url.size() >= cc.size() && url.compare(url.size() - cc.size(), cc.size(), cc) == 0)
    url.resize(url.size() - cc.size());
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url;
}

// Timeouts keep a kind of their own; every other transport failure becomes kConnection. It never
// returns, so describe can rely on its response being filled after the catch block.
[[noreturn]] void raise_transport(const core::HttpError& e) {
  using K = core::HttpError::Kind;
  if (e.kind() == K::kTimeout) throw llm::LlmError(llm::LlmError::Kind::kTimeout, std::string("timed out: ") + e.what());
  throw llm::LlmError(llm::LlmError::Kind::kConnection, std::string("request failed: ") + e.what());
}

// The file is replaced, not merged, so the list must hold the reused descriptions as well as the
// new ones, or the reused ones would be lost.
void write_cache(const fs::path& folder, const std::vector<FigureDescription>& list, const std::string& lang) {
  json images = json::object();
  for (const auto& d : list) images[d.file] = d.text;
  json doc = json::object();
  doc["lang"] = lang;
  doc["at"] = core::now_iso();
  doc["images"] = images;
  core::atomic_write(folder / wiki::DESC_FILE, core::dump_pretty(doc) + "\n");
}

}  // namespace

int max_images() {
  static const int value = [] {
    try {
      return static_cast<int>(settings::env_int("KB_VISION_MAX_IMAGES", 20));
    } catch (const std::exception&) {
      return 20;
    }
  }();
  return value;
}

// Every doubt counts as no: an unresolved target, a transport error, a status outside 2xx or a
// body that is not a JSON object gives false, not an exception.
bool available(const std::optional<std::string>& base_url, double timeout) {
  try {
    const std::string url = base_url ? *base_url : llm::_resolve_build_target().url;
    core::HttpRequest req;
    req.url = server_root(url) + "/props";
    req.step_timeout = timeout;
    const core::HttpResponse r = core::http_fetch(req, 4 * 1024 * 1024);
    if (r.head.status < 200 || r.head.status >= 300) return false;
    const auto props = core::try_parse_json(r.body);
    if (!props || !props->is_object()) return false;
    // A "modalities" object settles the answer alone, even when it says no; the search through key
    // names below is only for backends that do not report one.
    if (props->contains("modalities") && (*props)["modalities"].is_object()) {
      const json& m = (*props)["modalities"];
      return m.contains("vision") && core::truthy(m["vision"]);
    }
    for (const auto& [key, value] : props->items()) {
      const std::string k = core::ascii_lower(key);
      if (k.find("mmproj") != std::string::npos || k.find("vision") != std::string::npos) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// The checks run before the file is read or the target resolved, so a refused image costs no
// request. The result can be empty, which describe_folder takes as no description.
std::string describe(const fs::path& image, const std::string& lang, int max_tokens, const std::string& context) {
  const std::string name = image.filename().string();
  if (!describable_extension(image)) throw core::ValueError("不是支援的圖片格式:" + name);
  std::error_code ec;
  // The error_code overload lets an unreadable file end in a ValueError that names it, instead of
  // a filesystem_error.
  const uintmax_t size = fs::file_size(image, ec);
  if (ec) throw core::ValueError("讀不到圖片:" + name);
  // Both limits are inclusive: 8192 bytes pass and 8191 do not.
  if (size < MIN_BYTES) throw core::ValueError("圖太小,略過:" + name + "(" + std::to_string(size) + " bytes)");
  if (size > MAX_BYTES)
    throw core::ValueError("圖太大,略過:" + name + "(" + core::format_fixed(static_cast<double>(size) / 1e6, 1) +
                           " MB)");
  // A small file can still declare a huge picture, so the size on disk is not enough. When no
  // dimensions can be found, the image goes on without this check.
  if (const auto pixels = declared_image_file_size(image)) check_decodable(*pixels);

  const llm::LlmTarget target = llm::_resolve_build_target();
  const bool en = core::starts_with_ci(lang, "en");
  std::string text = en ? "Describe this image." : "描述這張圖。";
  if (!context.empty())
    text = (en ? "(This figure comes from: " + context + ")" : "（這張圖出自:" + context + "）") + "\n" + text;
  const std::string ext = core::ascii_lower(image.extension().string());
  // The image travels inside the request body, and base64 makes it a third larger: the largest
  // accepted file, 8388608 bytes, becomes 11184812 characters.
  const std::string data_uri =
      std::string("data:") + mime_of(ext) + ";base64," + core::base64_encode(core::read_file(image));

  json user_content = json::array();
  user_content.push_back({{"type", "text"}, {"text", text}});
  user_content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_uri}}}});
  json body = json::object();
  body["messages"] = json::array({json{{"role", "system"}, {"content", en ? PROMPT_EN : PROMPT_ZH}},
                                  json{{"role", "user"}, {"content", user_content}}});
  body["max_tokens"] = max_tokens;
  body["temperature"] = 0.1;
  // The reply is parsed below as one JSON object, which a streamed answer would not be.
  body["stream"] = false;
  if (target.model) body["model"] = *target.model;

  core::HttpRequest req;
  req.method = "POST";
  req.url = target.url;
  req.headers = {{"Content-Type", "application/json"}};
  if (target.key) req.headers.emplace_back("Authorization", "Bearer " + *target.key);
  req.body = core::dump_compact(body);
  req.step_timeout = llm::request_timeout();
  // The bearer key and the image go only to the configured URL; a 3xx answer falls into the status
  // check below and is reported as an error.
  req.follow_redirects = false;
  core::HttpResponse r;
  try {
    r = core::http_fetch(req);
  } catch (const core::HttpError& e) {
    raise_transport(e);
  }
  if (r.head.status < 200 || r.head.status >= 300) {
    // The body is repaired to valid UTF-8 before it is cut by code points, so the message never
    // ends inside a character. The word search below sees only this excerpt.
    const std::string excerpt = core::cp_prefix(core::to_valid_utf8(r.body), 200);
    const std::string low = core::ascii_lower(excerpt);
    // One of these words in an error body is read as a backend without image support. That choice
    // stops the whole folder run, where an LlmError would skip one image.
    if (low.find("mmproj") != std::string::npos || low.find("multimodal") != std::string::npos ||
        low.find("image") != std::string::npos)
      throw VisionUnavailable("這個後端沒有載入多模態投影器,看不了圖片。請到「模型設定 → 看圖能力」選一個 mmproj 檔。");
    throw llm::LlmError(llm::LlmError::Kind::kHttpStatus,
                        "HTTP " + std::to_string(r.head.status) + " " + r.head.reason + ": " + excerpt,
                        r.head.status, r.head.reason, excerpt);
  }
  const auto answer = core::try_parse_json(r.body);
  if (!answer || !answer->is_object())
    throw llm::LlmError(llm::LlmError::Kind::kBadAnswer, "the answer is not a JSON object");
  std::string content;
  // Each level is checked before it is entered, so an object without usable choices leaves the
  // content empty rather than throwing.
  if (answer->contains("choices") && (*answer)["choices"].is_array() && !(*answer)["choices"].empty()) {
    const json& first = (*answer)["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object())
      content = core::get_string(first["message"], "content");
  }
  return core::trim(llm::strip_reasoning(content));
}

std::vector<FigureDescription> describe_folder(const fs::path& folder, const std::string& lang,
                                               const std::string& context, std::optional<int> limit,
                                               const VisionLog& log) {
  const VisionLog say_line = log ? log : VisionLog([](std::string_view line) { say(line); });
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  // A limit of 0 asks for no new descriptions and returns just the stored ones.
  const int max_new = limit ? *limit : max_images();

  std::vector<std::string> candidates;
  // A listing error ends the loop with the names found so far. The separate type_ec keeps one
  // unreadable entry from ending it too.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (describable_extension(it->path())) candidates.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes it repeatable which images come first under the
  // limit.
  std::sort(candidates.begin(), candidates.end());

  const auto cached = wiki::load_descriptions(folder);
  std::vector<FigureDescription> out;
  std::vector<std::string> fresh;
  // Going through the files, not the cache, drops descriptions whose image is gone, from the
  // result and so from the rewritten file. A stored but empty description counts as fresh.
  for (const std::string& name : candidates) {
    const auto it = cached.find(name);
    if (it != cached.end() && !it->second.empty())
      out.push_back({name, it->second});
    else
      fresh.push_back(name);
  }
  if (!out.empty()) say_line("  [vision] 沿用 " + std::to_string(out.size()) + " 張已存的描述");

  int made = 0;
  for (const std::string& name : fresh) {
    // The limit counts descriptions made, not attempts: with a limit of 2 and three fresh images,
    // all three are tried if the first fails.
    if (made >= max_new) {
      say_line("  [vision] 圖片超過 " + std::to_string(max_new) + " 張,其餘略過(KB_VISION_MAX_IMAGES 可調)");
      break;
    }
    std::string text;
    try {
      text = describe(folder / name, lang, 512, context);
    } catch (const VisionUnavailable& e) {
      // This handler must stay ahead of the std::exception one, its base class; otherwise every
      // remaining image would be sent to a backend that cannot see.
      say_line(std::string("  [vision] ") + core::console_text(e));
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
      return out;
    } catch (const std::exception& e) {
      say_line("  [vision] 跳過 " + name + ":" + core::type_name(e) + ": " + core::console_text(e));
      continue;
    }
    // An empty answer is not stored, so the image is asked about again in the next run.
    if (text.empty()) continue;
    out.push_back({name, text});
    ++made;
    say_line("  [vision] " + name + " → " + std::to_string(core::cp_length(text)) + " 字");
  }
  // Reused entries come first in the list and new ones after them, so the two sorted stretches
  // still have to be merged.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  if (!out.empty()) {
    try {
      // A failed write is ignored because the descriptions are already in hand; the cost is asking
      // again next time.
      write_cache(folder, out, core::starts_with_ci(lang, "en") ? "en" : "zh");
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> figure_descriptions(const std::string& source_name,
                                                                     const std::string& lang) {
  if (!available()) {
    say("  [vision] 後端沒有看圖能力,略過圖片(模型設定 → 看圖能力)");
    return {};
  }
  // Only the last extension is dropped: "manual.v2.pdf" leads to the folder "manual.v2".
  const fs::path folder = settings::paths_for().sources / "images" / fs::path(source_name).stem();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& d : describe_folder(folder, lang, source_name)) out.emplace_back(std::move(d.file), std::move(d.text));
  return out;
}

}  // namespace kb::convert
