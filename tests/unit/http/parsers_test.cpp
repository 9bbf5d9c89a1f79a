// The small pure pieces of the frame: query decoding, the command line, the cross-origin
// check, truth values, image kinds and the answer head.
#include <gtest/gtest.h>

#include "http/desktop.h"
#include "http/frontend.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/response.h"
#include "http/server.h"

namespace kb::http {
namespace {

TEST(Query, FirstValueWinsEmptyIsAbsentPlusIsABlank) {
  // Each pair shows one rule. "a" keeps its first value, while "b=" is passed over so that the
  // later "b=later" can still supply one.
  const QueryParams q = parse_query("a=1&a=2&b=&c=x+y%20z&d=%E4%B8%AD&b=later&flag&e=%zz%4&%66=key&g=%FF");
  EXPECT_EQ(q.at("a"), "1");
  EXPECT_EQ(q.at("b"), "later");  // the empty one counted as absent
  EXPECT_EQ(q.at("c"), "x y z");
  EXPECT_EQ(q.at("d"), "中");
  // A name without "=" has no value, so it is left out just like one with an empty value.
  EXPECT_EQ(q.count("flag"), 0u);
  // "%zz" has no hex digits and "%4" is one digit short, so both stay as text and the query is not
  // rejected.
  EXPECT_EQ(q.at("e"), "%zz%4");  // invalid escapes stay
  EXPECT_EQ(q.at("f"), "key");    // names are decoded too
  // The byte FF is not valid UTF-8 and comes out as the replacement character, so that later code
  // gets valid text.
  EXPECT_EQ(q.at("g"), "\xEF\xBF\xBD");
  EXPECT_TRUE(parse_query("").empty());
}

TEST(CommandLine, PositionalArgumentsInEitherOrderAndSwitches) {
  // An argument made of digits is the port and another plain one is the folder, which is why their
  // order does not matter. The port stays text here, and nullopt means it was not given, so the
  // caller can tell that from a given value.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> root, port;
    bool no_convert, no_ingest;
  } cases[] = {
      {{"8001", "/srv/kb"}, "/srv/kb", "8001", false, false},
      {{"/srv/kb", "8001"}, "/srv/kb", "8001", false, false},
      {{"8001"}, std::nullopt, "8001", false, false},
      {{}, std::nullopt, std::nullopt, false, false},
      {{"--no-ingest"}, std::nullopt, std::nullopt, false, true},
      {{"--no-auto-convert", "9000", "--no-ingest", "ws"}, "ws", "9000", true, true},
      {{"a", "1", "2"}, "a", "1", false, false},  // later ports are ignored
      {{"ws-1", "8001"}, "ws-1", "8001", false, false},  // a dash inside a name is a name
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.workspaces_root, c.root);
    EXPECT_EQ(cl.port, c.port);
    EXPECT_EQ(cl.no_auto_convert, c.no_convert);
    EXPECT_EQ(cl.no_ingest, c.no_ingest);
    EXPECT_FALSE(cl.help);
    // Holds for the case with two ports as well: an extra number is dropped silently, whereas an
    // extra name is refused in the next test.
    EXPECT_EQ(cl.refused, std::nullopt);
  }
}

TEST(CommandLine, HelpAndOptionsThatAreNeitherFolderNorPort) {
  // In "80O0" the third character is a letter, so it counts as a second name. Refusing it keeps a
  // mistyped port from starting the server on another port unnoticed.
  const struct {
    std::vector<std::string> args;
    bool help;
    std::optional<std::string> refused;
  } cases[] = {
      {{"--help"}, true, std::nullopt},
      {{"8001", "-h"}, true, std::nullopt},
      {{"--port=5", "--other"}, false, "--port=5"},  // the first one is named
      {{"-5"}, false, "-5"},
      {{"/srv/kb", "--verbose"}, false, "--verbose"},
      // A second name beside the folder: a mistyped port, never ignored.
      {{"/srv/kb", "80O0"}, false, "80O0"},
      {{"8001", "a", "b"}, false, "b"},
      {{"a", "b", "--x"}, false, "b"},  // the first refused one is named
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.help, c.help);
    EXPECT_EQ(cl.refused, c.refused);
    // An option must not end up as the folder either, whether it was understood or refused.
    EXPECT_NE(cl.workspaces_root, std::optional<std::string>("--help"));
    EXPECT_NE(cl.workspaces_root, std::optional<std::string>("-5"));
  }
}

TEST(SameOrigin, OnlyAnOriginNamingTheRequestsHostPasses) {
  const struct {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8000", true},
      {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
      {"http://KB.example:8000", "kb.example:8000", true},
      {"http://kb.example", "kb.example", true},
      {"http://kb.example", "kb.example:80", true},
      {"https://kb.example", "kb.example", true},  // behind a TLS proxy
      {"http://kb.example:80", "kb.example", true},
      {"http://kb.example:9999", "kb.example", false},  // another port of the same host
      {"https://kb.example:8443", "kb.example", false},
      {"http://[::1]:8000", "[::1]:8000", true},
      {"http://evil.example:8000", "127.0.0.1:8000", false},
      {"http://127.0.0.1:9000", "127.0.0.1:8000", false},
      {"https://kb.example", "kb.example:80", false},
      {"null", "127.0.0.1:8000", false},
      {"http://127.0.0.1:8000", "", false},
      {"file://", "127.0.0.1:8000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
}

TEST(OpenBind, WarnsOnlyBeyondLoopbackWithSignInOff) {
  EXPECT_FALSE(open_bind_warning("0.0.0.0", 8000, false).empty());
  EXPECT_FALSE(open_bind_warning("192.168.1.5", 8000, false).empty());
  EXPECT_FALSE(open_bind_warning("", 8000, false).empty());
  EXPECT_TRUE(open_bind_warning("0.0.0.0", 8000, true).empty());
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
    EXPECT_TRUE(open_bind_warning(host, 8000, false).empty()) << host;
}

TEST(Truthy, FollowsTheValuesOwnEmptiness) {
  // Numbers are off at zero, strings and containers when empty. The text or the elements are not
  // looked at, so the string "false" and the array [0] are both on.
  const struct {
    json value;
    bool on;
  } cases[] = {{true, true}, {false, false}, {nullptr, false}, {0, false}, {7, true}, {-1, true},
               {0.0, false}, {0.5, true}, {"", false}, {"false", true}, {json::array(), false},
               {json::array({0}), true}, {json::object(), false}, {json{{"a", 1}}, true}};
  for (const auto& c : cases) EXPECT_EQ(core::truthy(c.value), c.on) << c.value.dump();
}

TEST(ImageKind, RecognisedByFirstBytes) {
  // Lengths are given where the bytes contain zeros; the icon case starts with one and would
  // otherwise be an empty string. RIFF is a container shared with audio, so WEBP must also stand
  // at byte 8. The bare "\x89PNG" is half of the eight-byte signature and is not enough.
  const struct {
    std::string bytes;
    const char* kind;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\nrest", 12), "image/png"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVE", 12), ""},
      {"GIF89a", ""},
      {std::string("\x89PNG", 4), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(image_kind(c.bytes), c.kind);
}

TEST(LogoVariants, EveryListEndsWithTheCompanyLogo) {
  EXPECT_EQ(logo_candidates("light"), (std::vector<std::string>{"Veltrano_light.png", "Veltrano.png", "Pellmark.png"}));
  // The last entry is added whatever came before it, so the same file can appear twice in a list.
  EXPECT_EQ(logo_candidates("company"), (std::vector<std::string>{"Pellmark.png", "Pellmark_light.png", "Pellmark.png"}));
  EXPECT_EQ(logo_candidates("company-light"),
            (std::vector<std::string>{"Pellmark_light.png", "Pellmark.png", "Pellmark.png"}));
  // The variant is compared with its case, so "LIGHT" gets the default list like an unknown or
  // empty one.
  for (const char* other : {"", "dark", "LIGHT"})
    EXPECT_EQ(logo_candidates(other), (std::vector<std::string>{"Veltrano.png", "Veltrano_light.png", "Pellmark.png"}));
}

TEST(AnswerHead, StatusLineServerDateThenHeadersInOrder) {
  // X-B is given before X-A so that keeping the order can be told from sorting.
  const std::string head = format_head(404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-B", "2"}, {"X-A", "1"}});
  EXPECT_EQ(head.rfind("HTTP/1.0 404 Not Found\r\nServer: ", 0), 0u) << head;
  const size_t date = head.find("\r\nDate: ");
  const size_t type = head.find("\r\nContent-Type: ");
  const size_t b = head.find("\r\nX-B: 2");
  const size_t a = head.find("\r\nX-A: 1");
  ASSERT_NE(date, std::string::npos);
  // A missing header cannot pass this chain: find then returns npos, the largest value, which
  // fails the next comparison, and the check of the ending covers X-A.
  EXPECT_LT(date, type);
  EXPECT_LT(type, b);
  EXPECT_LT(b, a);
  EXPECT_TRUE(head.ends_with("X-A: 1\r\n\r\n"));
  const std::string d = http_date();
  // The HTTP date has a fixed width, with a three-letter weekday and then the comma at index 3.
  ASSERT_EQ(d.size(), 29u) << d;
  EXPECT_TRUE(d.ends_with(" GMT"));
  EXPECT_EQ(d[3], ',');
  EXPECT_EQ(reason_phrase(501), "Not Implemented");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  // A code without a phrase of its own still gets a word, so the status line stays complete.
  EXPECT_EQ(reason_phrase(299), "Unknown");
}

TEST(Response, ContentDispositionNamesTheFileInBothForms) {
  struct Case {
    std::string disposition, ascii, display, want;
  };
  // An empty ascii name has the fallback made from the display name, with a quote, backslash, CR
  // and LF each turned into "_". A given one, as in the last case, is used as it is, and the
  // display name then feeds filename* alone.
  const std::vector<Case> cases = {
      {"inline", "", "datasheet.pdf", "inline; filename=\"datasheet.pdf\"; filename*=UTF-8''datasheet.pdf"},
      // A Chinese name: one "_" per character in the fallback, UTF-8 bytes in filename*.
      {"inline", "", "泵浦 規格.docx", "inline; filename=\"__ __.docx\"; filename*=UTF-8''%E6%B3%B5%E6%B5%A6%20%E8%A6%8F%E6%A0%BC.docx"},
      // Nothing in a name can end the quoted value or the header line.
      {"inline", "", "a\"b\\c\r\nX-Evil: 1.txt", "inline; filename=\"a_b_c__X-Evil: 1.txt\"; filename*=UTF-8''a%22b%5Cc%0D%0AX-Evil%3A%201.txt"},
      {"attachment", "report.docx", "報告.docx", "attachment; filename=\"report.docx\"; filename*=UTF-8''%E5%A0%B1%E5%91%8A.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.disposition, c.ascii, c.display), c.want) << c.display;
}

}  // namespace
}  // namespace kb::http
