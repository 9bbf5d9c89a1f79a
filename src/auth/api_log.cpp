/*
 * Stores each call as its own JSON file in a folder derived from the account name, and reads those
 * files back as a list of summaries or as one whole record. save_record clips the texts, writes
 * the file and then prunes the folder. File names begin with the local time, so sorting by name is
 * what gives pruning and listing their order, without a look at file dates. Stored records are
 * read as loosely typed JSON: the helpers put an empty or null value where a member is missing.
 */
#include "auth/api_log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "auth/api_audit.h"
#include "auth/handlers.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::auth {

namespace {

// Only ASCII passes, so callers can narrow the character to char without loss, and no path
// separator is in the set.
bool safe_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The pointer leads into obj and lasts only as long as obj stays unchanged. A value that is not an
// object gives null, so lookups can be chained on a damaged record.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The account's ".json" record files, sorted by name.
std::vector<fs::path> record_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms keep a missing folder or a failing step from throwing; the loop then ends
  // with the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json" || core::is_temp_name(p.filename().string())) continue;
    if (!it->is_regular_file(ec)) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Names sort oldest first, so the surplus is at the front: 203 files with keep 200 drop indexes 0
// to 2. If the clock was set back, the new record can be among them; it is skipped, and the folder
// keeps one file more than keep.
void prune(const fs::path& folder, int64_t keep, const fs::path& just_saved) {
  if (keep <= 0) return;
  const std::vector<fs::path> files = record_files(folder);
  if (files.size() <= static_cast<size_t>(keep)) return;
  const size_t drop = files.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; ++i) {
    if (files[i] == just_saved) continue;
    std::error_code ec;
    // The error is ignored on purpose of the loop: a file that another call already removed needs
    // nothing, and one that stays is met again by the next prune.
    fs::remove(files[i], ec);
  }
}

json clipped_messages(const json& messages) {
  json out = json::array();
  if (!messages.is_array()) return out;
  // The last RECORD_MESSAGES are kept: of 15 messages, the first 3 are left out.
  const size_t first = messages.size() > RECORD_MESSAGES ? messages.size() - RECORD_MESSAGES : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const json& m = messages[i];
    json entry = json::object();
    entry["role"] = text_field(m, "role");
    const json* content = member(m, "content");
    entry["content"] = clip(content ? *content : json(nullptr), MESSAGE_MAX_CHARS);
    out.push_back(std::move(entry));
  }
  return out;
}

// The limit holds for each file by itself, not for their sum.
json clipped_files(const json& files, size_t limit) {
  json out = json::array();
  if (!files.is_array()) return out;
  for (const json& f : files) {
    json entry = json::object();
    entry["name"] = text_field(f, "name");
    entry["language"] = text_field(f, "language");
    const json* truncated = member(f, "truncated");
    entry["truncated"] = truncated ? core::truthy(*truncated) : false;
    const json* content = member(f, "content");
    entry["content"] = clip(content ? *content : json(nullptr), limit);
    out.push_back(std::move(entry));
  }
  return out;
}

json summary_of(const json& record, const fs::path& file) {
  const json* request = member(record, "request");
  const json* response = member(record, "response");
  std::string prompt;
  if (request) {
    if (const json* messages = member(*request, "messages"); messages && messages->is_array()) {
      // Searched from the end, so the prompt is the latest user message among the stored ones;
      // with none there it stays empty.
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (text_field(*it, "role") == "user") {
          prompt = core::cp_prefix(text_field(*it, "content"), 160);
          break;
        }
      }
    }
  }
  json files = json::array();
  // Null marks a figure that was not recorded, as distinct from a real 0.
  json out_tokens = nullptr, elapsed = nullptr;
  size_t chars = 0;
  std::string model, skill;
  if (response) {
    if (const json* fl = member(*response, "files"); fl && fl->is_array())
      for (const json& f : *fl) files.push_back(text_field(f, "name"));
    if (const json* metrics = member(*response, "metrics"); metrics && metrics->is_object()) {
      if (const json* v = member(*metrics, "out_tokens")) out_tokens = *v;
      if (const json* v = member(*metrics, "elapsed")) elapsed = *v;
    }
    // Counts the stored text, so for a clipped answer it covers the kept part and the note, not
    // the full length of the answer.
    chars = core::cp_length(text_field(*response, "text"));
    model = text_field(*response, "model");
    skill = text_field(*response, "skill");
  }
  const std::string id = text_field(record, "id");
  json s = json::object();
  // The file's stem stands in for a missing id, because read_one finds a record by its file name.
  s["id"] = id.empty() ? file.stem().string() : id;
  s["time"] = text_field(record, "time");
  const json* ok = member(record, "ok");
  s["ok"] = ok ? *ok : json(false);
  const json* status = member(record, "status");
  s["status"] = status ? *status : json(nullptr);
  s["prompt"] = prompt;
  s["files"] = files;
  s["model"] = model;
  s["skill"] = skill;
  s["out_tokens"] = out_tokens;
  s["elapsed"] = elapsed;
  s["chars"] = chars;
  s["error"] = text_field(record, "error");
  return s;
}

std::optional<json> read_record(const fs::path& file) {
  const std::optional<std::string> text = core::read_file_if_exists(file);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  std::optional<json> parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

RecordLimits RecordLimits::from_settings() {
  const ApiSettings& s = api_settings();
  return RecordLimits{s.log_keep, s.log_max_chars};
}

// Lengths are in code points, not bytes. The note comes on top of the limit: with limit 5,
// "abcdefgh" gives "abcde", a line feed and a note naming 8.
std::string clip(const json& value, size_t limit) {
  const std::string text = value.is_null() ? "" : value.is_string() ? value.get<std::string>() : core::dump_compact(value);
  const size_t length = core::cp_length(text);
  if (length <= limit) return text;
  return core::cp_prefix(text, limit) + "\n…(已截斷,原長 " + std::to_string(length) + " 字)";
}

// Different names can meet in one folder: "a b" and "a_b" both give "a_b".
std::string folder_name(std::string_view account) {
  std::string out;
  size_t n = 0;
  for (char32_t c : core::to_u32(core::trim(account))) {
    if (n++ == 64) break;
    if (safe_char(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  // This also catches "." and "..", which as a path would mean the log folder itself or its
  // parent.
  if (out.find_first_not_of('.') == std::string::npos) return "_unknown";
  return out;
}

// The six hexadecimal digits are random, but within one second each id this process makes
// sorts after the one before, so the listing's newest-first order and the pruning (which
// keeps the last names) hold for calls that land in the same second.
std::string record_id(std::time_t now) {
  static std::mutex mutex;  // guards last_second and last_tail
  static std::string last_second;
  static uint32_t last_tail = 0;
  const std::string second = core::format_local(now, "%Y%m%d_%H%M%S");
  const std::string r = core::random_bytes(3);
  // Through unsigned char first, since a negative char would otherwise spread its sign over the
  // upper bits. The result lies in 0 to 0xFFFFFF.
  const uint32_t random = (static_cast<uint32_t>(static_cast<unsigned char>(r[0])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(r[1])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(r[2])));
  uint32_t tail;
  {
    std::lock_guard lock(mutex);
    if (second == last_second && last_tail < 0xFFFFFF) {
      // The step is 1 to 4096, less near the top: after 0xFFFFF0 the modulus is 15, so the tail
      // ends at 0xFFFFFF at most and still fits six digits.
      tail = last_tail + 1 + random % std::min<uint32_t>(0x1000, 0xFFFFFF - last_tail);
    } else {
      tail = random >> 4;  // the lowest sixteenth of the range, leaving room for later ids
    }
    last_second = second;
    last_tail = tail;
  }
  // High byte first, so that the hexadecimal text sorts as the number does.
  const std::string bytes{static_cast<char>(tail >> 16 & 0xFF), static_cast<char>(tail >> 8 & 0xFF),
                          static_cast<char>(tail & 0xFF)};
  return second + "_" + core::hex_encode(bytes);
}

std::string save_record(const fs::path& base, const std::string& account, const RequestFacts& request,
                        const ResponseFacts& response, RecordLimits limits) {
  try {
    const fs::path folder = base / API_LOG_DIR / folder_name(account);
    fs::create_directories(folder);
    // Taken once, so the id and the time field name the same second.
    const std::time_t now = std::time(nullptr);
    const std::string id = record_id(now);
    // Raised to 0 before the cast, which would turn a negative limit into a huge one.
    const size_t max_chars = static_cast<size_t>(std::max<int64_t>(0, limits.max_chars));
    json record = json::object();
    record["id"] = id;
    record["time"] = core::iso_local(now);
    record["user"] = account;
    record["ip"] = request.ip;
    record["request"] = json{{"messages", clipped_messages(request.messages)},
                             {"lang", request.lang},
                             {"format", request.format},
                             {"max_tokens", request.max_tokens}};
    record["response"] = json{{"text", clip(response.text, max_chars)},
                              {"files", clipped_files(response.files, max_chars)},
                              {"sources", response.sources.is_array() ? response.sources : json::array()},
                              {"model", response.model},
                              {"skill", response.skill},
                              {"metrics", response.metrics.is_object() ? response.metrics : json::object()}};
    record["status"] = response.status;
    record["ok"] = response.ok;
    record["error"] = response.error;
    const fs::path file = folder / (id + ".json");
    core::atomic_write(file, core::dump_pretty(record, 1));
    // Pruning follows the write, so a write that throws costs no older record.
    prune(folder, limits.keep, file);
    return id;
  } catch (const std::exception& e) {
    core::say(std::string("  [api_log] 寫入失敗:") + core::one_line(e.what()));
    return "";
  }
}

json listing(const fs::path& base, const std::string& account, int64_t limit) {
  json out = json::array();
  const fs::path folder = base / API_LOG_DIR / folder_name(account);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files = record_files(folder);
  std::reverse(files.begin(), files.end());
  const size_t take = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(limit, 500)));
  // The cut comes before the files are read, which bounds the work. Unreadable records and those
  // of another account in the same folder use up places, so the result can be shorter than take.
  if (files.size() > take) files.resize(take);
  for (const fs::path& file : files) {
    const std::optional<json> record = read_record(file);
    if (!record || !record->contains("user") || (*record)["user"] != account) continue;
    out.push_back(summary_of(*record, file));
  }
  return out;
}

std::optional<json> read_one(const fs::path& base, const std::string& account, std::string_view id) {
  std::string clean;
  // Other characters are dropped, not replaced: "../x" becomes "..x", which stays a plain file
  // name. Ids from record_id have 22 characters and pass whole.
  for (char32_t c : core::to_u32(id))
    if (safe_char(c)) clean.push_back(static_cast<char>(c));
  clean = clean.substr(0, 64);
  if (clean.empty()) return std::nullopt;
  const fs::path file = base / API_LOG_DIR / folder_name(account) / (clean + ".json");
  if (!core::is_file(file)) return std::nullopt;
  std::optional<json> record = read_record(file);
  // Another account's record gives the same empty result as a missing one, so the caller does not
  // learn that it exists.
  if (!record || !record->contains("user") || (*record)["user"] != account) return std::nullopt;
  return record;
}

}  // namespace kb::auth
