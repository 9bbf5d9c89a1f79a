// The server's own folder chooser on Windows: the native folder dialog behind
// POST /api/pick-folder and the drive-letter roots of GET /api/list-dir. The dialog runs
// in a PowerShell child; what it prints is read by portable functions, so they are tested
// on every system with recorded output. Only the call sites are Windows-only.
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace kb::ingest {

// How long the dialog may stay open.
inline constexpr int PICK_FOLDER_TIMEOUT_SEC = 300;

// The PowerShell script: an invisible top-most owner window and the system folder-browser
// dialog described "選擇要匯入知識庫的資料夾"; the chosen path is written as UTF-8 to the
// output when confirmed, nothing when cancelled. The script itself is ASCII (the
// description is spelled as character codes), so no code page touches it on the way.
std::string folder_picker_script();
// The command line that runs the script.
std::vector<std::string> folder_picker_argv();

// What the dialog's run gave: the chosen path (empty when cancelled), or the error in
// Chinese and English.
struct PickedFolder {
  std::string path;
  std::optional<std::pair<std::string, std::string>> error;
};
// The run's result read: a time-out is "選取視窗等待逾時"; a run that failed (an exit status
// other than 0, or killed) is "無法開啟選取視窗:" with the first line of its error output,
// else its exit status; otherwise the output as UTF-8, a leading byte-order mark dropped,
// trimmed.
PickedFolder read_picked_folder(const core::ProcessResult& run);
// A run that could not be started at all.
PickedFolder picker_failed(const std::string& why);

// The roots of the folder browser on Windows: every drive letter A to Z whose root
// (letter, colon, backslash) exists, as {name: "C:", path: "C:\"}.
json drive_roots(const std::function<bool(const std::string& root)>& exists);

}  // namespace kb::ingest
