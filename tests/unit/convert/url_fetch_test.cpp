// fetch_url_text against fake-web: statuses and their hints, compression, character sets,
// PDFs, refused content, the text minimum, the byte cap, redirects, TLS, time-outs and
// what the request carries.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

#include "convert/url_text.h"
#include "core/text.h"
#include "core/digest.h"
#include "fake_web_process.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::FakeWeb;
using kb::test::TempDir;

json html_route(const std::string& body, const std::string& type = "text/html; charset=utf-8") {
  return {{"headers", json::array({json::array({"Content-Type", type})})}, {"body", body}};
}

std::string long_text(const std::string& word = "Readable words for the extraction. ") {
  std::string s;
  while (s.size() < 600) s += word;
  return s;
}

// The texts of the FetchError the call throws (fails the test when it does not).
template <typename F>
std::pair<std::string, std::string> fetch_error(F&& call) {
  try {
    call();
  } catch (const FetchError& e) {
    return {e.zh(), e.en()};
  }
  ADD_FAILURE() << "no FetchError";
  return {};
}

TEST(FetchUrlText, StatusTextsAndHints) {
  json routes = json::object();
  for (int s : {401, 403, 404, 500}) routes["/s" + std::to_string(s)] = {{"status", s}, {"body", "x"}};
  FakeWeb web(json{{"routes", routes}});
  struct Case {
    int status;
    std::string zh, en;
  };
  const std::vector<Case> cases = {
      {401, "抓不到這個網址(401):這一頁要登入才看得到", "Could not fetch this URL (401): This page requires a login"},
      {403, "抓不到這個網址(403):對方網站拒絕存取(常見於擋自動抓取的網站)",
       "Could not fetch this URL (403): The site refused access (common on sites that block automated fetching)"},
      {404, "抓不到這個網址(404):這個網址不存在", "Could not fetch this URL (404): This URL does not exist"},
      {500, "抓不到這個網址(500)", "Could not fetch this URL (500)"},
  };
  for (const Case& c : cases) {
    const auto [zh, en] = fetch_error([&] { fetch_url_text(web.url("/s" + std::to_string(c.status))); });
    EXPECT_EQ(zh, c.zh);
    EXPECT_EQ(en, c.en);
  }
}

TEST(FetchUrlText, PagesCompressedAndDecoded) {
  const std::string text = long_text();
  const std::string page = "<html><head><title>Page &amp; Title</title></head><body><p>" + text +
                           "</p><!-- note > here --></body></html>";
  json plain_gzip = html_route(page);
  plain_gzip["encode"] = "gzip";
  plain_gzip["encoding_header"] = false;
  json br = html_route(page);
  br["encode"] = "br";
  json raw = html_route(page);
  raw["encode"] = "deflate";
  json zlib = html_route(page);
  zlib["encode"] = "zlib";
  FakeWeb web(json{{"routes", {{"/plain", html_route(page)}, {"/gzip-no-header", plain_gzip}, {"/br", br},
                               {"/raw", raw}, {"/zlib", zlib}}}});
  for (const char* path : {"/plain", "/gzip-no-header", "/br", "/raw", "/zlib"}) {
    const auto [title, body] = fetch_url_text(web.url(path));
    EXPECT_EQ(title, "Page & Title") << path;
    EXPECT_EQ(body, "Page & Title" + core::trim(text)) << path;
  }
  // Capitals in the scheme are accepted.
  std::string upper = web.url("/plain");
  upper.replace(0, 4, "HTTP");
  EXPECT_EQ(fetch_url_text(upper).first, "Page & Title");
}

TEST(FetchUrlText, CharacterSets) {
  const std::string zh = "這是一個用來測試字元集的中文網頁內容。";
  std::string zh_text;
  while (zh_text.size() < 900) zh_text += zh;
  // Big5 bytes of the text.
  std::string big5;
  {
    UErrorCode err = U_ZERO_ERROR;
    big5.resize(zh_text.size() * 2);
    big5.resize(static_cast<size_t>(ucnv_convert("Big5", "UTF-8", big5.data(), static_cast<int32_t>(big5.size()),
                                                 zh_text.data(), static_cast<int32_t>(zh_text.size()), &err)));
  }
  const std::string big5_page = "<html><head><meta charset=big5></head><body>" + big5 + "</body></html>";
  const std::string lying = "<html><head><meta charset=big5><title>標題</title></head><body>" + zh_text + "</body></html>";
  const std::string bad = "<html><body>" + long_text() + "\xFF\xFE</body></html>";
  json big5_route = {{"headers", json::array({json::array({"Content-Type", "text/html"})})},
                     {"body_base64", core::base64_encode(big5_page)}};
  json bad_route = {{"headers", json::array({json::array({"Content-Type", "text/html; charset=x-unknown"})})},
                    {"body_base64", core::base64_encode(bad)}};
  FakeWeb web(json{{"routes", {{"/big5", big5_route}, {"/lying", html_route(lying, "text/html")}, {"/bad", bad_route}}}});
  EXPECT_EQ(fetch_url_text(web.url("/big5")).second, zh_text);
  const auto [title, text] = fetch_url_text(web.url("/lying"));
  EXPECT_EQ(title, "標題");
  EXPECT_EQ(text, "標題" + zh_text);
  EXPECT_NE(fetch_url_text(web.url("/bad")).second.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(FetchUrlText, PdfsAndRefusedContent) {
  TempDir tmp;
  kb::test::make_pdf(tmp / "report.pdf", {kb::test::text_page({long_text("Quarterly report text. ").substr(0, 80),
                                                               "Second line of the report body text here."})});
  kb::test::make_empty_pdf(tmp / "empty.pdf");
  json pdf = {{"headers", json::array({json::array({"Content-Type", "application/octet-stream"})})},
              {"body_file", (tmp / "report.pdf").string()}};
  json empty = {{"headers", json::array({json::array({"Content-Type", "application/pdf"})})},
                {"body_file", (tmp / "empty.pdf").string()}};
  json png = {{"headers", json::array({json::array({"Content-Type", "image/png; x=1"})})}, {"body", "\x89PNG...."}};
  std::string short_text(150, 'a');
  FakeWeb web(json{{"routes",
                {{"/files/report.pdf", pdf}, {"/empty.pdf", empty}, {"/logo.png", png},
                 {"/script-page", html_route("<html><body><script>render()</script><div>" + short_text +
                                             "</div></body></html>")}}}});
  const auto [title, text] = fetch_url_text(web.url("/files/report.pdf"));
  EXPECT_EQ(title, "report.pdf");
  EXPECT_EQ(text.rfind("---\nsource: download.pdf\n---\n", 0), 0u) << text;
  EXPECT_NE(text.find("Quarterly report text."), std::string::npos);

  auto [zh, en] = fetch_error([&] { fetch_url_text(web.url("/empty.pdf")); });
  EXPECT_EQ(zh, "這個 PDF 讀不出文字:" + web.url("/empty.pdf"));
  EXPECT_EQ(en, "Could not read any text from this PDF: " + web.url("/empty.pdf"));

  std::tie(zh, en) = fetch_error([&] { fetch_url_text(web.url("/logo.png")); });
  EXPECT_EQ(zh, "這個網址不是網頁或 PDF(image/png),沒辦法讀成文字。請改用「上傳檔案」加深。");
  EXPECT_EQ(en, "This URL is not a web page or PDF (image/png), so it cannot be read as text. Use file upload to "
                "enrich instead.");

  std::tie(zh, en) = fetch_error([&] { fetch_url_text(web.url("/script-page")); });
  EXPECT_EQ(zh.rfind("這個網址只抓到 150 個字,不夠用來加深。", 0), 0u) << zh;
  EXPECT_EQ(en.rfind("Only 150 characters could be extracted from this URL", 0), 0u) << en;
}

TEST(FetchUrlText, BodiesAreCappedWithoutError) {
  json big = html_route(std::string(6'000'000, 'x'), "text/plain");
  json bomb = {{"headers", json::array({json::array({"Content-Type", "text/plain"})})}, {"gzip_bomb", 200'000'000}, {"bomb_fill", "z"}};
  FakeWeb web(json{{"routes", {{"/big", big}, {"/bomb", bomb}}}});
  EXPECT_EQ(fetch_url_text(web.url("/big")).second.size(), 5'000'000u);
  EXPECT_EQ(fetch_url_text(web.url("/bomb")).second, std::string(5'000'000, 'z'));
}

TEST(FetchUrlText, Redirects) {
  json routes = json::object();
  const std::string page = "<title>End</title><p>" + long_text() + "</p>";
  for (int i = 0; i < 11; ++i) routes["/r" + std::to_string(i)] = {{"redirect", "/r" + std::to_string(i + 1)}};
  routes["/r11"] = html_route(page);
  routes["/to-ftp"] = {{"redirect", "ftp://127.0.0.1/file"}, {"status", 301}};
  FakeWeb web(json{{"routes", routes}});
  EXPECT_EQ(fetch_url_text(web.url("/r1")).first, "End");  // ten redirects
  auto [zh, en] = fetch_error([&] { fetch_url_text(web.url("/r0")); });
  EXPECT_EQ(zh, "抓不到這個網址(302)");
  EXPECT_EQ(en, "Could not fetch this URL (302)");
  std::tie(zh, en) = fetch_error([&] { fetch_url_text(web.url("/to-ftp")); });
  EXPECT_EQ(zh, "只支援 http / https 網址");
}

TEST(FetchUrlText, UnreachableTlsAndTimeOuts) {
  const std::string reach_zh_start = "連不到這個網址:";
  {
    FakeWeb tls(json{{"routes", {{"/p", html_route("<p>" + long_text() + "</p>")}}}}, true);
    const auto [zh, en] = fetch_error([&] { fetch_url_text(tls.url("/p")); });
    EXPECT_EQ(zh, "連不到這個網址:" + tls.url("/p") +
                      "。請確認網址正確、而且這台機器連得上外網(離線環境無法從網址加深)。");
    EXPECT_EQ(en, "Could not reach " + tls.url("/p") +
                      ". Check the URL, and that this machine has internet access - enriching from a URL does not "
                      "work offline.");
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(kb::test::free_port()) + "/";
  EXPECT_EQ(fetch_error([&] { fetch_url_text(refused); }).first.rfind(reach_zh_start, 0), 0u);

  json slow = html_route("<p>" + long_text() + "</p>");
  slow["head_delay_ms"] = 4000;
  json stall = html_route("<p>" + long_text() + "</p>");
  stall["stall_after"] = 100;
  json drip = html_route("<p>" + long_text() + "</p>");
  drip["drip_ms"] = 100;
  FakeWeb web(json{{"routes", {{"/slow", slow}, {"/stall", stall}, {"/drip", drip}}}});
  for (const char* path : {"/slow", "/stall"}) {
    const auto [zh, en] = fetch_error([&] { fetch_url_text(web.url(path), 1.0); });
    EXPECT_EQ(zh, "這個網址在 1 秒內沒有回應") << path;
    EXPECT_EQ(en, "This URL did not respond within 1 seconds") << path;
  }
  // A server that keeps sending a byte now and then never trips the per-step time-out,
  // but the whole fetch has its limit.
  set_url_fetch_deadline(2.0);
  const auto [zh, en] = fetch_error([&] { fetch_url_text(web.url("/drip")); });
  set_url_fetch_deadline(0);
  EXPECT_EQ(zh, "這個網址在 2 秒內沒有傳完");
  EXPECT_EQ(en, "This URL did not finish sending within 2 seconds");
}

TEST(FetchUrlText, RequestHeadersAndNoCredentials) {
  FakeWeb web(json{{"routes", {{"/p", html_route("<p>" + long_text() + "</p>")}}}});
  const std::string with_user = "http://someone:secret@127.0.0.1:" + std::to_string(web.port()) + "/p";
  fetch_url_text(with_user);
  const json reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& h = reqs[0]["headers"];
  EXPECT_EQ(h["user-agent"],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
            "Safari/537.36");
  EXPECT_EQ(h["accept"], "text/html,application/xhtml+xml,application/pdf;q=0.9,*/*;q=0.8");
  EXPECT_EQ(h["accept-encoding"], "gzip, deflate");
  EXPECT_FALSE(h.contains("authorization"));
  EXPECT_FALSE(h.contains("cookie"));
}

}  // namespace
}  // namespace kb::convert
