// LibreOffice headless as the office converter's helper: saves a file in an OOXML format
// ("docx", "pptx", "xlsx") so that our readers can read it.
//
// Starting LibreOffice costs seconds, so the process keeps one profile folder (created
// owner-only on first use, removed at exit) for every run, and a batch converts a list of
// files in one run: prepare_batch saves each file's result for the convert() that asks for
// it next. A batch is watched: when no new result appears within the time limit the run is
// killed, the file it was working on fails alone with the time-out, and the files after it
// go on in a new run; when the run ends early (a crash), the file it stopped at is left to
// a run of its own, which gives its own error.
//
// Thread-safety: runs are serialised by one process-wide mutex (a profile serves one
// LibreOffice at a time); prepared results are guarded by the same mutex.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kb::convert {

// Time limit of one LibreOffice or fallback-tool run (one file), in seconds.
inline constexpr int OFFICE_TOOL_TIMEOUT_SECONDS = 300;

namespace libreoffice {

namespace fs = std::filesystem;

// soffice (else libreoffice) in PATH, or nothing.
std::optional<fs::path> find();

// The OOXML target LibreOffice saves a legacy file as: ".doc" -> "docx", ".ppt"/".pptx" ->
// "pptx", ".xls"/".xlsx" -> "xlsx"; nothing for other extensions (compared in lower case).
std::optional<std::string> target_for(const fs::path& file);

// A result of convert(): the saved file, removed with the object.
class Output {
 public:
  explicit Output(fs::path folder, fs::path file) : folder_(std::move(folder)), file_(std::move(file)) {}
  ~Output();
  Output(Output&& other) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output& operator=(Output&&) = delete;
  const fs::path& file() const { return file_; }

 private:
  fs::path folder_, file_;
};

// Converts the files that always take the LibreOffice road (.doc, .ppt, .xls) in as few
// runs as their targets need, and keeps each result (or a time-out) for convert(). Other
// files, and files already prepared, are left alone. Does nothing without LibreOffice.
// Never throws: a file that could not be prepared is converted on its own later.
void prepare_batch(const std::vector<fs::path>& files,
                   std::chrono::milliseconds limit = std::chrono::seconds(OFFICE_TOOL_TIMEOUT_SECONDS));

// The file saved as `target`: the prepared result when the file is unchanged since it was
// prepared, else a run of its own under the time limit. Throws with LibreOffice's error,
// the time-out text, or "沒有產生 <name>" when it wrote nothing.
Output convert(const fs::path& soffice, const fs::path& src, const std::string& target,
               std::chrono::milliseconds limit = std::chrono::seconds(OFFICE_TOOL_TIMEOUT_SECONDS));

// Drops every prepared result whose source no longer matches (tests and long runs).
void forget_prepared();

}  // namespace libreoffice
}  // namespace kb::convert
