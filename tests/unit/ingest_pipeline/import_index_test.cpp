// The import index kept between intakes against one built from a whole listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "ingest/intake.h"
#include "settings/config.h"
#include "support.h"
#include "workspace.h"

using namespace kb;
using namespace kb::ingest;
using kb::test::EnvGuard;
using kb::test::TempDir;
using kb::test::Workspace;
using kb::test::write_file;

namespace fs = std::filesystem;

namespace {

std::string staging_text(const std::string& source) { return "---\nsource: " + source + "\n---\n\n# Text\n"; }

// How the change feeds learn of writes behind the server's back.
struct Mode {
  const char* name;
  std::optional<std::string> period, events;
};

}  // namespace

TEST(ImportIndex, TheKeptIndexAgreesWithAFreshOneThroughUploadsConversionsOutsideWritesAndRemovals) {
  const Mode modes[] = {
      {"events", "3600000", std::nullopt},  // only the kernel's events tell outside writes
      {"fallback", "3600000", "0"},         // no watches: each intake looks at the folders
      {"looks", "0", std::nullopt},         // no background thread: every generation looks
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const EnvGuard period("KB_WIKI_CHECK_MS", mode.period);
    const EnvGuard events("KB_WIKI_EVENTS", mode.events);
    Workspace w;
    const auto p = w.paths();
    write_file(p.sources / "a.pdf", "A-BYTES");
    write_file(p.sources / "b.docx", "B-BYTES");
    write_file(p.sources / "notes.bin", "not taken in");  // a name without a converter
    write_file(p.staging / "a.md", staging_text("a.pdf"));
    write_file(p.staging / "c.md", staging_text("sub/C File.pdf"));  // its source's last component
    write_file(p.staging / "plain.md", "# no front matter\n");
    write_file(p.inbox / "w.txt", "waiting");

    std::lock_guard<std::mutex> intake(intake_mutex());
    auto agrees = [&](const std::string& step) {
      const json kept = _import_index_view(_import_index());
      const json fresh = _import_index_view(_fresh_import_index());
      EXPECT_EQ(kept, fresh) << step;
    };
    agrees("first look");

    // Uploads land in inbox/.
    {
      ImportIndex index = _import_index();
      IntakeLists lists;
      take_in("x.txt", "X-BYTES", index, lists, "", "en");
      take_in("y.txt", "A-BYTES", index, lists, "", "en");  // the same bytes as a kept source
      take_in("z.txt", "Z-BYTES", index, lists, "", "en");
      ASSERT_EQ(lists.saved, json::array({"x.txt", "z.txt"})) << lists.skipped.dump();
    }
    agrees("uploads");

    // A conversion: the source moves from inbox/ to sources/, its markdown lands in staging/.
    fs::rename(p.inbox / "x.txt", p.sources / "x.txt");
    write_file(p.staging / "x.md", staging_text("x.txt"));
    agrees("conversion");

    // Outside writes: a staging copy now names another source, a new one appears, a source
    // changes its bytes, another takes the bytes of a kept one.
    write_file(p.staging / "c.md", staging_text("Other Name.docx"));
    write_file(p.staging / "d.md", staging_text("d.pptx"));
    write_file(p.sources / "b.docx", "B-BYTES, second version");
    write_file(p.sources / "e.pdf", "A-BYTES");
    agrees("outside writes");

    // A newer version of a kept source waits in the inbox.
    write_file(p.inbox / "b.docx", "B-BYTES, third version");
    agrees("newer version waiting");

    // Removals from every folder.
    fs::remove(p.staging / "a.md");
    fs::remove(p.sources / "a.pdf");
    fs::remove(p.inbox / "w.txt");
    fs::remove(p.staging / "plain.md");
    agrees("removals");

    // A folder replaced whole behind our back.
    fs::remove_all(p.staging);
    fs::create_directories(p.staging);
    write_file(p.staging / "f.md", staging_text("f.pdf"));
    agrees("staging made again");

    // What the kept index answers is what a fresh one answers.
    const ImportIndex kept = _import_index();
    const ImportIndex fresh = _fresh_import_index();
    const std::pair<std::string, std::string> probes[] = {
        {"copy.pdf", "A-BYTES"}, {"b.docx", "B-BYTES, second version"}, {"c.pdf", "C"},
        {"Other Name.docx", "O"}, {"x.txt", "X-BYTES"}, {"f.docx", "F"}, {"new.txt", "N"}};
    for (const auto& [name, data] : probes) {
      EXPECT_EQ(_import_kind(name, data, kept), _import_kind(name, data, fresh)) << name;
      EXPECT_EQ(stem_taken_by(name, kept), stem_taken_by(name, fresh)) << name;
    }
  }
}

TEST(ImportIndex, AnIndexHandedOutKeepsWhatItWasGivenWhenALaterOneIsBroughtUpToDate) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.sources / "a.pdf", "A-BYTES");
  std::lock_guard<std::mutex> intake(intake_mutex());
  const ImportIndex before = _import_index();
  const json seen = _import_index_view(before);
  fs::remove(p.sources / "a.pdf");
  write_file(p.sources / "b.pdf", "B-BYTES");
  const ImportIndex after = _import_index();
  EXPECT_EQ(_import_index_view(before), seen);
  EXPECT_EQ(_import_kind("copy.pdf", "B-BYTES", after).first, "new");  // b.pdf is in no stage nor wiki
  EXPECT_EQ(_import_index_view(after)["names"], json::array({"b.pdf"}));
}

TEST(ImportIndex, DigestsComeFromTheSavedContentIndexWhileSizeAndTimeMatch) {
  Workspace w;
  const auto p = w.paths();
  write_file(p.sources / "a.pdf", "A-BYTES");
  write_file(p.sources / "b.pdf", "B-BYTES");
  const auto stamp = [&](const std::string& name) {
    return json{{"size", fs::file_size(p.sources / name)},
                {"mtime", fs::last_write_time(p.sources / name).time_since_epoch().count()},
                {"sha256", "remembered"}};
  };
  json saved{{"sources/a.pdf", stamp("a.pdf")}, {"sources/b.pdf", stamp("b.pdf")}};
  saved["sources/b.pdf"]["size"] = 1;  // b.pdf changed since: hashed again
  write_file(p.base / ".content_index.json", saved.dump());
  std::lock_guard<std::mutex> intake(intake_mutex());
  const json view = _import_index_view(_import_index());
  EXPECT_EQ(view["by_name"]["a.pdf"], "remembered");
  EXPECT_EQ(view["by_name"]["b.pdf"], core::sha256_hex("B-BYTES"));
  // The first whole look is saved at once, with what it hashed.
  const json written = json::parse(core::read_file(p.base / ".content_index.json"));
  EXPECT_EQ(written["sources/a.pdf"]["sha256"], "remembered");
  EXPECT_EQ(written["sources/b.pdf"]["sha256"], core::sha256_hex("B-BYTES"));
  EXPECT_EQ(written["sources/b.pdf"]["size"], 7);
}
