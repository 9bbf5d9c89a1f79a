// The Windows folder chooser's portable half: the dialog script, its recorded output read
// back, and the drive-letter roots.
#include "ingest/folder_picker.h"

#include <gtest/gtest.h>

#include <set>

#include "core/regex.h"
#include "core/text.h"

namespace kb::ingest {
namespace {

// Builds a process result by hand, so the reading code can be tested without PowerShell or a
// window.
core::ProcessResult finished(int exit_code, std::string out, std::string err = "") {
  core::ProcessResult r;
  r.exit_code = exit_code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Runs in the forms PowerShell leaves them: a byte-order mark may stand before the path
// once the console's output encoding is UTF-8, lines end in CR LF, a cancelled dialog
// prints nothing, and a script error goes to the error output after a blank line.
TEST(FolderPicker, RecordedRunsReadBack) {
  // Carries a signal as well as the timeout flag. The expected message is the timeout one, so the
  // flag has to be looked at before the signal.
  core::ProcessResult timed_out = finished(-1, "");
  timed_out.timed_out = true;
  timed_out.signal = 9;
  core::ProcessResult killed = finished(-1, "");
  killed.signal = 15;
  struct Case {
    const char* what;
    core::ProcessResult run;
    std::string path;
    // The pair holds the Chinese message, then the English one. No error together with an empty
    // path means the user cancelled.
    std::optional<std::pair<std::string, std::string>> error;
  };
  // The mark is a literal of its own because a hex escape would swallow the D that follows. Only
  // the mark and line end are removed, so "E:\" keeps its backslash. The lone byte E9 is not valid
  // UTF-8 and becomes U+FFFD. For a failure the reason is the first non-blank line of the error
  // output, else the signal or the exit status.
  const std::vector<Case> cases = {
      {"chosen, with BOM", finished(0, "\xEF\xBB\xBF" "D:\\資料\\產品手冊\r\n"), "D:\\資料\\產品手冊", std::nullopt},
      {"chosen, plain", finished(0, "C:\\Users\\amy\\Documents"), "C:\\Users\\amy\\Documents", std::nullopt},
      {"a drive root", finished(0, "E:\\\r\n"), "E:\\", std::nullopt},
      {"cancelled", finished(0, ""), "", std::nullopt},
      {"cancelled, BOM only", finished(0, "\xEF\xBB\xBF\r\n"), "", std::nullopt},
      {"not UTF-8", finished(0, "C:\\caf\xE9"), "C:\\caf\xEF\xBF\xBD", std::nullopt},
      {"timed out", timed_out, "", std::make_pair(std::string("選取視窗等待逾時"), std::string("The picker timed out"))},
      {"script error",
       finished(1, "",
                "\r\nAdd-Type : Cannot add type. The assembly 'System.Windows.Forms' could not be found.\r\n"
                "At line:1 char:51\r\n"),
       "",
       std::make_pair(std::string("無法開啟選取視窗:Add-Type : Cannot add type. The assembly 'System.Windows.Forms' could "
                                  "not be found."),
                      std::string("Could not open the picker: Add-Type : Cannot add type. The assembly "
                                  "'System.Windows.Forms' could not be found."))},
      {"silent failure", finished(3, ""), "",
       std::make_pair(std::string("無法開啟選取視窗:exit status 3"), std::string("Could not open the picker: exit status 3"))},
      {"killed", killed, "",
       std::make_pair(std::string("無法開啟選取視窗:signal 15"), std::string("Could not open the picker: signal 15"))},
  };
  for (const auto& c : cases) {
    const PickedFolder got = read_picked_folder(c.run);
    EXPECT_EQ(got.path, c.path) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
  // A reason passed in directly gets the same wording in both languages as one read from a
  // finished run.
  EXPECT_EQ(picker_failed("The system cannot find the file specified.").error,
            std::make_pair(std::string("無法開啟選取視窗:The system cannot find the file specified."),
                           std::string("Could not open the picker: The system cannot find the file specified.")));
}

// The script travels as an ASCII argument; its description, spelled as character codes,
// is the dialog's Chinese text.
TEST(FolderPicker, ScriptIsAsciiAndCarriesTheDescription) {
  const std::vector<std::string> argv = folder_picker_argv();
  ASSERT_EQ(argv.size(), 5u);
  // -STA matters: Windows Forms dialogs need a single-threaded apartment.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"powershell", "-NoProfile", "-STA", "-Command"}));
  const std::string& script = argv[4];
  EXPECT_EQ(script, folder_picker_script());
  // Read as unsigned char, since where char is signed a byte above 0x7F would be negative and pass
  // the comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80u);
  for (const char* part : {"[Console]::OutputEncoding=[Text.Encoding]::UTF8;", "$o.TopMost=$true;", "$o.Opacity=0;",
                           "FolderBrowserDialog", "$d.ShowDialog($o)", "[Console]::Out.Write($d.SelectedPath)"})
    EXPECT_TRUE(core::contains(script, part)) << part;
  // Captures the comma-separated hex list that the script casts to characters and joins into the
  // description.
  const core::Regex codes(R"(\$d\.Description=\(-join \[char\[\]\]\(([0-9A-Fx,]+)\)\))");
  const auto m = codes.search(script);
  ASSERT_TRUE(m) << script;
  std::string description;
  // Rebuilds the text as the script would: 0x9078, for example, gives 選. One code per character is
  // enough because these characters all fit in one 16-bit [char].
  for (const auto& code : core::split(m->str(1), ","))
    core::append_utf8(description, static_cast<char32_t>(std::stoul(code, nullptr, 16)));
  EXPECT_EQ(description, "選擇要匯入知識庫的資料夾");
}

TEST(FolderPicker, DriveRootsAreTheLettersWhoseRootExists) {
  const std::set<std::string> present = {"C:\\", "D:\\", "Z:\\"};
  std::vector<std::string> asked;
  // The existence check is passed in, so the test needs no real drives and can record which roots
  // were asked about.
  const json roots = drive_roots([&](const std::string& root) {
    asked.push_back(root);
    return present.count(root) > 0;
  });
  // The name drops the backslash while the path keeps it: "C:" on its own means the current folder
  // of that drive, not its root.
  EXPECT_EQ(roots, json::parse(R"([{"name": "C:", "path": "C:\\"}, {"name": "D:", "path": "D:\\"},
                                   {"name": "Z:", "path": "Z:\\"}])"));
  // Every letter from A to Z is tried, so a gap such as E to Y does not end the search before Z.
  ASSERT_EQ(asked.size(), 26u);
  EXPECT_EQ(asked.front(), "A:\\");
  EXPECT_EQ(asked.back(), "Z:\\");
  // With no drive present the result is an empty array, not null.
  EXPECT_EQ(drive_roots([](const std::string&) { return false; }), json::array());
}

}  // namespace
}  // namespace kb::ingest
