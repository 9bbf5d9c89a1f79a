/*
 * Checks how a multipart/form-data body is taken apart: the boundary is read from the content
 * type, then the body is cut at its delimiters into parts, which come back raw, as files alone, or
 * as files and fields together. The bodies are built from file_part and field_part, which open
 * with a delimiter and end with CR LF, so that parts can be joined freely and a test adds just the
 * closing delimiter. Several file tests put the same body through both parse_multipart_full and
 * multipart_files, because the two must agree on what a file is.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace kb::http {
namespace {

// The disposition goes in unescaped, so a case can send an empty, malformed or extended file name.
// The last CR LF belongs to the delimiter that follows and is not part of the data.
std::string file_part(const std::string& boundary, const std::string& disposition, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
// Has no filename parameter, which is what makes the part a field. The name is quoted without
// escaping, so it must not contain a quote itself.
std::string field_part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST(MultipartBoundary, TakesTheRestOfTheValueTrimmedAndUnquoted) {
  const struct {
    const char* content_type;
    // nullopt stands for a missing boundary and also for one that is empty once trimmed and
    // unquoted; an empty string is not an expected result.
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"multipart/form-data; boundary=\"quoted value\"", "quoted value"},
      {"multipart/form-data; boundary=  spaced  ", "spaced"},
      {"multipart/form-data; boundary=a; charset=x", "a; charset=x"},  // up to the end of the value
      {"multipart/form-data; boundary=x; boundary=y", "x; boundary=y"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(Multipart, FileBytesKeepTrailingLineBreaksOfTheirOwn) {
  const std::string b = "XyZ";
  // Just one CR LF before the delimiter is framing. With "\r\n" as data the body holds two in a
  // row, and one must survive. The binary case passes its length of 10 because the leading zero
  // byte would otherwise end the string at once.
  const struct {
    std::string data;
  } cases[] = {{"ends with CR LF CR LF\r\n\r\n"}, {"ends with CR\r"}, {"ends with LF\n"}, {""}, {"\r\n"},
               {std::string("\0\x01\xff binary", 10)}};
  for (const auto& c : cases) {
    const std::string body = file_part(b, "name=\"file\"; filename=\"a.bin\"", c.data) + "--" + b + "--\r\n";
    const auto form = parse_multipart_full(body, b);
    ASSERT_EQ(form.files.size(), 1u);
    EXPECT_EQ(form.files[0].first, "a.bin");
    EXPECT_EQ(form.files[0].second, c.data);
    const auto files = multipart_files(body, b);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].data, c.data);
  }
}

TEST(Multipart, FieldsAreTrimmedAndTheLaterOneWins) {
  const std::string b = "bnd";
  // Text before the first delimiter and after the closing one is dropped. The second "note" is
  // wrapped in line breaks to show that trimming removes those as well as blanks and tabs.
  const std::string body = "preamble text\r\n" + field_part(b, "lang", "  zh \t") + field_part(b, "note", " 第一 ") +
                           field_part(b, "note", "\r\n 第二\r\n") + "--" + b + "--\r\nepilogue";
  const auto form = parse_multipart_full(body, b);
  EXPECT_TRUE(form.files.empty());
  // Three field parts were sent, but the second "note" replaces the first, which leaves two
  // entries.
  EXPECT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields.at("lang"), "zh");
  EXPECT_EQ(form.fields.at("note"), "第二");
}

// Browsers send an empty filename for a file input with nothing chosen. Such a part must not turn
// into a nameless upload, so it is kept as a field and its content is trimmed like one.
TEST(Multipart, EmptyFileNameMakesAFieldNotAFile) {
  const std::string b = "bnd";
  const std::string body =
      file_part(b, "name=\"doc\"; filename=\"\"", "  ignored bytes ") + "--" + b + "--\r\n";
  const auto form = parse_multipart_full(body, b);
  EXPECT_TRUE(form.files.empty());
  ASSERT_EQ(form.fields.count("doc"), 1u);
  EXPECT_EQ(form.fields.at("doc"), "ignored bytes");
  EXPECT_TRUE(multipart_files(body, b).empty());
}

TEST(Multipart, FileNamesLoseTheirFolderAndRefusedNamesBecomeEmpty) {
  const std::string b = "bnd";
  // Both slashes and backslashes end a folder. "dir/sub/" has nothing after its last separator,
  // while ".." and a name with a control character are refused; all three give an empty name.
  const struct {
    const char* sent;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\報告.docx", "報告.docx"},
      {"../../etc/passwd", "passwd"},
      {"dir/sub/", ""},
      {"..", ""},
      {"a\x01.txt", ""},
  };
  for (const auto& c : cases) {
    // The closing delimiter has no CR LF after it here, and the body must still be accepted.
    const std::string body = file_part(b, std::string("name=\"f\"; filename=\"") + c.sent + "\"", "x") + "--" + b + "--";
    const auto files = multipart_files(body, b);
    ASSERT_EQ(files.size(), 1u) << c.sent;
    EXPECT_EQ(files[0].name, c.name) << c.sent;
    // A refused name leaves the file in the list, so there must be some text left to tell the user
    // which one it was.
    if (files[0].name.empty()) EXPECT_FALSE(files[0].shown.empty()) << c.sent;
  }
}

TEST(Multipart, FileNamesThatCannotBeReadAreListedWithWhatWasSent) {
  const std::string b = "bnd";
  const struct {
    std::string disposition;
    std::string shown;
  } cases[] = {
      {"name=\"f\"; filename*=UTF-8''%E5%A0%B1.txt", "UTF-8''%E5%A0%B1.txt"},
      {"name=\"f\"; filename=\"a\\\"b.txt\"", "a\\"},
      {"name=\"f\"; filename=\"two\r\nlines.txt\"", "two  lines.txt"},
      {"name=\"f\"; filename=\"tab\there.txt\"", "tab here.txt"},
  };
  for (const auto& c : cases) {
    const std::string body = file_part(b, c.disposition, "x") + "--" + b + "--\r\n";
    const auto files = multipart_files(body, b);
    ASSERT_EQ(files.size(), 1u) << c.disposition;
    EXPECT_EQ(files[0].name, "") << c.disposition;
    // Looks for the first three characters of the expected text, such as "UTF" or "two"; the
    // two-character case is looked for whole.
    EXPECT_NE(files[0].shown.find(c.shown.substr(0, 3)), std::string::npos) << files[0].shown;
    const auto form = parse_multipart_full(body, b);
    // An unreadable name still makes a file, unlike the empty filename above, which makes a field.
    ASSERT_EQ(form.files.size(), 1u);
    EXPECT_EQ(form.files[0].first, "");
  }
}

TEST(Multipart, KeepsBodyOrderAndDelimitersOnlyAtALineStart) {
  const std::string b = "bnd";
  // "--bnd" not followed by CR LF or "--", or not at a line start, is data of its part.
  const std::string one = "one\r\n--" + b + "no line end here\r\nx--" + b + "\r\ny";
  // The field stands between the two files to show that it neither enters the file list nor
  // disturbs its order.
  const std::string body = file_part(b, "name=\"a\"; filename=\"1.txt\"", one) + field_part(b, "mid", "m") +
                           file_part(b, "name=\"b\"; filename=\"2.txt\"", "two") + "--" + b + "--\r\n";
  const auto form = parse_multipart_full(body, b);
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0], (std::pair<std::string, std::string>{"1.txt", one}));
  EXPECT_EQ(form.files[1], (std::pair<std::string, std::string>{"2.txt", "two"}));
  EXPECT_EQ(form.fields.at("mid"), "m");
}

TEST(Multipart, BodiesThatDoNotFollowTheirBoundaryAreRefusedWhole) {
  const std::string b = "bnd";
  const std::string good = file_part(b, "name=\"a\"; filename=\"1.txt\"", "one");
  // The second case holds one complete part and is still refused, since without a closing
  // delimiter the body may have been cut short. In the third, the head of the second part never
  // reaches its blank line, so the good first part is not returned either.
  const std::string cases[] = {
      file_part("other", "name=\"a\"; filename=\"1.txt\"", "one") + "--other--\r\n",  // another boundary
      good,                                                                               // no closing delimiter
      good + "--" + b + "\r\nContent-Disposition: form-data; name=\"x\"\r\nno blank line\r\n--" + b + "--",
      "",
      "--" + b + "x--\r\n",
  };
  for (const auto& body : cases) {
    EXPECT_THROW(split_multipart(body, b), MultipartError) << body;
    EXPECT_THROW(multipart_files(body, b), MultipartError) << body;
  }
  // The body is complete; the empty boundary alone must cause the refusal.
  EXPECT_THROW(split_multipart(good + "--" + b + "--", ""), MultipartError);
}

// No time is measured. A splitter that searched the body from its start again for each part would
// show up as a very slow test.
TEST(Multipart, TenThousandPartsSplitInOnePass) {
  const std::string b = "----bnd";
  std::string body;
  for (int i = 0; i < 10000; ++i) body += file_part(b, "name=\"f\"; filename=\"" + std::to_string(i) + ".txt\"", "x");
  body += "--" + b + "--\r\n";
  const auto files = multipart_files(body, b);
  ASSERT_EQ(files.size(), 10000u);
  EXPECT_EQ(files[9999].name, "9999.txt");
}

TEST(Multipart, ParameterNamesAreMatchedWholeAndHeadsDecodedSafely) {
  const std::string b = "bnd";
  // "filename" must not be read as "name", and bad bytes in a head do not break it.
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; filename=\"x.txt\"; name=\"up\xff\"\r\n\r\nX\r\n--" + b + "--";
  const auto parts = split_multipart(body, b);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "x.txt");
  EXPECT_EQ(parts[0].name, "up\xEF\xBF\xBD");
}

// A closing delimiter alone is a valid body with no parts, in contrast to the empty body, which
// throws.
TEST(Multipart, AClosedBodyWithoutPartsHasNone) {
  EXPECT_TRUE(split_multipart("--b--\r\n", "b").empty());
  EXPECT_TRUE(split_multipart("preamble\r\n--b--", "b").empty());
}

}  // namespace
}  // namespace kb::http
