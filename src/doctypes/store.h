// The customer document-type store: doc_types.json in the configuration folder.
//
// Every document type, the five built-in ones included, stands in this one file as a
// record; a built-in record adjusts the factory definition, a customer record (id
// dt:c<n>) adds a type. The file is read afresh on every call, so a change made by hand or
// through the admin screens applies at the next call. Records are kept as ordered JSON
// objects in the loader's field order, because they are written back as they are read.
//
// Thread-safety: readers hold no state and may run on any thread. A file that exists but
// cannot be read or parsed reads as "no records"; read_store() reports why, so a writer
// can refuse to replace a file it could not understand (nothing is ever lost that way).
#pragma once

#include <filesystem>
#include <optional>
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

// One read of the file with its diagnosis.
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

}  // namespace kb::doctypes
