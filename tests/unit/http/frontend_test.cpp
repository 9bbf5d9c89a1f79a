// The front-end routes against a resource folder made by each test.
#include "http/frontend.h"

#include <gtest/gtest.h>

#include "local_server.h"
#include "support.h"

namespace kb::http {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg-bytes";
// The explicit length matters because the literal starts with a zero byte: built from the pointer
// alone, the string would stop there and lose its whole signature.
const std::string kIco = std::string("\x00\x00\x01\x00", 4) + "ico-bytes";

// One running server over its own temporary folder. Members are destroyed in reverse order, so the
// server goes before the folder it was given.
struct Frontend {
  test::TempDir dir;
  test::LocalServer server;
  int port = 0;
  // Call this after writing the page files, because choose_html_file looks at the folder here,
  // before the routes are registered and the server starts.
  void start() {
    register_frontend_routes(server.routes(), dir.path(), choose_html_file(dir.path()));
    port = server.start();
  }
};

TEST(FrontEnd, ThePageIsServedWithAnyQueryAndNeverCached) {
  Frontend f;
  // Both candidate pages exist, so the body check below also proves that the one under static wins
  // over the one beside it.
  test::write_file(f.dir / "static/index.html", "<html>知識庫</html>");
  test::write_file(f.dir / "index.html", "<html>the other one</html>");
  f.start();
  // The query must play no part in choosing the route, even when it contains a slash as in
  // "/?next=/a".
  for (const char* path : {"/", "/index.html", "/index.html?v=3&x", "/?next=/a"}) {
    const auto r = test::http_get(f.port, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<html>知識庫</html>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store, must-revalidate");
  }
}

TEST(FrontEnd, WithoutStaticThePageBesideTheProgramIsUsedAndAMissingOneIsPlainText404) {
  Frontend f;
  test::write_file(f.dir / "index.html", "<html>fallback</html>");
  f.start();
  EXPECT_EQ(test::http_get(f.port, "/").body, "<html>fallback</html>");
  // The page is removed while the server runs. The first request has already succeeded, so the 404
  // shows that the file is looked up again for each request rather than kept from start.
  std::filesystem::remove(f.dir / "index.html");
  // The first pair spells out its type because the bare braces of the second give the compiler
  // nothing to deduce from.
  for (const auto& [lang, text] : {std::pair<std::string, std::string>{"en", "index.html not found"},
                                   {"zh", "index.html 不存在"}}) {
    const auto r = test::http_get(f.port, "/index.html", {{"X-KB-Lang", lang}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, text);
  }
}

TEST(FrontEnd, LogoVariantsLookInLogoThenBesideIt) {
  // Each row is one folder layout and one request. With the light variant, a light file beside the
  // Logo folder beats the ordinary product logo inside it, so both places are tried for one name
  // before the next name. An unknown variant acts like the default, which may fall back to the
  // light file. A company request gets a 404 rather than the product logo, while a light request
  // may end at the company logo.
  const struct {
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {{{"Logo/Veltrano.png", "product"}, {"Logo/Veltrano_light.png", "light"}}, "", 200, "product"},
      {{{"Logo/Veltrano.png", "product"}, {"Logo/Veltrano_light.png", "light"}}, "?variant=light", 200, "light"},
      {{{"Veltrano_light.png", "beside"}, {"Logo/Veltrano.png", "product"}}, "?variant=light", 200, "beside"},
      {{{"Logo/Veltrano_light.png", "light"}}, "?variant=other", 200, "light"},
      {{{"Logo/Veltrano.png", "product"}, {"Logo/Veltrano_light.png", "light"}}, "?variant=company", 404,
       "{\"error\": \"Logo not found\"}"},
      {{{"Logo/Veltrano.png", "p"}, {"Pellmark.png", "company"}}, "?variant=company", 200, "company"},
      {{{"Logo/Pellmark.png", "company"}, {"Logo/Pellmark_light.png", "clight"}}, "?variant=company-light", 200,
       "clight"},
      {{{"Logo/Pellmark.png", "company"}}, "?variant=light", 200, "company"},
      {{}, "", 404, "{\"error\": \"Logo not found\"}"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps files of earlier rows from satisfying a later lookup.
    Frontend f;
    for (const auto& [rel, content] : c.files) test::write_file(f.dir / rel, content);
    f.start();
    const auto r = test::http_get(f.port, "/logo.png" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "image/png; charset=utf-8");
    }
  }
}

TEST(FrontEnd, TheIconIsChosenByItsFirstBytes) {
  // The rows separate name from content: JPEG bytes in icon.png are served as image/jpeg, and an
  // icon.ico without a known signature is passed over for the next candidate. When both icon files
  // are valid, the PNG one wins.
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    std::string type, body;
  } cases[] = {
      {{{"Logo/icon.png", kJpeg}}, 200, "image/jpeg", kJpeg},
      {{{"Logo/icon.ico", "not an image"}, {"Logo/Veltrano.png", kPng}}, 200, "image/png", kPng},
      {{{"Logo/icon.png", kPng}, {"Logo/icon.ico", kIco}}, 200, "image/png", kPng},
      {{{"Logo/icon.ico", kIco}}, 200, "image/x-icon", kIco},
      {{{"icon.png", kPng}}, 404, "", "{\"error\": \"Icon not found\"}"},  // only the Logo folder counts
      {{{"Logo/icon.png", "junk"}, {"Logo/Pellmark.png", "junk"}}, 404, "", "{\"error\": \"Icon not found\"}"},
  };
  for (const auto& c : cases) {
    Frontend f;
    for (const auto& [rel, content] : c.files) test::write_file(f.dir / rel, content);
    // Made for every row, so the successful ones also prove that a folder bearing a candidate's
    // name does not stop the search. It also means the Logo folder exists even where the row puts
    // its only icon outside it.
    std::filesystem::create_directories(f.dir / "Logo/Veltrano.ico");  // a folder is no icon file
    f.start();
    const auto r = test::http_get(f.port, "/favicon.ico");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.type + "; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "public, max-age=86400");
    }
  }
  // This fixture has no files and no Logo folder at all, which must give the ordinary translated
  // error.
  Frontend zh;
  zh.start();
  EXPECT_EQ(test::http_get(zh.port, "/favicon.ico", {{"X-KB-Lang", "zh"}}).body, "{\"error\": \"圖示不存在\"}");
}

// Unlike the tests above, this one reads the real files, so it needs the front end to have been
// built first. The page is looked up through bin_path, the images in the source tree.
TEST(FrontEnd, TheShippedDataFilesAreThere) {
  const auto data = test::source_path("data");
  EXPECT_TRUE(std::filesystem::is_regular_file(test::bin_path("static/index.html")));  // built from frontend/
  for (const char* name : {"Veltrano.png", "Veltrano_light.png", "Pellmark.png", "Pellmark_light.png", "icon.png"}) {
    const std::string bytes = test::read_file(data / "Logo" / name);
    // Checks the content and not the extension, since the icon route decides by the leading bytes
    // too. The expected value has no charset suffix, which appears only in the response header.
    EXPECT_EQ(image_kind(bytes), "image/png") << name;
  }
}

}  // namespace
}  // namespace kb::http
