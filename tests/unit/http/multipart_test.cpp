#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace kb::http {
namespace {

std::string file_part(const std::string& boundary, const std::string& disposition, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string field_part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST(MultipartBoundary, TakesTheRestOfTheValueTrimmedAndUnquoted) {
  const struct {
    const char* content_type;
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
    EXPECT_EQ(files[0].second, c.data);
  }
}

TEST(Multipart, FieldsAreTrimmedAndTheLaterOneWins) {
  const std::string b = "bnd";
  const std::string body = "preamble text\r\n" + field_part(b, "lang", "  zh \t") + field_part(b, "note", " 第一 ") +
                           field_part(b, "note", "\r\n 第二\r\n") + "--" + b + "--\r\nepilogue";
  const auto form = parse_multipart_full(body, b);
  EXPECT_TRUE(form.files.empty());
  EXPECT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields.at("lang"), "zh");
  EXPECT_EQ(form.fields.at("note"), "第二");
}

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
    const std::string body = file_part(b, std::string("name=\"f\"; filename=\"") + c.sent + "\"", "x") + "--" + b + "--";
    const auto files = multipart_files(body, b);
    ASSERT_EQ(files.size(), 1u) << c.sent;
    EXPECT_EQ(files[0].first, c.name) << c.sent;
  }
}

TEST(Multipart, KeepsBodyOrderAndSkipsPiecesWithoutAHead) {
  const std::string b = "bnd";
  const std::string body = file_part(b, "name=\"a\"; filename=\"1.txt\"", "one") + "--" + b + "no blank line here\r\n" +
                           field_part(b, "mid", "m") + file_part(b, "name=\"b\"; filename=\"2.txt\"", "two") + "--" +
                           b + "--\r\n";
  const auto form = parse_multipart_full(body, b);
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0], (std::pair<std::string, std::string>{"1.txt", "one"}));
  EXPECT_EQ(form.files[1], (std::pair<std::string, std::string>{"2.txt", "two"}));
  EXPECT_EQ(form.fields.at("mid"), "m");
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

TEST(Multipart, NothingComesOfAnEmptyBoundaryOrBody) {
  EXPECT_TRUE(split_multipart("--\r\n\r\nx", "").empty());
  EXPECT_TRUE(split_multipart("", "b").empty());
  EXPECT_TRUE(split_multipart("--b--\r\n", "b").empty());
}

}  // namespace
}  // namespace kb::http
