/*
 * Builds the PowerShell command for a folder dialog, turns the finished run into a path or a
 * two-language error, and lists drive roots. The caller runs folder_picker_argv itself and hands
 * the result to read_picked_folder, or calls picker_failed when nothing started. Standard output
 * carries only the path, so an empty one with exit status 0 means no choice was made.
 */
#include "ingest/folder_picker.h"

#include <cstdio>

#include "core/text.h"

namespace kb::ingest {

namespace {

const char* const DESCRIPTION = "選擇要匯入知識庫的資料夾";

// A PowerShell expression that makes the text from its character codes.
std::string char_codes(std::string_view text) {
  // "AB" becomes (-join [char[]](0x0041,0x0042)). A PowerShell char is one UTF-16 unit, so the
  // text must stay within U+FFFF, as DESCRIPTION does.
  std::string out = "(-join [char[]](";
  bool first = true;
  for (char32_t c : core::to_u32(text)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(c));
    if (!first) out += ",";
    out += code;
    first = false;
  }
  return out + "))";
}

}  // namespace

std::string folder_picker_script() {
  // The pieces join into one line, so each statement needs its own semicolon. The script avoids
  // double quotes because it travels as a single command-line argument.
  return "[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
         "Add-Type -AssemblyName System.Windows.Forms;"
         "$o=New-Object System.Windows.Forms.Form;"
         "$o.TopMost=$true;$o.ShowInTaskbar=$false;$o.Opacity=0;"
         "$o.StartPosition=[System.Windows.Forms.FormStartPosition]::Manual;"
         "$o.Location=New-Object System.Drawing.Point(-32000,-32000);"
         "$o.Show();$o.Activate();"
         "$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
         "$d.Description=" +
         char_codes(DESCRIPTION) +
         ";$d.ShowNewFolderButton=$true;"
         "if($d.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK){[Console]::Out.Write($d.SelectedPath)};"
         "$o.Close()";
}

std::vector<std::string> folder_picker_argv() {
  // Windows Forms dialogs need a single-threaded apartment, hence -STA; -NoProfile keeps a
  // profile's own output from mixing with the path.
  return {"powershell", "-NoProfile", "-STA", "-Command", folder_picker_script()};
}

PickedFolder picker_failed(const std::string& why) {
  return PickedFolder{"", std::make_pair("無法開啟選取視窗:" + why, "Could not open the picker: " + why)};
}

PickedFolder read_picked_folder(const core::ProcessResult& run) {
  if (run.timed_out) return PickedFolder{"", std::make_pair(std::string("選取視窗等待逾時"), std::string("The picker timed out"))};
  if (run.exit_code != 0) {
    std::string why;
    for (const auto& line : core::split_lines(core::to_valid_utf8(run.err))) {
      why = core::trim(line);
      if (!why.empty()) break;
    }
    // Reached when the error output is empty or blank: exit code 3 then reads "exit status 3",
    // while a negative code reports the signal.
    if (why.empty()) why = run.exit_code < 0 ? "signal " + std::to_string(run.signal) : "exit status " + std::to_string(run.exit_code);
    return picker_failed(why);
  }
  std::string out = core::to_valid_utf8(run.out);
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return PickedFolder{core::trim(out), std::nullopt};
}

json drive_roots(const std::function<bool(const std::string& root)>& exists) {
  json roots = json::array();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string name = std::string(1, letter) + ":";
    // Without the backslash, "C:" would mean the current directory on that drive, not its root.
    const std::string path = name + "\\";
    if (exists(path)) roots.push_back(json{{"name", name}, {"path", path}});
  }
  return roots;
}

}  // namespace kb::ingest
