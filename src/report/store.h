// The reports folder of a workspace (`reports/` under the base): four files per report,
// `<stem>.docx`, `<stem>.pdf`, `<stem>.json` (the ReportDoc for the preview) and
// `<stem>.acl` (the grant fingerprint of the account that asked).
//
// Saving claims a free stem under one process-wide lock (a stem is taken while any of its
// four files exists or another save holds it; a taken stem gets "_2", "_3", ...), writes
// the access file first, then renders each format to a temporary dot-name that listing and
// pruning skip and renames it into place; pruning also leaves alone every stem a save still
// holds. Listing, reading and deleting take no lock: each
// file appears whole or not at all. Every operation reduces a stem to its last path
// component first, so no stem reaches outside the folder.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "report/pdf_font.h"
#include "report/report_doc.h"

namespace kb::report {

namespace fs = std::filesystem;

inline constexpr const char* REPORTS_DIRNAME = "reports";

fs::path reports_dir(const fs::path& base);

// The file-name slug of a title: runs of \ / : * ? " < > | deleted, control characters
// dropped, trimmed, blank runs as one underscore, "report" when empty, the first 60
// characters (and at most 180 bytes).
std::string slugify_filename(const std::string& title);

// "%Y%m%d_%H%M%S" of the local time, an underscore and the title's slug.
std::string report_stem(std::time_t when, const std::string& title);

using Renderer = std::function<void(const ReportDoc&, const fs::path&)>;

struct SaveOptions {
  Renderer docx;  // empty: render_docx
  Renderer pdf;   // empty: render_pdf
  std::function<std::time_t()> now;  // empty: the wall clock
  FontSearch font_search = default_font_search();  // for the console line of a failure
};

// Writes the report's files and returns the saved-report record {title, stem, files,
// errors, preview}. A failing format is recorded in `errors` and on the console; it never
// stops the other nor raises. The .acl goes first and the .json last, as the mark of a
// whole report: when the .json cannot be written, the report's other files are removed
// again and `files` is empty.
json save_report(const fs::path& base, const ReportDoc& report, const std::string& access = "*",
                 const SaveOptions& options = {});

// The ReportListEntry records of the whole reports (those whose .json is there), newest
// first (same time: name order).
json list_reports(const fs::path& base);
// The stored JSON object of a report; nothing when absent, invalid or not an object.
std::optional<json> read_report(const fs::path& base, const std::string& stem);
// The access text; "*" when the file is missing, unreadable or blank.
std::string report_acl(const fs::path& base, const std::string& stem);
// "en", "zh" or empty (the stored lang missing).
std::string report_lang(const fs::path& base, const std::string& stem);
// Removes every file of the report (.docx, .pdf, .json and .acl; a link as the link) and
// returns the names removed.
std::vector<std::string> delete_report(const fs::path& base, const std::string& stem);
// Removes what saves of an earlier run left half-made: every file of a stem that has its
// .acl but no .json, unless a save of this process holds it. Answers how many files went.
size_t remove_partial_reports(const fs::path& base);
// Deletes every report after the newest `keep` (by their files' times to the nanosecond)
// and returns the names removed; keep 0 or less removes nothing. The `spare` stem (the
// report just saved) is never removed and takes one of the `keep` places; reports other
// saves are still writing are left alone (those saves prune in their turn).
std::vector<std::string> prune_reports(const fs::path& base, int64_t keep, const std::string& spare = "");
// As prune_reports with REPORT_KEEP read now.
std::vector<std::string> prune_reports(const fs::path& base, const std::string& spare = "");

// The display name of a stored file: "<prefix>_<rest>_<date><ext>" for a stem
// "<8 digits>_<6 digits>_<rest>", else "<prefix>_<stem><ext>"; the prefix in the language
// given ("en", "zh", or empty for the knowledge-base language).
std::string download_name(const std::string& file_name, const std::string& language);
// The ASCII name: "report[_<title>]_<date><ext>", the title kept only with at least 3
// ASCII letters or digits; the date of the stem, else `today` ("%Y%m%d"; empty: now).
std::string download_name_ascii(const std::string& file_name, const std::string& today = "");

// The stem of a stored file name: the name without its last extension.
std::string stem_of(const std::string& file_name);

}  // namespace kb::report
