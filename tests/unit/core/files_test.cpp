/*
 * Exercises the file and path helpers on real temporary folders: writing whole files, claiming
 * names, appending under a folder lock, deriving names that fit the system limit, and reading or
 * writing only inside a folder. Many tests count the folder's entries afterwards, because a
 * leftover temporary file would otherwise go unnoticed. The later tests plant symbolic links, hard
 * links and a FIFO, then check both the error raised and that the file behind the link keeps its
 * bytes. Path hiding in messages, leading blocks and file hashing are checked here as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/links.h"
#include "core/paths.h"
#include "support.h"

using namespace kb::core;
using kb::test::TempDir;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir / "a.json";
  atomic_write(file, "one");
  atomic_write(file, "two");
  EXPECT_EQ(read_file(file), "two");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only a.json may remain after two writes; a second entry would be a temporary file that was
  // never renamed or removed.
  EXPECT_EQ(entries, 1);
}

// Pieces land as their join, whatever their sizes: many small ones (more than one system
// call takes), empty ones, and files large enough to go past the page cache, in whole
// buffers, with a tail of no whole block, and ending exactly on a block.
TEST(Files, AtomicWritePiecesWritesTheJoinOfAnyPieces) {
  TempDir dir;
  // The i / 4093 term shifts the pattern every 4093 bytes, so blocks that were swapped, repeated
  // or lost show up in the comparison. The sum is unsigned, so even a seed that is negative as a
  // char gives a letter from a to z.
  auto text = [](size_t n, char seed) {
    std::string t(n, ' ');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (seed + i * 7 + i / 4093) % 26);
    return t;
  };
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  };
  // The first large case adds up to 4198401 bytes, which is 1025 blocks of 4096 and one byte more.
  // The second is exactly 515 blocks. In the last, each piece is 3 bytes longer than a block, so
  // piece ends drift across the block boundaries.
  const std::vector<Case> cases = {
      {"none", {}},
      {"small with empties", {0, 5, 0, 17}},
      {"more small pieces than one call takes", std::vector<size_t>(3000, 3)},
      {"large, a tail of no whole block", {(1u << 20) - 1, 2, 3u << 20, 4095, 1}},
      {"large, ending on a block", {(2u << 20) + 4096 * 3}},
      {"large, of many pieces", std::vector<size_t>(700, 4099)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.sizes.size(); ++i) texts.push_back(text(c.sizes[i], static_cast<char>(i)));
    // The views point into texts, so they are made only after the vector is complete; growing it
    // would move the strings and leave views dangling.
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string joined;
    for (const auto& t : texts) joined += t;
    // Every case writes the same name, so a shorter result following a longer one also shows that
    // no old tail survives.
    const auto file = dir / "index.md";
    atomic_write_pieces(file, pieces);
    EXPECT_EQ(read_file(file), joined);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Checks the size on disk as well, since a write done in whole blocks has to be cut back to
    // the real length.
    EXPECT_EQ(static_cast<size_t>(st.st_size), joined.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  }
}

TEST(Files, CreateNewFileClaimsANameOnceAndNeverReplaces) {
  TempDir dir;
  const auto file = dir / "job.txt";
  EXPECT_TRUE(create_new_file(file, "first"));
  // A taken name is an ordinary outcome reported as false, and the first content stays.
  EXPECT_FALSE(create_new_file(file, "second"));
  EXPECT_EQ(read_file(file), "first");
  // Many threads racing for one name: exactly one wins, and no temporary file is left.
  const auto raced = dir / "raced.txt";
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while the threads run; the shared counter
  // is atomic for the same reason.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { wins += create_new_file(raced, std::to_string(i)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The two entries are job.txt and raced.txt, so the seven losing threads left nothing behind.
  EXPECT_EQ(entries, 2);
  // A missing folder throws, so false keeps its single meaning that the name is already taken.
  EXPECT_THROW(create_new_file(dir / "missing" / "x", "x"), std::runtime_error);
}

TEST(Files, OwnerOnlyWriteCreatesMode0600) {
  TempDir dir;
  const auto file = dir / "secret.json";
  // The old file starts out readable by everyone, so the final mode cannot have been taken over
  // from it.
  kb::test::write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  atomic_write(file, "new", true);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, AtomicWriteIntoMissingFolderThrowsAndReadsReportAbsence) {
  TempDir dir;
  EXPECT_THROW(atomic_write(dir / "no/such/file", "x"), std::runtime_error);
  // The same absence has two forms: read_file throws NotFoundError, and read_file_if_exists
  // returns an empty optional.
  EXPECT_THROW(read_file(dir / "missing"), NotFoundError);
  EXPECT_FALSE(read_file_if_exists(dir / "missing").has_value());
}

TEST(Files, AppendAddsMissingLineFeedFirst) {
  TempDir dir;
  const auto file = dir / "log.md";
  append_text(file, "a");
  // The file ends in "a" without a line feed, so this append puts one in first. The next append
  // finds one already there and adds no blank line.
  append_text(file, "b\n");
  append_text(file, "c\n");
  EXPECT_EQ(read_file(file), "a\nb\nc\n");
}

TEST(Files, ConcurrentAppendsUnderFolderMutexLoseNothing) {
  TempDir dir;
  const auto file = dir / "log.md";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The caller takes the folder's mutex around each append; append_text is not asked to
        // serialise the threads itself. Eight threads with 50 lines each must give 400 line feeds.
        std::lock_guard<std::mutex> lock(folder_mutex(dir.path()));
        append_text(file, "line " + std::to_string(t) + "-" + std::to_string(i) + "\n");
      }
    });
  for (auto& th : threads) th.join();
  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
  // Two spellings of one folder must yield the same mutex object, or writers using different
  // spellings would not exclude each other.
  EXPECT_EQ(&folder_mutex(dir.path()), &folder_mutex(dir.path() / "."));
}

TEST(Paths, LastComponentRefusesUnsafeNames) {
  EXPECT_EQ(last_component("a/b/c.txt"), "c.txt");
  // Backslashes separate components too, even though Linux allows them in file names.
  EXPECT_EQ(last_component("..\\..\\evil.pdf"), "evil.pdf");
  EXPECT_EQ(last_component("報告.docx"), "報告.docx");
  // These cover empty results, dot names, names ending in either separator, and a control
  // character. They are refused, not repaired.
  for (const char* bad : {"", ".", "..", "a/..", "dir/", "a\x01" "b", "x\\"}) {
    EXPECT_THROW(last_component(bad), ValueError) << bad;
  }
  EXPECT_THROW(last_component(std::string("a\0b", 3)), ValueError);
}

TEST(Paths, JoinInsideStaysInItsFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "images/x");
  std::filesystem::create_directories(dir / "images-other");
  // a.png does not exist: the check is about where the path leads, so a file still to be created
  // passes.
  EXPECT_NO_THROW(join_inside(dir / "images", "x/a.png"));
  // images-other begins with the same letters as images, so a comparison of plain strings would
  // accept this path.
  EXPECT_THROW(join_inside(dir / "images", "../images-other/a.png"), ValueError);
  EXPECT_THROW(join_inside(dir / "images", "/etc/passwd"), ValueError);
  // The text of out/passwd stays inside the folder, but the link leads to /etc, so links must be
  // resolved before the comparison.
  std::filesystem::create_symlink("/etc", dir / "images/out");
  EXPECT_THROW(join_inside(dir / "images", "out/passwd"), ValueError);
  EXPECT_FALSE(is_inside(dir / "images", dir / "images-other"));  // no string-prefix match
  EXPECT_TRUE(is_inside(dir / "images", dir / "images"));
}

TEST(Files, AtomicWriteOfALongNameFitsItsTemporaryName) {
  TempDir dir;
  std::string name;
  while (name.size() + 3 <= 250) name += "報";  // 249 bytes of three-byte characters
  // The name is now 252 bytes, three short of the usual limit of 255. A temporary name made by
  // adding more than that to the full name could not be created, so it has to be shortened.
  name += ".md";
  const auto file = dir / name;
  atomic_write(file, "long");
  EXPECT_EQ(read_file(file), "long");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A side file always fits the name limit, cut on a character boundary, the same each time.
TEST(SideFile, CutsLongNamesToFitAndKeepsShortOnes) {
  TempDir dir;
  EXPECT_EQ(side_file(dir / "a.md", ".retry"), dir / "a.md.retry");
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += "報";  // 270 bytes
  // The name alone is 270 bytes, too long for a file, so the stem is cut while the suffix stays
  // whole.
  const fs::path side = side_file(dir / long_name, ".error");
  const std::string name = side.filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".error"));
  // Taking off the 6 bytes of ".error" must leave a multiple of 3, the size of each character
  // here. The longest fit is 249 bytes, or 83 characters.
  EXPECT_EQ((name.size() - 6) % 3, 0u);  // whole characters only
  // A later lookup has to arrive at the same name, so the cut may depend only on the input.
  EXPECT_EQ(side_file(dir / long_name, ".error"), side);
  atomic_write(side, "kept");
  EXPECT_EQ(read_file(side), "kept");
}

TEST(HidePaths, CutsFilePathsAndKeepsAddressesAndRatios) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"cannot open /srv/kb/inbox/a.pdf: no such file", "cannot open a.pdf: no such file"},
      {"cannot create '/tmp/x/.a.md.1.tmp'", "cannot create '.a.md.1.tmp'"},
      {"HTTP Error 500 at http://127.0.0.1:8080/v1/chat/completions", "HTTP Error 500 at http://127.0.0.1:8080/v1/chat/completions"},
      {"a/b ratio 3/4 stays", "a/b ratio 3/4 stays"},
      {"no path here", "no path here"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_paths(c.in), c.want) << c.in;
  // A record holds both languages joined by a slash, each with its path cut; an error with one
  // text appears once.
  EXPECT_EQ(failure_record(BiError("中文 /srv/a/b.txt", "English /srv/a/b.txt")), "中文 b.txt / English b.txt");
  EXPECT_EQ(failure_record(std::runtime_error("plain")), "plain");
  // Console lines are Chinese and keep the path.
  EXPECT_EQ(console_text(BiRuntimeError("中文 /srv/a/b.txt", "English /srv/a/b.txt")), "中文 /srv/a/b.txt");
  EXPECT_EQ(console_text(std::runtime_error("plain /srv/a")), "plain /srv/a");
}

TEST(LeadingBlock, ReadsOnlyTheBlockAtTheTopAndHashesFilesInBlocks) {
  kb::test::TempDir tmp;
  // The block includes both marker lines and keeps its line endings, and the closing marker may
  // have a trailing blank. Text that does not open with a marker gives just its first line, and an
  // unclosed block gives what there is.
  const struct {
    std::string text, block;
  } cases[] = {
      {"---\nsource: a.docx\n---\n\nbody\nmore\n", "---\nsource: a.docx\n---\n"},
      {"---\r\nsource: a.docx\r\n--- \r\nbody\r\n", "---\r\nsource: a.docx\r\n--- \r\n"},
      {"no block\nsource: x\n", "no block\n"},
      {"---\nunclosed: yes", "---\nunclosed: yes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    kb::test::write_file(tmp / "page.md", c.text);
    EXPECT_EQ(read_leading_block(tmp / "page.md"), c.block) << c.text;
  }
  EXPECT_EQ(read_leading_block(tmp / "missing.md"), std::nullopt);
  // A large body is never read: the cap bounds even an unclosed block.
  std::string unclosed = "---\n";
  for (int i = 0; i < 1 << 20; ++i) unclosed += "k: v\n";
  kb::test::write_file(tmp / "big.md", unclosed);
  // The file is over 5 MiB, yet the result may pass the cap by at most 5 bytes, the length of one
  // "k: v" line.
  EXPECT_LE(read_leading_block(tmp / "big.md", 4096)->size(), 4096u + 5);

  const std::string bytes(5 << 20, 'q');
  kb::test::write_file(tmp / "blob.bin", bytes);
  // Hashing from disk must equal hashing the same 5 MiB in memory, so no block may be lost or
  // counted twice.
  EXPECT_EQ(sha256_file_hex((tmp / "blob.bin").string()), sha256_hex(bytes));
  EXPECT_EQ(sha256_file_hex((tmp / "missing.bin").string()), std::nullopt);
}

TEST(Files, ReadInsideRefusesLinksThatLeaveTheFolderWhereverThePathLeads) {
  TempDir tmp;
  const fs::path outside = tmp / "config";
  const fs::path real_wiki = tmp / "real_wiki";
  const fs::path folder = tmp / "ws" / "staging";
  fs::create_directories(outside);
  fs::create_directories(real_wiki / "entities");
  fs::create_directories(folder / "sub");
  kb::test::write_file(outside / "users.json", "salt and hash");
  kb::test::write_file(folder / "page.md", "own page");
  kb::test::write_file(folder / "sub" / "deep.md", "deeper page");
  kb::test::write_file(real_wiki / "entities" / "node.md", "node page");
  fs::create_symlink(outside / "users.json", folder / "accounts.md");
  // Seen from ws/staging, two steps up is the temporary root, so this relative link reaches the
  // same outside file as the absolute one above.
  fs::create_symlink("../../config/users.json", folder / "relative.md");
  // A link is not refused for being a link: this one ends inside the folder and must be readable.
  fs::create_symlink(folder / "page.md", folder / "alias.md");
  fs::create_symlink(outside, folder / "linked_dir");
  fs::create_symlink(folder / "missing.md", folder / "dangling.md");
  // A wiki folder that is itself a link: its own entries are inside it.
  fs::create_symlink(real_wiki, tmp / "ws" / "wiki_default");
  struct Case {
    fs::path folder, file;
    const char* text;  // nullptr: reads as missing
  };
  // A path that leaves the folder, a dangling link, an absent file and a directory all give the
  // same NotFoundError, so a caller cannot tell from the error that something exists outside. The
  // last row shows that the folder passed in is the boundary, not its parent.
  const std::vector<Case> cases = {
      {folder, folder / "page.md", "own page"},
      {folder, folder / "alias.md", "own page"},
      {folder, folder / "sub" / "deep.md", "deeper page"},
      {tmp / "ws" / "wiki_default" / "entities", tmp / "ws" / "wiki_default" / "entities" / "node.md", "node page"},
      {folder, folder / "accounts.md", nullptr},
      {folder, folder / "relative.md", nullptr},
      {folder, folder / "linked_dir" / "users.json", nullptr},
      {folder, folder / "dangling.md", nullptr},
      {folder, folder / "absent.md", nullptr},
      {folder, folder / "sub", nullptr},
      {folder / "sub", folder / "page.md", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.text) EXPECT_EQ(read_file_inside(c.folder, c.file), c.text);
    else EXPECT_THROW(read_file_inside(c.folder, c.file), NotFoundError);
  }
}

// Every writer meets what an attacker may plant at its target: a link to a file outside
// (the account store), a link that dangles, a hard link, a FIFO. Each is refused, and the
// file elsewhere keeps its bytes.
TEST(Files, WritersRefuseALinkOrAnythingButAPlainFileAtTheirTarget) {
  TempDir tmp;
  const fs::path outside = tmp / "config" / "users.json";
  const fs::path folder = tmp / "ws";
  fs::create_directories(folder);
  kb::test::write_file(outside, "salt and hash");
  kb::test::write_file(tmp / "source.txt", "copied bytes");
  fs::create_symlink(outside, folder / "linked");
  fs::create_symlink(tmp / "config" / "absent.json", folder / "dangling");
  fs::create_hard_link(outside, folder / "hard");
  // Opening a FIFO for writing normally blocks until a reader comes, so a writer that did not
  // refuse it early could hang this test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);

  using Writer = std::function<void(const fs::path&)>;
  // All writers are wrapped in one signature so that each meets the same four targets.
  // open_for_write returns a descriptor, which the wrapper closes if the open succeeds.
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"append_text", [](const fs::path& p) { append_text(p, "appended\n"); }},
      {"atomic_write", [](const fs::path& p) { atomic_write(p, "replaced"); }},
      {"copy_whole", [&](const fs::path& p) { copy_whole(tmp / "source.txt", p); }},
      {"copy_keeping_times", [&](const fs::path& p) { copy_keeping_times(tmp / "source.txt", p); }},
      {"open_for_write", [](const fs::path& p) { ::close(open_for_write(p, WriteMode::truncate)); }},
  };
  // A hard link is replaced as a name by the renaming writers (the other name keeps its
  // bytes); only those that write into the file itself must refuse it.
  const std::set<std::string> write_in_place = {"append_text", "copy_keeping_times", "open_for_write"};
  for (const auto& [name, write] : writers) {
    for (const char* target : {"linked", "dangling", "hard", "fifo"}) {
      SCOPED_TRACE(std::string(name) + " at " + target);
      // Only the hard link depends on the writer; the two symbolic links and the FIFO must be
      // refused by all five.
      const bool refused = std::string(target) != "hard" || write_in_place.count(name);
      if (refused) EXPECT_THROW(write(folder / target), WriteRefusedError);
      else EXPECT_NO_THROW(write(folder / target));
      EXPECT_EQ(read_file(outside), "salt and hash");
      // Opening a dangling link with a create flag can create the file it points to, so the
      // missing target must still be missing.
      EXPECT_FALSE(fs::exists(tmp / "config" / "absent.json"));
    }
    // The planted entries must survive as what they were: a refusal may not remove or replace
    // them.
    EXPECT_TRUE(fs::is_symlink(folder / "linked"));
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));
    EXPECT_TRUE(fs::is_fifo(folder / "fifo"));
    // The renaming writers left the hard link a file of its own: make it one again.
    fs::remove(folder / "hard");
    // The next writer needs a name that shares its inode with users.json again, or its hard link
    // case would test a plain file.
    fs::create_hard_link(outside, folder / "hard");
  }
  // No temporary stays behind a refusal.
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(is_temp_name(e.path().filename().string()));
  // A plain file and a new name are written as before.
  append_text(folder / "log.md", "one");
  append_text(folder / "log.md", "two");
  EXPECT_EQ(read_file(folder / "log.md"), "one\ntwo");
}

TEST(Files, ReadInsideRefusesAFileWithOtherHardLinksUnlessAllowed) {
  TempDir tmp;
  const fs::path folder = tmp / "staging";
  fs::create_directories(folder);
  kb::test::write_file(tmp / "users.json", "salt and hash");
  // A hard link has no target to resolve and its path lies inside the folder, so only the file's
  // link count can reveal the other name.
  fs::create_hard_link(tmp / "users.json", folder / "hard.md");
  kb::test::write_file(folder / "own.md", "own page");
  EXPECT_THROW(read_file_inside(folder, folder / "hard.md"), NotFoundError);
  // The same file is readable once the caller passes HardLinks::allow, which shows that the link
  // count was the only reason for the refusal.
  EXPECT_EQ(read_file_inside(folder, folder / "hard.md", HardLinks::allow), "salt and hash");
  EXPECT_EQ(read_file_inside(folder, folder / "own.md"), "own page");
}
