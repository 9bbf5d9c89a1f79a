/*
 * Renders index.md and the blocks of log.md for a wiki folder and puts the schema text in place
 * once. The index is taken from the catalogue's ready-made pieces for each page folder and written
 * whole, while a log block is rendered to its end first and then appended. Overloads that take a
 * folder path acquire the WikiLock and hand it to the overloads that take the lock, where the work
 * is done. ensure_schema stays outside this scheme and lets the file system settle who comes
 * first.
 */
#include "wiki/index_log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "wiki/catalogue.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::wiki {

namespace {

// The text of index.md as pieces to be written one after the other: the head, then for
// each folder with pages its heading, its lines (the catalogue's own blocks) and an empty
// line.
class IndexPieces {
 public:
  IndexPieces(const fs::path& wiki, const std::string& updated) {
    // head_ needs its final text before a view of it is taken: changing it later could move its
    // characters and leave the first piece dangling.
    head_ = "# 知識庫索引\n\n_最後更新：" + core::one_line(updated.empty() ? core::now_iso() : updated) + "_\n\n";
    pieces_.push_back(head_);
    for (const auto& [folder, heading] : {std::pair{SUMMARIES, "## Summaries\n\n"}, std::pair{ENTITIES, "## Entities\n\n"},
                                          std::pair{CONCEPTS, "## Concepts\n\n"}}) {
      auto lines = catalogue_index_pieces(wiki / folder);
      // A folder without pages gets no heading either, so the index of an empty wiki is the head
      // alone.
      if (lines.empty()) continue;
      pieces_.push_back(heading);
      for (const auto& piece : lines) pieces_.push_back(*piece);
      pieces_.push_back("\n");
      // Moving the shared pointers leaves the strings where they are, so the views taken above
      // stay valid. Holding them here keeps the text alive even if the catalogue lets go of its
      // own pointers meanwhile.
      held_.insert(held_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
  }
  // The views of a copy would still point into the head_ of the object it was made from, so
  // copying is ruled out.
  IndexPieces(const IndexPieces&) = delete;
  IndexPieces& operator=(const IndexPieces&) = delete;

  const std::vector<std::string_view>& pieces() const { return pieces_; }

 private:
  std::string head_;
  std::vector<std::shared_ptr<const std::string>> held_;  // what the catalogue's pieces point into
  std::vector<std::string_view> pieces_;
};

}  // namespace

std::string render_index(const fs::path& wiki, const std::string& updated) {
  const IndexPieces index(wiki, updated);
  // The sizes are added up first so that the text is allocated once instead of growing piece by
  // piece.
  size_t size = 0;
  for (const auto piece : index.pieces()) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : index.pieces()) out += piece;
  return out;
}

void rebuild_index(const WikiLock& held, const std::string& updated) {
  fs::create_directories(held.wiki());
  // Written from the catalogue's pieces: the lines of a large wiki are megabytes, never
  // joined into one text first.
  const IndexPieces index(held.wiki(), updated);
  // The pieces are only views into index, which therefore has to outlive this call.
  core::atomic_write_pieces(held.wiki() / "index.md", index.pieces());
}

void rebuild_index(const fs::path& wiki, const std::string& updated) {
  // Held to the end of the function, so the lock covers both collecting the pieces and replacing
  // the file.
  WikiLock lock(wiki);
  rebuild_index(lock, updated);
}

namespace {

// Slugs a and b give `+a, +b`. An empty list gives an empty text; the caller leaves out the whole
// line then.
std::string plus_list(const std::vector<std::string>& slugs) {
  std::string out;
  for (size_t i = 0; i < slugs.size(); ++i) {
    if (i) out += ", ";
    out += "+" + core::one_line(slugs[i]);
  }
  return out;
}

}  // namespace

std::string render_log_block(const std::string& source, const std::string& summary_slug,
                             const std::vector<std::string>& entity_slugs,
                             const std::vector<std::string>& concept_slugs, const std::string& note,
                             const std::string& when) {
  return render_log_block_linking(SUMMARIES, source, summary_slug, entity_slugs, concept_slugs, note, when);
}

std::string render_log_block_linking(const std::string& folder, const std::string& source, const std::string& slug,
                                     const std::vector<std::string>& entity_slugs,
                                     const std::vector<std::string>& concept_slugs, const std::string& note,
                                     const std::string& when) {
  const std::string stamp = when.empty() ? core::format_local(std::time(nullptr), "%Y-%m-%d %H:%M") : when;
  // Every text from outside is reduced to one line here and below, so a line break in a source
  // name or a note cannot start a line that reads as another block's heading or field.
  std::string out = "## [" + core::one_line(stamp) + "] ingest | " + core::one_line(source) + "\n";
  // The label stays `summary` when the link goes into another folder too.
  out += "- summary: " + wiki_link(folder, core::one_line(slug)) + "\n";
  if (!entity_slugs.empty()) out += "- entities: " + plus_list(entity_slugs) + "\n";
  if (!concept_slugs.empty()) out += "- concepts: " + plus_list(concept_slugs) + "\n";
  if (!note.empty()) out += "- note: " + core::one_line(note) + "\n";
  out += "\n";
  return out;
}

void append_log(const WikiLock& held, const std::string& source, const std::string& summary_slug,
                const std::vector<std::string>& entity_slugs, const std::vector<std::string>& concept_slugs,
                const std::string& note, const std::string& when) {
  fs::create_directories(held.wiki());
  // The block is complete before the file is touched, so the append is a single call made under
  // the caller's lock.
  core::append_text(held.wiki() / "log.md",
                    render_log_block(source, summary_slug, entity_slugs, concept_slugs, note, when));
}

void append_log_linking(const WikiLock& held, const std::string& folder, const std::string& source,
                        const std::string& slug, const std::string& note, const std::string& when) {
  fs::create_directories(held.wiki());
  core::append_text(held.wiki() / "log.md", render_log_block_linking(folder, source, slug, {}, {}, note, when));
}

void append_log(const fs::path& wiki, const std::string& source, const std::string& summary_slug,
                const std::vector<std::string>& entity_slugs, const std::vector<std::string>& concept_slugs,
                const std::string& note, const std::string& when) {
  WikiLock lock(wiki);
  append_log(lock, source, summary_slug, entity_slugs, concept_slugs, note, when);
}

const std::string& schema_text() {
  // Initialised once, on the first call, even when several threads arrive together; the returned
  // reference stays valid until the program ends.
  static const std::string text =
      "# 知識庫結構說明\n"
      "\n"
      "這個資料夾是一個由大型語言模型逐步增量維護的 wiki：每整理一份來源文件，程式就新增或更新相關頁面，"
      "而不是把整個資料夾從頭重寫。\n"
      "\n"
      "## 三個層次\n"
      "\n"
      "1. 原始來源（不可更動）：`../sources/` 存放上傳的原始檔案，`../staging/` 存放轉換後的 markdown，只讀不改。\n"
      "2. wiki：本資料夾中彼此連結的 markdown 頁面，由程式寫入與維護。\n"
      "3. 結構說明：也就是本檔案，說明資料夾的組織方式與維護規則。\n"
      "\n"
      "## 檔案與資料夾\n"
      "\n"
      "- `index.md`：目錄，分為 Summaries、Entities、Concepts 三段，每次變更後由程式重新產生。\n"
      "- `log.md`：依時間順序的變更紀錄，每筆以 `## [日期] ingest | 來源` 形式的標題開頭。\n"
      "- `summaries/`：每份來源文件一頁摘要；頁首的 front matter 記錄來源檔名，並連結到相關的實體頁與概念頁。\n"
      "- `entities/`：具體的人物、組織、產品、技術與地點，每頁列出它出現過的摘要（反向連結）。\n"
      "- `concepts/`：抽象的概念與方法，同樣附有反向連結。\n"
      "\n"
      "## 連結慣例\n"
      "\n"
      "頁面之間以 `[[資料夾/slug]]` 互相連結，連結是雙向的：摘要頁連到實體頁與概念頁，"
      "每個實體頁與概念頁也列出提到它的所有摘要頁，整體構成一張相連的知識圖。\n"
      "\n"
      "## 冪等規則\n"
      "\n"
      "- 來源文件一旦有了摘要頁，就視為已整理完成，不會重複整理。\n"
      "- 不同的模型標籤對應不同的 wiki 資料夾，各自從頭建立。\n"
      "- `index.md` 每次都整份重新產生，不會出現重複項目。\n"
      "- `log.md` 只會往後追加，不會改寫既有紀錄。\n";
  return text;
}

void ensure_schema(const fs::path& wiki) {
  fs::create_directories(wiki);
  const fs::path file = wiki / SCHEMA_FILE;
  // With an error code the check does not throw. A status that cannot be determined differs from
  // not_found, so nothing is written in that case either.
  std::error_code ec;
  // Whatever stands at the name (a link included) is left as it is.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return;
  // Publish a complete temporary file under the final name with a hard link, which fails
  // when the name exists: a file that appeared meanwhile is never replaced, and no lock is
  // needed, so callers holding the wiki folder's lock may call this too.
  static std::atomic<unsigned long> counter{0};
  // The process id separates processes and the counter separates calls within one. The file sits
  // in the wiki folder itself because neither a hard link nor a rename can cross file systems.
  const fs::path tmp = wiki / ("." + std::string(SCHEMA_FILE) + "." + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)) + ".tmp");
  core::atomic_write(tmp, schema_text());
  fs::create_hard_link(tmp, file, ec);
  // The order of the tests matters, as symlink_status overwrites ec. file_exists means another
  // writer was first, which leaves only the temporary file to remove; the rename is for a link
  // that failed for another reason while the name is still free.
  if (ec && ec != std::errc::file_exists && fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    fs::rename(tmp, file, ec);  // a file system without hard links
    return;
  }
  // Removes just the temporary name: after a successful link the content lives on under the final
  // one.
  fs::remove(tmp, ec);
}

}  // namespace kb::wiki
