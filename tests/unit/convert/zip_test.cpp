// Entry-size caps of the zip reader: by the declared size and by the bytes inflated.
#include "convert/zip.h"

#include <gtest/gtest.h>

#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::TempDir;
namespace fs = std::filesystem;

// Rewrites the uncompressed size the archive declares for its only entry.
void forge_declared_size(const fs::path& path, uint32_t size) {
  std::string bytes = kb::test::read_file(path);
  auto patch = [&](const std::string& signature, size_t offset) {
    size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  kb::test::write_file(path, bytes);
}

TEST(ZipReader, ReadsEntriesAndCapsTheirSize) {
  TempDir dir;
  kb::test::make_zip(dir / "a.zip", {{"small.xml", "<x/>"}, {"Dir/Big.xml", std::string(100000, '0')}});
  ZipReader zip(dir / "a.zip", 50000);
  EXPECT_EQ(zip.read("small.xml"), "<x/>");
  EXPECT_TRUE(zip.has("dir/big.xml"));  // part names ignore case
  EXPECT_FALSE(zip.read("absent.xml"));
  EXPECT_THROW(zip.read_required("absent.xml"), ZipError);
  EXPECT_THROW(zip.read("Dir/Big.xml"), ZipError);
  EXPECT_EQ(ZipReader(dir / "a.zip").read("Dir/Big.xml")->size(), 100000u);
}

TEST(ZipReader, DeclaredSizeThatLiesIsCaughtWhileInflating) {
  TempDir dir;
  kb::test::make_zip(dir / "bomb.zip", {{"content.xml", std::string(2000000, 'a')}});
  forge_declared_size(dir / "bomb.zip", 10);
  ZipReader zip(dir / "bomb.zip", 100000);
  try {
    zip.read("content.xml");
    FAIL() << "expected the cap to stop inflating";
  } catch (const ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("content.xml"), std::string::npos);
  }
  // Read as a stream, the entry is cut off at the cap too, after no more than that.
  auto in = zip.open("content.xml");
  ASSERT_TRUE(in);
  size_t total = 0;
  char buf[4096];
  try {
    while (size_t got = in->read(buf, sizeof buf)) total += got;
    FAIL() << "expected the cap to stop inflating";
  } catch (const ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos);
  }
  EXPECT_LE(total, 100000u);
  EXPECT_FALSE(zip.open("absent.xml"));
}

TEST(ZipReader, NotAZip) {
  TempDir dir;
  kb::test::write_file(dir / "x.zip", "plain text");
  EXPECT_THROW(ZipReader(dir / "x.zip"), ZipError);
  EXPECT_THROW(ZipReader(dir / "missing.zip"), ZipError);
}

}  // namespace
}  // namespace kb::convert
