/*
 * Checks that error messages lose the folders of server paths but keep the last name, first on
 * hide_paths itself and then through error_text, which also picks the language.
 */
#include <gtest/gtest.h>

#include "core/errors.h"

namespace kb::core {
namespace {

// A trailing slash does not count as an empty last component, so /srv/ws/wiki/ becomes wiki.
// Quotes, brackets and full-width punctuation end a path and stay.
TEST(HidePaths, CutsServerPathsToTheirLastComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"filesystem error: cannot open: No such file [/srv/ws/staging/a.md]",
       "filesystem error: cannot open: No such file [a.md]"},
      {"cannot replace /srv/ws/inbox/x.txt: Is a directory", "cannot replace x.txt: Is a directory"},
      {"/srv/ws/inbox/x.txt", "x.txt"},
      {"無法讀取 /srv/ws/staging/報告.md：權限不足", "無法讀取 報告.md：權限不足"},
      {"No such file or directory: '/srv/ws/a b/c.txt'", "No such file or directory: 'c.txt'"},
      {"two paths /a/b/one and (/c/d/two)", "two paths one and (two)"},
      {"folder /srv/ws/wiki/ gone", "folder wiki gone"},
      // Not paths: URLs, fractions, a lone route name.
      {"cannot reach http://127.0.0.1:8080/v1/chat", "cannot reach http://127.0.0.1:8080/v1/chat"},
      {"page 3/10 failed", "page 3/10 failed"},
      {"unknown endpoint /api", "unknown endpoint /api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_paths(c.in), c.out) << c.in;
}

TEST(HidePaths, ErrorTextOfAnyExceptionHidesPaths) {
  EXPECT_EQ(error_text(std::runtime_error("cannot read /x/y/z.md"), "en"), "cannot read z.md");
  // The language argument picks one of the two messages of a BiError, and the path is cut from the
  // Chinese text too.
  EXPECT_EQ(error_text(BiError("讀不到 /x/y/z.md", "cannot read /x/y/z.md"), "zh"), "讀不到 z.md");
}

}  // namespace
}  // namespace kb::core
