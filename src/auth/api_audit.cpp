/*
 * Appends one compact JSON line per call to a log that is rotated by size, and turns the tail of
 * that log into a newest-first list or into totals per account. Writers take turns on audit_mutex;
 * recent and summary both start from _read, which works on its own copy of the tail. summary only
 * works out the cut-off and passes the lines to summarize, which touches no file and counts
 * missing or oddly typed fields as neutral values.
 */
#include "auth/api_audit.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/console.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::auth {

namespace {

std::mutex audit_mutex;  // guards the size check, rotation and append of api_audit.jsonl

// An empty variable counts as unset. Zero and negative values pass through: prune takes a keep of
// 0 or less as no pruning, and save_record raises a negative length to 0.
int64_t env_whole(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  try {
    return core::parse_int(value);
  } catch (const std::exception&) {
    return fallback;
  }
}

int64_t whole(const json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return 0;
  return core::whole_number(*it).value_or(0);
}

// a + b held to the range of int64_t.
int64_t held_sum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only two operands of the same sign can overflow, so the sign of b alone tells which end was
  // passed: the maximum plus 1 stays the maximum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a + b held to the finite doubles, so a sum of huge values still prints and parses.
double held_sum(double a, double b) {
  constexpr double top = std::numeric_limits<double>::max();
  return std::clamp(a + b, -top, top);
}

double number(const json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number() || it->is_boolean()) return 0;
  return it->get<double>();
}

std::string text_or_empty(const json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ApiSettings ApiSettings::from_environment() {
  ApiSettings s;
  s.audit_max_bytes = env_whole("KB_API_AUDIT_MAX_BYTES", s.audit_max_bytes);
  s.log_keep = env_whole("KB_API_LOG_KEEP", s.log_keep);
  s.log_max_chars = env_whole("KB_API_LOG_MAX_CHARS", s.log_max_chars);
  return s;
}

const ApiSettings& api_settings() {
  static const ApiSettings settings = ApiSettings::from_environment();
  return settings;
}

void audit_log(const fs::path& base, const json& fields, int64_t max_bytes) {
  try {
    json line = json::object();
    line["time"] = core::now_iso();
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (!it.value().is_null()) line[it.key()] = it.value();
    const std::string text = core::dump_compact(line) + "\n";
    fs::create_directories(base);
    const fs::path file = base / AUDIT_FILE;
    std::lock_guard lock(audit_mutex);
    std::error_code ec;
    // A link there is no file of ours to rotate: it stays, and the append refuses it.
    if (fs::is_regular_file(fs::symlink_status(file, ec))) {
      const auto size = fs::file_size(file, ec);
      // The size is checked before the append, so a file of exactly max_bytes still takes one more
      // line and is moved by the next call. The rename replaces an earlier .1 file, so one older
      // generation is kept.
      if (!ec && static_cast<int64_t>(size) > max_bytes) fs::rename(file, base / (std::string(AUDIT_FILE) + ".1"));
    }
    core::append_text(file, text);
  } catch (const std::exception& e) {
    core::say(std::string("  [api_audit] 寫入失敗:") + core::one_line(e.what()));
  }
}

std::vector<json> _read(const fs::path& base, size_t limit) {
  std::vector<json> out;
  try {
    const fs::path file = base / AUDIT_FILE;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    std::streamoff pos = in.tellg();
    if (pos < 0) return out;
    // Blocks from the end, newest first; enough of them to hold limit whole lines after
    // the first (possibly cut) one.
    std::vector<std::string> blocks;
    size_t feeds = 0;
    // limit + 1 line feeds are needed: one closes the piece that may be cut, the others close
    // limit whole lines. With limit 2, reading stops after the block that brings the third feed,
    // or at the start of the file.
    while (pos > 0 && feeds <= limit) {
      const std::streamoff size = std::min<std::streamoff>(AUDIT_BLOCK, pos);
      pos -= size;
      std::string block(static_cast<size_t>(size), '\0');
      in.seekg(pos);
      if (!in.read(block.data(), size)) return {};
      feeds += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
      blocks.push_back(std::move(block));
    }
    std::string data;
    // A line or a UTF-8 character can straddle two blocks, so splitting and checking wait until
    // the blocks are joined in file order.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) data += *it;
    std::vector<std::string> pieces = core::split(data, "\n");
    const size_t first = pieces.size() > limit + 1 ? pieces.size() - (limit + 1) : 0;
    for (size_t i = first; i < pieces.size(); ++i) {
      if (core::trim(pieces[i]).empty() || !core::is_valid_utf8(pieces[i])) continue;
      if (auto parsed = core::try_parse_json(pieces[i])) out.push_back(std::move(*parsed));
    }
    // Without a line feed at the end, limit + 1 pieces can all parse: with limit 2, the lines a, b
    // and c leave b and c.
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

json recent(const fs::path& base, size_t limit, const std::string& user) {
  std::vector<json> lines = _read(base, user.empty() ? limit : std::max<size_t>(limit, 500));
  json out = json::array();
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    if (!user.empty() && !(it->contains("user") && (*it)["user"] == user)) continue;
    out.push_back(std::move(*it));
  }
  return out;
}

json summarize(const std::vector<json>& lines, const std::string& since) {
  struct Row {
    std::string user;
    int64_t calls = 0, ok = 0, failed = 0, tokens = 0, truncated = 0;
    double seconds = 0;
    std::string last;
  };
  std::vector<Row> rows;
  std::map<std::string, size_t> where;
  for (const json& line : lines) {
    if (!line.is_object()) continue;
    const std::string time = text_or_empty(line, "time");
    // Compared as text, which follows time because the year-first layout has fixed widths. A line
    // without a time has "" here and falls before any cut-off that is not empty.
    if (time < since) continue;
    std::string user = text_or_empty(line, "user");
    if (user.empty()) user = "?";
    // The map holds an index, not a pointer, because push_back may move the rows.
    auto [it, fresh] = where.emplace(user, rows.size());
    if (fresh) {
      Row row;
      row.user = user;
      rows.push_back(std::move(row));
    }
    Row& row = rows[it->second];
    ++row.calls;
    const bool ok = line.contains("ok") && line["ok"].is_boolean() && line["ok"].get<bool>();
    // Anything but a JSON true counts as failed, so ok + failed equals calls.
    ++(ok ? row.ok : row.failed);
    row.tokens = held_sum(row.tokens, whole(line, "out_tokens"));
    row.seconds = held_sum(row.seconds, number(line, "elapsed"));
    row.truncated = held_sum(row.truncated, whole(line, "truncated"));
    if (time > row.last) row.last = time;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.last > b.last; });
  json out = json::array();
  for (const Row& row : rows) {
    json r = json::object();
    r["user"] = row.user;
    r["calls"] = row.calls;
    r["ok"] = row.ok;
    r["failed"] = row.failed;
    r["tokens"] = row.tokens;
    r["last"] = row.last;
    r["truncated"] = row.truncated;
    // Rounded as the decimal text of the exact binary value is, half to even.
    r["avg_sec"] = core::parse_float(core::format_fixed(row.seconds / static_cast<double>(row.calls), 1));
    out.push_back(std::move(r));
  }
  return out;
}

json summary(const fs::path& base, int days, size_t limit) {
  // Cast before multiplying, so that a large days value does not overflow int; 7 days give 604800
  // seconds. The line limit applies before this cut-off, so a busy log may not reach back the
  // whole span.
  const std::time_t since = std::time(nullptr) - static_cast<std::time_t>(std::max(1, days)) * 86400;
  return summarize(_read(base, limit), core::format_local(since, "%Y-%m-%dT%H:%M:%S"));
}

}  // namespace kb::auth
