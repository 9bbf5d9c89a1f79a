// LibreOffice headless as the office converter's helper: saves a file in an OOXML format
// ("docx", "pptx", "xlsx") so that our readers can read it.
//
// Starting LibreOffice costs seconds, so one LibreOffice stays running (the resident),
// headless, with a profile folder of its own (created owner-only on first use, removed at
// exit), and each conversion is handed to it by a short-lived client: LibreOffice's own
// single-instance hand-over, which passes a command line to the office already running on
// that profile and waits until it has been carried out. The resident holds a small hidden
// document open, so that it does not quit once the first conversion has no window left.
//
// Life of the resident: started on the first conversion (or by warm_up); ended after
// KB_OFFICE_IDLE_SEC seconds without a conversion (default 300), by stop(), at exit, and
// with the process however that ends (it is started with end_with_parent from a thread
// that lives as long as the process). It runs under a memory limit of KB_OFFICE_MEMORY_MB
// (default 3072) megabytes of address space. A conversion that passes the time limit is a
// hang: the resident is killed, that file fails with the time-out, the next conversion
// starts a new one. A resident that dies during a conversion fails that file alone.
//
// Thread-safety: conversions are serialised by one process-wide mutex (one resident, one
// profile), which also guards the resident; the idle check only takes it when free.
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

// A result of convert(): the saved file, removed (with its folder) with the object.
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

// Starts the resident in the background when the list holds a file that always takes the
// LibreOffice road (.doc, .ppt, .xls), so the first of them does not wait for the start.
// Does nothing without LibreOffice; never throws.
void warm_up(const std::vector<fs::path>& files);

// The file saved as `target` by the resident, under the time limit. Throws with
// LibreOffice's error, the time-out text, or "沒有產生 <name>" when it wrote nothing.
Output convert(const fs::path& soffice, const fs::path& src, const std::string& target,
               std::chrono::milliseconds limit = std::chrono::seconds(OFFICE_TOOL_TIMEOUT_SECONDS));

// The resident's process id, or 0 when none runs.
int resident_pid();

// Ends the resident (first asking it to quit, then killing it); the next conversion starts
// a new one.
void stop();

}  // namespace libreoffice
}  // namespace kb::convert
