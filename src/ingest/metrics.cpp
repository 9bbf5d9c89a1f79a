/*
 * Keeps a CSV log of model calls, one row per call, and computes averages per model tag from it.
 * log_metrics first brings an older header up to date, then appends its row, so rows and header
 * stay in the same column order. Both readers go through read_table, which looks cells up by
 * column name: avg_ingest_sec gives one mean build time for the current tag, and build_metrics a
 * JSON summary of every tag. parse_csv and csv_row are the two halves of the format and must agree
 * on quoting.
 */
#include "ingest/metrics.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "core/clock.h"
#include "core/file_memo.h"
#include "core/files.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::ingest {
namespace {

// The literal 3 in parse_csv and log_metrics is the length of this mark, so they change together.
const char* const BOM = "\xEF\xBB\xBF";

// Used both to label new rows and to look up the average, so a changed tag starts with an average
// of its own.
std::string current_tag() { return settings::env_text("MODEL_TAG", "default"); }

// Empty and unparsable cells both give nullopt, which lets callers leave a cell out instead of
// counting it as 0.
std::optional<double> number_of(const std::string& cell) {
  const std::string t = core::trim(cell);
  if (t.empty()) return std::nullopt;
  try {
    return core::parse_float(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
};

// The first row names the columns. With header a,b,c the row 1,2 becomes a=1, b=2, c="", and cells
// beyond the header are dropped.
Table read_table(const fs::path& file) {
  Table t;
  const auto rows = parse_csv(core::read_file(file));
  if (rows.empty()) return t;
  t.header = rows[0];
  for (size_t i = 1; i < rows.size(); ++i) {
    // parse_csv returns a blank line as one empty cell; kept, it would count as a document.
    if (rows[i].size() == 1 && rows[i][0].empty()) continue;
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < t.header.size(); ++c) row[t.header[c]] = c < rows[i].size() ? rows[i][c] : "";
    t.rows.push_back(std::move(row));
  }
  return t;
}

// An empty list gives null, so "no data" differs from a mean of 0. With `whole` set, `digits` is
// ignored and the result is a JSON integer.
json mean_or_null(const std::vector<double>& values, int digits, bool whole) {
  if (values.empty()) return nullptr;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  if (whole) return static_cast<int64_t>(std::nearbyint(mean));
  return round_to(mean, digits);
}

}  // namespace

// This order is the file's column order, and the cells in log_metrics are matched to it by
// position. A change here makes _migrate_metrics_header rewrite existing files at the next logged
// call.
const std::vector<std::string> METRICS_FIELDS = {"timestamp",    "model_tag",     "source",  "out_chars",
                                                 "completion_tokens", "prompt_tokens", "elapsed_sec",
                                                 "ttft_sec",     "tok_per_sec",   "finish_reason"};

double round_to(double value, int digits) {
  // Scaling first would round the product, not the value: 0.45 * 10 is exactly 4.5 and
  // would go down to 0.4, although 0.45 as stored lies above the half. The exact decimal
  // expansion of the printf family rounds the stored value itself, true halves to even.
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) return value;
  // For example 2.675 with 2 digits gives 2.67, because the stored double lies just below the
  // half.
  return std::strtod(core::format_fixed(value, digits).c_str(), nullptr);
}

// One pass with a single state, inside or outside quotes. The line a,"b,""c""" gives the cells a
// and b,"c". CRLF, lone CR and lone LF each end a row, but inside quotes they are cell text. An
// unclosed quote runs to the end of the text.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(3);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // `any` records that the current row has begun, so a last row without a line break is kept, even
  // one holding just "", while a final line break adds no empty row.
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      // A moved-from string has an unspecified value, so it is cleared before the next cell.
      cell.clear();
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (any || !cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Quotes a cell only when it holds a comma, quote or line break, doubling inner quotes so that
// parse_csv restores the same text.
std::string csv_row(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\r\n") != std::string::npos) {
      out += '"' + core::replace_all(c, "\"", "\"\"") + '"';
    } else {
      out += c;
    }
  }
  return out + "\r\n";
}

// The file lies beside the wiki folder, not in it.
fs::path metrics_file_for(const fs::path& wiki) { return wiki.parent_path() / "metrics.csv"; }

// Carries old rows over by column name: columns new to the file become empty, and columns absent
// from METRICS_FIELDS are dropped.
void _migrate_metrics_header(const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    const auto rows = parse_csv(core::read_file(file));
    // The usual case: the header already matches in names and order, so nothing is written.
    if (rows.empty() || rows[0] == METRICS_FIELDS) return;
    const Table t = read_table(file);
    std::string out = BOM + csv_row(METRICS_FIELDS);
    for (const auto& row : t.rows) {
      std::vector<std::string> cells;
      for (const auto& f : METRICS_FIELDS) {
        auto it = row.find(f);
        cells.push_back(it == row.end() ? "" : it->second);
      }
      out += csv_row(cells);
    }
    core::atomic_write(file, out);
  } catch (const std::exception&) {
    // The file stays as it was.
  }
}

void log_metrics(const fs::path& wiki, const std::string& source, int64_t out_chars, const llm::CallMeta& meta) {
  const fs::path file = metrics_file_for(wiki);
  _migrate_metrics_header(file);
  // Stays empty without a token count or a positive time, which also avoids dividing by zero. 300
  // tokens in 12 seconds give 25.00.
  std::string tps;
  if (meta.completion_tokens && *meta.completion_tokens && meta.elapsed > 0)
    tps = core::format_fixed(static_cast<double>(*meta.completion_tokens) / meta.elapsed, 2);
  const std::vector<std::string> cells = {
      core::now_iso(),
      current_tag(),
      source,
      std::to_string(out_chars),
      meta.completion_tokens ? std::to_string(*meta.completion_tokens) : "",
      (meta.prompt_tokens && *meta.prompt_tokens) ? std::to_string(*meta.prompt_tokens) : "",
      core::format_fixed(meta.elapsed, 1),
      meta.ttft ? core::format_fixed(*meta.ttft, 2) : "",
      tps,
      meta.finish_reason.value_or(""),
  };
  // A file that holds no header yet (missing, empty, or only the byte-order mark) starts
  // afresh: appending a bare row there would make that row the header of every later read.
  std::error_code ec;
  // Only a file of at most 3 bytes can be the bare mark, so larger ones are not read here.
  const uintmax_t size = fs::file_size(file, ec);
  bool headed = !ec && size > 0;
  if (headed && size <= 3) headed = core::read_file(file) != BOM;
  if (!headed) {
    core::atomic_write(file, std::string(BOM) + csv_row(METRICS_FIELDS) + csv_row(cells));
    return;
  }
  core::append_text(file, csv_row(cells));
}

namespace {

// Each model tag's sum and count of build times above 0.
using TagTimes = std::map<std::string, std::pair<double, int>>;

// An empty time cell leaves v at 0 and is dropped by the v > 0 test, like a recorded zero.
TagTimes tag_times(const fs::path& metrics_file) {
  TagTimes out;
  std::error_code ec;
  if (!fs::is_regular_file(metrics_file, ec)) return out;
  const Table t = read_table(metrics_file);
  for (const auto& row : t.rows) {
    auto tag_it = row.find("model_tag");
    if (tag_it == row.end()) continue;
    auto it = row.find("elapsed_sec");
    const std::string cell = it == row.end() ? "" : core::trim(it->second);
    double v = 0;
    if (!cell.empty()) {
      auto num = number_of(cell);
      if (!num) continue;
      v = *num;
    }
    if (v > 0) {
      auto& [sum, n] = out[tag_it->second];
      sum += v;
      ++n;
    }
  }
  return out;
}

}  // namespace

// Gives nullopt when the current tag has no timed row or the file cannot be read. Times of 10 and
// 12.5 average 11.25, an exact half, which rounds to the even 11.2.
std::optional<double> avg_ingest_sec(const fs::path& metrics_file) {
  // Asked for by every status: the file, which grows by a row per document, is read again
  // only after it changed.
  static auto& memo = *new core::FileMemo<TagTimes>(tag_times);
  try {
    const auto times = memo.get(metrics_file);
    const auto it = times->find(current_tag());
    if (it == times->end() || it->second.second == 0) return std::nullopt;
    return round_to(it->second.first / it->second.second, 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing file gives an empty model list; a failed read gives the same list plus the error text.
json build_metrics(const fs::path& metrics_file) {
  std::error_code ec;
  if (!fs::exists(metrics_file, ec)) return json{{"models", json::array()}};
  Table t;
  try {
    t = read_table(metrics_file);
  } catch (const std::exception& e) {
    return json{{"models", json::array()}, {"error", e.what()}};
  }
  struct Group {
    int64_t docs = 0, truncated = 0;
    std::map<std::string, std::vector<double>> values;
    std::string last;
  };
  std::map<std::string, Group> groups;
  const char* const numeric[] = {"ttft_sec", "tok_per_sec", "completion_tokens", "prompt_tokens", "elapsed_sec",
                                 "out_chars"};
  for (const auto& row : t.rows) {
    auto get = [&](const char* key) {
      auto it = row.find(key);
      return it == row.end() ? std::string() : it->second;
    };
    std::string tag = get("model_tag");
    if (tag.empty()) tag = "?";
    Group& g = groups[tag];
    ++g.docs;
    // Each column keeps its own samples, so a mean covers only rows with a number there, which may
    // be fewer than `docs`. Zeros count here, unlike in tag_times.
    for (const char* key : numeric)
      if (auto v = number_of(get(key))) g.values[key].push_back(*v);
    if (get("finish_reason") == "length") ++g.truncated;
    const std::string ts = get("timestamp");
    // Compares text, which matches time order as long as the timestamps share one ISO format and
    // offset.
    if (ts > g.last) g.last = ts;
  }
  json models = json::array();
  // The map yields the tags in sorted order. `g` is not const because operator[] adds an empty
  // list for a column without samples, which then becomes null.
  for (auto& [tag, g] : groups) {
    models.push_back(json{{"tag", tag},
                          {"docs", g.docs},
                          {"avg_ttft", mean_or_null(g.values["ttft_sec"], 2, false)},
                          {"avg_tps", mean_or_null(g.values["tok_per_sec"], 2, false)},
                          {"avg_completion_tokens", mean_or_null(g.values["completion_tokens"], 0, true)},
                          {"avg_prompt_tokens", mean_or_null(g.values["prompt_tokens"], 0, true)},
                          {"avg_elapsed", mean_or_null(g.values["elapsed_sec"], 1, false)},
                          {"avg_out_chars", mean_or_null(g.values["out_chars"], 0, true)},
                          {"truncated", g.truncated},
                          {"last", g.last}});
  }
  return json{{"models", models}};
}

}  // namespace kb::ingest
