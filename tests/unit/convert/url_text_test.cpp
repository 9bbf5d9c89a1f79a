// The parts of URL fetching that need no network: decompression, character sets and the
// markup-to-text rules.
#include "convert/url_text.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include "support.h"

namespace kb::convert {
namespace {

// window_bits picks the container zlib writes: 16 + MAX_WBITS gives a gzip header and trailer,
// MAX_WBITS a zlib wrapper, and a negative value a bare deflate stream. The tests build all three
// forms from the same page this way.
std::string deflate_with(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, because the bound depends on its settings. With
  // room for the worst case, a single Z_FINISH call can take the whole input, so no output loop is
  // needed.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  // zlib's input pointer is not const by default, hence the const_cast; deflate only reads from
  // it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string brotli_of(const std::string& in) {
  // size has two roles: going in it is the capacity of the buffer, coming back it is the number of
  // bytes written, which the resize then uses.
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string encode_to(const std::string& utf8, const char* charset) {
  // ICU functions return at once when the error code they are given already holds a failure, so it
  // must start as U_ZERO_ERROR.
  UErrorCode err = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &err);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Decompress, EncodingsAndMagicBytes) {
  const std::string page = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  const std::string gz = deflate_with(page, 16 + MAX_WBITS);
  struct Case {
    const char* what;
    std::string body;
    std::string encoding;
  };
  // Encoding names match in any case, gzip is recognised by its first bytes when no encoding is
  // named, and "deflate" has to cover both the zlib-wrapped and the raw stream. A plain page
  // without an encoding passes through unchanged.
  const std::vector<Case> cases = {
      {"gzip", gz, "gzip"},
      {"gzip in capitals", gz, "GZIP"},
      {"gzip without a header", gz, ""},
      {"zlib deflate", deflate_with(page, MAX_WBITS), "deflate"},
      {"raw deflate", deflate_with(page, -MAX_WBITS), "deflate"},
      {"brotli", brotli_of(page), "br"},
      {"plain", page, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_decompress(c.body, c.encoding), page) << c.what;
  // A body that does not decode is used as received.
  EXPECT_EQ(_decompress("not gzip at all", "gzip"), "not gzip at all");
  EXPECT_EQ(_decompress("not brotli", "br"), "not brotli");
}

TEST(Decompress, OutputIsCappedAndACutStreamKeepsWhatDecoded) {
  // Fifty million equal bytes shrink to a small body. The size assertion below confirms this, so
  // the large output can only come from expansion.
  const std::string zeros(50'000'000, '0');
  const std::string bomb = deflate_with(zeros, 16 + MAX_WBITS);
  ASSERT_LT(bomb.size(), 200'000u);
  // The result is exactly as long as the cap: output beyond it is dropped, and reaching it neither
  // throws nor returns the compressed body.
  EXPECT_EQ(_decompress(bomb, "gzip", 5'000'000).size(), 5'000'000u);
  EXPECT_EQ(_decompress(brotli_of(zeros), "br", 1'000'000).size(), 1'000'000u);

  const std::string text(100'000, 'y');
  const std::string gz = deflate_with(text, 16 + MAX_WBITS);
  // Half of the gzip stream has no end marker or trailer. The result must be a non-empty prefix of
  // the text, which also rules out returning the compressed bytes as received.
  const std::string cut = _decompress(gz.substr(0, gz.size() / 2), "gzip");
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(cut, text.substr(0, cut.size()));
}

TEST(Charset, FromContentType) {
  // The parameter name is found in any case and its value keeps the case it was sent in. The value
  // ends at the next semicolon, and a missing parameter gives an empty string.
  EXPECT_EQ(_charset_of("text/html; charset=Big5"), "Big5");
  EXPECT_EQ(_charset_of("text/html;CHARSET=utf-8;x=1"), "utf-8");
  EXPECT_EQ(_charset_of("text/html"), "");
}

// The cases pin the precedence: a byte-order mark beats the header, the header beats the meta tag,
// and UTF-8 with replacement characters is the last resort.
TEST(DecodeHtml, CandidatesInOrder) {
  const std::string zh = "中文測試網頁內容";
  const std::string big5_page = "<html><head><meta charset=big5></head><body>" + encode_to(zh, "Big5") + "</body>";
  EXPECT_NE(_decode_html(big5_page, "").find(zh), std::string::npos);
  // The tag is in capitals and has a stray quote right after CHARSET=, and the name must still be
  // found.
  EXPECT_NE(_decode_html("<META CONTENT=\"text/html; CHARSET=\"big5\">" + encode_to(zh, "Big5"), "").find(zh),
            std::string::npos);
  // gb2312 is read as browsers read it: a GBK character outside GB 2312 still decodes.
  const std::string gbk_only = "\x81\x40";  // U+4E02, in GBK but not in GB 2312
  EXPECT_EQ(_decode_html("<meta charset=\"gb2312\">" + gbk_only, ""), "<meta charset=\"gb2312\">\xE4\xB8\x82");
  // A page in UTF-8 whose <meta> lies: the strict Big5 attempt fails and UTF-8 follows.
  const std::string lying = "<meta charset=big5><p>" + zh + "</p>";
  EXPECT_EQ(_decode_html(lying, ""), lying);
  // The header names the true charset here, so the meta tag's claim does not matter; the result
  // equals the one reached through the failed Big5 attempt.
  EXPECT_EQ(_decode_html(lying, "utf-8"), lying);
  // Byte-order mark.
  EXPECT_EQ(_decode_html("\xEF\xBB\xBF" + zh + "\xFF", "big5"), zh + "\xEF\xBF\xBD");
  // Unknown header charset and bytes that are not UTF-8: UTF-8 with replacement.
  EXPECT_EQ(_decode_html("ab\xFF" "cd", "x-no-such-charset"), "ab\xEF\xBF\xBD" "cd");
  // The header's charset wins over the meta.
  EXPECT_NE(_decode_html("<meta charset=utf-8>" + encode_to(zh, "Big5"), "big5").find(zh), std::string::npos);
}

TEST(HtmlToText, MarkupRules) {
  struct Case {
    const char* what;
    std::string html;
    std::string text;
  };
  // Each html is paired with its exact text. A block end at the very end leaves no line feed, as
  // after "five". In "two breaks stay", the paragraph end gives one break and the source line feed
  // the other. A hidden element leaves a blank, while a comment leaves nothing and joins its
  // neighbours.
  const std::vector<Case> cases = {
      {"block ends and breaks", "<div>one</div><p>two<br>three<br/>four</p><li>five</li>",
       "one\ntwo\nthree\nfour\nfive"},
      {"hidden elements give one blank", "a<script>var x = '<p>';</script>b<style>p{}</style>c<noscript>n</noscript>d",
       "a b c d"},
      {"entities", "<p>&lt;tag&gt; &amp; &quot;q&quot; &#20013;&#x6587; caf&eacute;</p>", "<tag> & \"q\" 中文 café"},
      {"unknown HTML5 name stays", "<p>done &check; ok</p>", "done &check; ok"},
      {"comment holding >", "before<!-- a > b -->after", "beforeafter"},
      {"blank runs collapse", "<p>a \t\t b</p>", "a b"},
      {"three or more breaks become two", "<p>a</p>\n \n<p></p><p></p>\n<p>b</p>", "a\n\nb"},
      {"two breaks stay", "<p>a</p>\n<p>b</p>", "a\n\nb"},
      {"case of tags", "<P>x</P><DIV>y</DIV>", "x\ny"},
      {"title text is page text", "<html><head><title>T</title></head><body>B</body></html>", "TB"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.what;
}

TEST(HtmlToText, DeepNestingAndAMetaThatCannotRedecode) {
  std::string deep;
  // A walk that recursed once per element could run out of stack at 100,000 levels; the text at
  // the bottom and the text after the nest must both come out.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "bottom";
  for (int i = 0; i < 100000; ++i) deep += "</div>";
  deep += "<p>after</p>";
  const std::string text = html_to_text(deep);
  EXPECT_EQ(text.substr(0, 6), "bottom");
  EXPECT_NE(text.find("after"), std::string::npos);

  // The literal is already UTF-8 although its meta tag says big5, so both functions must keep the
  // characters as they are. The title is also trimmed and its entity decoded.
  const std::string page = "<html><head><meta charset=big5><title> 標題 &amp; 說明 </title></head><body>中文</body>";
  EXPECT_EQ(html_title(page), "標題 & 說明");
  EXPECT_NE(html_to_text(page).find("中文"), std::string::npos);
  EXPECT_EQ(html_title("<p>no title</p>"), "");
}

TEST(FetchUrlText, OnlyHttpAndHttpsAddresses) {
  // Two other schemes, an address without a scheme and an empty string are all turned down by the
  // same check, so no request is needed to reach the error.
  for (const char* url : {"ftp://example.com/x", "file:///etc/passwd", "example.com", ""}) {
    try {
      fetch_url_text(url);
      ADD_FAILURE() << url;
    } catch (const FetchError& e) {
      // what() carries the Chinese message and en() the English one; both are compared whole.
      EXPECT_STREQ(e.what(), "只支援 http / https 網址");
      EXPECT_EQ(e.en(), "Only http / https URLs are supported");
    }
  }
}

}  // namespace
}  // namespace kb::convert
