// The customer document-type store: doc_types.json in the configuration folder.
//
// Every document type, the five built-in ones included, stands in this one file as a
// record; a built-in record adjusts the factory definition, a customer record (id
// dt:c<n>) adds a type. The file is read again at the first call after it changed (its
// stamp, core/file_memo.h), so a change made by hand or through the admin screens applies
// at the next call. Records are kept as ordered JSON
// objects in the loader's field order, because they are written back as they are read.
//
// Thread-safety: readers may run on any thread; the kept snapshot has its own mutex. A file that exists but
// cannot be read or parsed reads as "no records"; read_store() reports why, so a writer
// can refuse to replace a file it could not understand (nothing is ever lost that way).
// Every change (seeding, migration, add, update, rename, remove, restore, purge) loads,
// changes and saves while holding store_mutex(), and the file is replaced atomically, so
// two changes never undo each other and a reader never meets a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::doctypes {

namespace fs = std::filesystem;

inline constexpr const char* FILENAME = "doc_types.json";
inline constexpr size_t MAX_NAME = 24;   // characters per name
inline constexpr size_t MAX_TYPES = 40;  // records that are not retired, built-in ones included
inline constexpr size_t MAX_ITEMS = 30;  // items per settings list and per trigger list
inline constexpr int64_t MAX_MIN_POINTS = 40;

// The settings keys of a type profile, in their order.
extern const std::vector<std::string> PROFILE_KEYS;

// One entry of the guidance pool of the extraction prompt.
struct TypeGuidance {
  std::string name;
  std::vector<std::string> triggers;
  std::string body;
};

// What one read of the file found.
struct StoreRead {
  std::vector<json> records;          // valid records in file order
  int64_t stored_next_id = 0;         // the file's next_id, 0 when absent or unreadable
  bool exists = false;                // the file is there
  std::optional<std::string> error;   // set when it exists but could not be read or understood
};

// CONFIG_DIR / FILENAME, looked up at each call.
fs::path store_path();

// The file's content with its diagnosis, read again only after the file changed
// (core/file_memo.h); the snapshot is shared and immutable.
std::shared_ptr<const StoreRead> store_snapshot();
StoreRead read_store();
// The records in file order; empty when the file is missing or broken.
std::vector<json> load();
// The records that are not retired.
std::vector<json> active();
std::vector<json> active(const std::vector<json>& records);

// Whether a record is retired (true only when the loader set it).
bool is_retired(const json& record);
// The loader's form of one raw item, or nothing when the item is to be skipped (not a map,
// an id outside ^dt:(c\d+|\d+)$, an empty zh). Duplicates are the caller's to drop.
std::optional<json> clean_record(const json& item);

// "en" when lang begins with "en" in any case, else "zh" (also when empty).
std::string record_lang(std::string_view lang);
// The record's name in a language: its en for "en", else its zh.
std::string record_name(const json& record, std::string_view lang);

// The settings of one record in one language: the flat settings that are not empty, then
// the entries of profile[<lang>] that are not null, empty text or an empty list laid over
// them. false and 0 stay.
json profile_for(const json& record, std::string_view lang = "");

// The guidance of the active types, in file order (records without a guidance map or
// with an empty body are left out).
std::vector<TypeGuidance> guidance_pool(std::string_view lang = "");
std::vector<TypeGuidance> guidance_pool(const std::vector<json>& records, std::string_view lang);

// The text of a JSON value as the store reads it: a string as it is, null as empty, any
// other value in its compact JSON form.
std::string value_text(const json& value);
// The items of a list turned into text and trimmed, empty ones dropped, at most cap of
// them; a value that is not a list gives nothing.
std::vector<std::string> text_items(const json& v, size_t cap = static_cast<size_t>(-1));
// An integer as a settings value reads: a number as core::whole_number reads it (cut
// towards zero, held to the range of int64_t), or a text holding a whole number (blanks
// around it allowed); nothing otherwise.
std::optional<int64_t> read_int(const json& v);

// ---- Writing ----------------------------------------------------------------------------

// Raised by every change when the file exists but could not be read or understood; the
// file is left as it is. The text names the file and the read error.
class StoreUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock every change holds across its load and save. Recursive, so a caller may hold
// it across several changes that must appear as one (a template's add and update).
std::recursive_mutex& store_mutex();

// The five factory records dt:0..dt:4: factory names and aliases, builtin true, the
// factory profile of dt:1..dt:4 in both languages, the factory guidance of dt:0..dt:3.
std::vector<json> _builtin_records();

// Writes _readme, the records and, when the largest of the stored next_id, the given one
// and the numbers of the records' dt:c<n> ids is above 0, next_id. Creates the folder.
// Throws on a write failure.
void _save(const std::vector<json>& records, int64_t next_id = 0);

// Writes the five factory records when the file is missing; true when it wrote. An
// operating-system error while writing gives false.
bool ensure_seed();
// Copies the factory guidance into built-in records whose guidance is absent or an empty
// map; the number of records changed (saved only when above 0).
int migrate_guidance();

// Settings taken from a request: description, summary, depth, keep as trimmed texts of
// at most 2000 characters; detect, fields, sections as lists of at most 30 trimmed items
// (a text is one item, another non-list is not given); min_points 1..40. Empty values and
// other keys are left out, so an empty value never clears a stored setting.
json _clean_profile(const json& settings);
// Guidance taken from a request: a map gives its zh and en (not null; trimmed, at most
// 4000 characters, an empty text kept) and its non-empty triggers (at most 30); any other
// value that is not null or empty text is the text of the lang half. Empty map for none.
json _clean_guidance(const json& value, std::string_view lang = "");

// Adds a customer type, or brings back the first retired record of that Chinese or
// English name (case ignored). Throws core::ValueError with the store's Chinese text for
// an empty name, a 41st active type, a name another type answers to or a counter that
// cannot grow (the largest dt:c<n> number, stored or in use, is already the largest int64_t).
json add(const std::string& zh, const std::string& en = "", const json& aliases = json(),
         const json& settings = json::object(), const json& guidance = json(), std::string_view lang = "");
// Changes the record of that id: any of zh, en, aliases, guidance, profile and the flat
// settings present in fields (flat settings go to profile[lang] when the record has a
// profile block). Nothing when no record has the id. Throws core::ValueError for a name
// another type answers to.
std::optional<json> update(const std::string& type_id, std::string_view lang, const json& fields);
// Sets the names of the record of that id (en empty: zh). Nothing when no record has the
// id; core::ValueError for an empty Chinese name or a name another type answers to.
std::optional<json> rename(const std::string& type_id, const std::string& zh, const std::string& en = "");
// Retires a type; false when there is no such record or it is retired already.
bool remove(const std::string& type_id);
// Brings a retired type back; false when there is no such retired record.
bool restore(const std::string& type_id);
// Deletes a customer record for good (the counter keeps its number); false for another
// id or when no record has it. The caller checks first that nothing uses the id.
bool purge(const std::string& type_id);

// Id to number of summary pages of that type in a wiki folder's summaries/, the type read
// from each page's leading block (first doc_type value). A type that names no known type
// counts under its own text. A folder error ends the count with what was counted so far.
std::map<std::string, int64_t> _doctype_usage(const fs::path& wiki_dir);

}  // namespace kb::doctypes
