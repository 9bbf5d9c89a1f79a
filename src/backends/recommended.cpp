/*
 * Turns the model catalogue, the local model lists and the host's memory figures into rows that
 * say whether a model is present, being fetched and able to run here. load_recommended supplies
 * the catalogue and gpu_memory_pool the memory figures; the caller passes both to
 * recommended_payload through RecommendedInputs. For each row the payload matches local files,
 * then asks _hw_fit, which compares the need from model_need_gb with the pool, or with RAM when
 * the pool has no usable total. Local models that no row claimed end up in a second list. Missing
 * figures lead to an "unknown" verdict or an empty object, not to an error.
 */
#include "backends/recommended.h"

#include "backends/backend_common.h"
#include "backends/model_store.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"

namespace kb::backends {

namespace {

constexpr double kOverheadFactor = 1.15;
constexpr double kOverheadGb = 1.5;
// Applied to dedicated and total memory alike, so 8% stays in reserve: 24 GB counts as 22.08 GB.
constexpr double kGpuHeadroom = 0.92;
constexpr double kIntegratedShare = 0.8;
constexpr double kDiscreteBorrow = 0.5;
constexpr double kRamMargin = 1.25;

// Zero, negative, null and text all count as absent, which lets callers fall back to their next
// source.
std::optional<double> positive(const json& v) {
  if (v.is_number() && v.get<double>() > 0) return v.get<double>();
  return std::nullopt;
}

json opt(std::optional<double> v) { return v ? json(*v) : json(nullptr); }

std::string text_of(const json& row, const char* key) { return core::get_string(row, key); }

}  // namespace

json load_recommended(const fs::path& config_dir, const fs::path& program_dir) {
  for (const fs::path& dir : {config_dir, program_dir}) {
    const fs::path file = dir / "recommended_models.json";
    if (!core::is_file(file)) continue;
    std::optional<json> doc;
    try {
      doc = core::try_parse_json(core::read_file(file));
    } catch (const std::exception&) {
      doc.reset();
    }
    if (!doc) continue;
    return doc->is_array() ? *doc : json::array();
  }
  return json::array();
}

// Marks become a blank rather than nothing, so words on both sides of one stay apart; the blank
// runs are shrunk afterwards. "Intel(R) Arc(TM) 140V GPU" gives "Intel Arc 140V GPU", the spacing
// the patterns below can match.
std::string _norm_gpu_name(const std::string& name) {
  static const core::Regex marks("\\((?:tm|r|c)\\)|™|®|©", core::Regex::kIgnoreCase);
  static const core::Regex blanks("\\s+");
  return core::trim(blanks.replace(marks.replace(name, " "), " "));
}

bool _is_integrated_gpu(const std::vector<std::string>& gpu_names) {
  static const core::Regex patterns[] = {
      core::Regex("radeon\\s*\\d{3,4}[sm]\\b", core::Regex::kIgnoreCase),
      core::Regex("radeon\\s+graphics", core::Regex::kIgnoreCase),
      core::Regex("\\bvega\\s*\\d+\\b", core::Regex::kIgnoreCase),
      core::Regex("intel.*\\barc\\b.*\\b1\\d{2}v\\b", core::Regex::kIgnoreCase),
      core::Regex("iris\\s*x?e", core::Regex::kIgnoreCase),
      core::Regex("\\buhd\\s*graphics\\b", core::Regex::kIgnoreCase),
      core::Regex("\\bhd\\s*graphics\\b", core::Regex::kIgnoreCase),
      core::Regex("\\bgrace\\s*blackwell\\b", core::Regex::kIgnoreCase),
  };
  std::vector<std::string> normed;
  for (const auto& n : gpu_names) normed.push_back(_norm_gpu_name(n));
  // The patterns run over all names as one text, so a single integrated adapter makes the result
  // true even beside a discrete card. An empty list matches nothing.
  const std::string joined = core::join(normed, " ");
  for (const auto& p : patterns)
    if (p.test(joined)) return true;
  return false;
}

json gpu_memory_pool(const json& gpu_stats, std::optional<double> ram, const std::vector<std::string>& gpu_names,
                     const std::optional<std::string>& override_text) {
  // The override comes before the check of gpu_stats, so it works without measured figures.
  // Dedicated and total are then equal, which leaves _hw_fit only green or red for a row with a
  // known need. Zero, a negative value or unreadable text falls through to the measurement.
  if (override_text) {
    try {
      const double v = core::parse_float(core::trim(*override_text));
      if (v > 0) return json{{"dedicated_gb", v}, {"total_gb", v}, {"integrated", nullptr}, {"source", "override"}};
    } catch (const std::exception&) {
      // not a number: ignored
    }
  }
  if (!gpu_stats.is_object()) return json::object();
  const json dedicated = gpu_stats.value("dedicated_total_gb", json());
  const double ded = dedicated.is_number() ? dedicated.get<double>() : 0.0;
  const bool integrated = _is_integrated_gpu(gpu_names);
  // A measured shared size beats the estimates from RAM below; a sum of 0 falls through to them.
  if (const json shared = gpu_stats.value("shared_total_gb", json()); shared.is_number()) {
    const double total = round_to(ded + shared.get<double>(), 1);
    if (total > 0)
      return json{{"dedicated_gb", dedicated}, {"total_gb", total}, {"integrated", integrated}, {"source", "sysfs"}};
  }
  std::optional<double> total;
  if (integrated) {
    // Integrated graphics take a share of RAM and do not add dedicated memory to it: 32 GB of RAM
    // gives 25.6. Without a RAM figure the dedicated size stands alone.
    total = ram ? std::optional<double>(round_to(*ram * kIntegratedShare, 1))
                : (dedicated.is_number() ? std::optional<double>(ded) : std::nullopt);
    // A dedicated size above the RAM share wins, so the total never falls below it: 16 GB
    // dedicated beside 16 GB of RAM gives 16, not 12.8.
    if (dedicated.is_number() && total && ded > *total) total = ded;
  } else {
    // A discrete card adds half the RAM to its own memory: 8 GB with 32 GB of RAM gives 24.
    total = ram ? std::optional<double>(round_to(ded + *ram * kDiscreteBorrow, 1))
                : (dedicated.is_number() ? std::optional<double>(ded) : std::nullopt);
  }
  // The empty object has no total_gb, which sends _hw_fit to its RAM comparison.
  if (!total || *total == 0) return json::object();
  return json{{"dedicated_gb", dedicated}, {"total_gb", *total}, {"integrated", integrated}, {"source", "measured"}};
}

// A stated min_vram_gb wins over the estimate from the file size. A size of 8 GB alone gives 8 *
// 1.15 + 1.5 = 10.7.
std::optional<double> model_need_gb(const json& row) {
  if (!row.is_object()) return std::nullopt;
  if (auto v = positive(row.value("min_vram_gb", json()))) return v;
  if (auto s = positive(row.value("size_gb", json()))) return round_to(*s * kOverheadFactor + kOverheadGb, 1);
  return std::nullopt;
}

json _hw_fit(const json& row, const json& pool, std::optional<double> ram) {
  const auto need = model_need_gb(row);
  if (!need || *need == 0) return json{{"fit", "unknown"}, {"need_gb", nullptr}, {"basis", "none"}};
  const json total = pool.is_object() ? pool.value("total_gb", json()) : json();
  if (total.is_number() && total.get<double>() > 0) {
    const json dedicated = pool.value("dedicated_gb", json());
    const double ded = dedicated.is_number() ? dedicated.get<double>() : 0.0;
    // With 8 GB dedicated and 24 GB in total the limits are 7.36 and 22.08, so a need of 10.7 is
    // yellow. An unknown dedicated size counts as 0 and rules out green.
    const char* fit = *need <= ded * kGpuHeadroom                   ? "green"
                      : *need <= total.get<double>() * kGpuHeadroom ? "yellow"
                                                                     : "red";
    return json{{"fit", fit},
                {"need_gb", *need},
                {"basis", "gpu"},
                {"gpu_dedicated_gb", dedicated},
                {"gpu_total_gb", total}};
  }
  if (!ram) return json{{"fit", "unknown"}, {"need_gb", *need}, {"basis", "none"}};
  // min_ram_gb replaces the need in this comparison only; need_gb still reports the GPU figure. A
  // requirement of 16 GB is green from 20 GB of RAM and yellow from 16.
  const double req = positive(row.value("min_ram_gb", json())).value_or(*need);
  const char* fit = *ram >= req * kRamMargin ? "green" : *ram >= req ? "yellow" : "red";
  return json{{"fit", fit}, {"need_gb", *need}, {"basis", "ram"}, {"ram_total_gb", *ram}};
}

json recommended_payload(const RecommendedInputs& in) {
  // Repo and name stay null unless the status is "downloading", so a finished or failed download
  // marks no row.
  const bool running = in.download.is_object() && in.download.value("status", json()) == "downloading";
  const json dl_repo = running ? in.download.value("repo", json()) : json();
  const json dl_name = running ? in.download.value("name", json()) : json();
  std::set<std::string> pytorch_names, claimed_pytorch, claimed_gguf;
  for (const auto& m : in.pytorch_models) pytorch_names.insert(text_of(m, "file"));

  json rows = json::array();
  for (const auto& row : in.catalogue) {
    if (!row.is_object()) continue;
    const std::string repo = text_of(row, "repo_id");
    bool downloaded = false, downloading = false;
    std::string local;
    if (row.value("backend", json()) == "pytorch") {
      // The folder name derived from the repo must equal the "file" of a listed model for the row
      // to count as downloaded.
      local = _safe_model_name(repo);
      downloaded = pytorch_names.count(local) > 0;
      downloading = running && ((dl_name.is_string() && dl_name == local) || (dl_repo.is_string() && dl_repo == repo));
      if (downloaded) claimed_pytorch.insert(local);
    } else {
      local = fs::path(text_of(row, "file")).filename().string();
      downloading = running && dl_repo.is_string() && dl_repo == repo;
      // A running download of the row's repo holds back "downloaded", even when the file name is
      // already in the complete set.
      downloaded = in.gguf_complete.count(local) > 0 && !downloading;
      if (downloaded) claimed_gguf.insert(local);
    }
    json out = row;
    out["downloaded"] = downloaded;
    out["downloading"] = downloading;
    const json fit = _hw_fit(row, in.pool, in.ram_total_gb);
    // The verdict's keys replace keys of the same name in the copied row.
    for (const auto& [k, v] : fit.items()) out[k] = v;
    out["local_file"] = local;
    rows.push_back(out);
  }

  json others = json::array();
  for (const auto& m : in.pytorch_models) {
    // Models already shown by a catalogue row are skipped, so a claimed one is not listed twice.
    if (claimed_pytorch.count(text_of(m, "file"))) continue;
    json o = m;
    o["backend"] = "pytorch";
    others.push_back(o);
  }
  for (const auto& m : in.gguf_models) {
    if (claimed_gguf.count(text_of(m, "file"))) continue;
    json o = m;
    o["backend"] = "gguf";
    others.push_back(o);
  }
  return json{{"recommended", rows}, {"others", others}, {"ram_total_gb", opt(in.ram_total_gb)}, {"gpu", in.pool}};
}

}  // namespace kb::backends
