// The customer's departments and job titles: org.json in the configuration folder.
//
// One JSON object {"_readme": [...], "departments": [OrgItem...], "titles": [OrgItem...],
// "next_departments": n, "next_titles": n}; other keys of an existing file are kept. Ids
// are given once and never again: a watermark per kind remembers the highest customer
// number ever given, so a deleted number is never reused. Entries in use are retired, not
// deleted; only customer entries can be deleted for good (purge).
//
// Every operation reads the file anew. A missing file reads as empty. A file that exists
// but cannot be read, is not JSON, is not an object or whose "departments" or "titles" is
// not a list also reads as empty, and is never written over: every change then throws
// StoreUnreadable with the read error. Writes replace the file atomically, pretty-printed
// like users.json.
//
// Failures of the checks are core::ValueError with the store's Chinese text.
//
// Thread-safety: readers take no lock; every change holds mutex_ across its whole
// read-modify-write.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "core/json.h"

namespace kb::auth {

namespace fs = std::filesystem;

inline constexpr const char* ORG_FILENAME = "org.json";
inline constexpr size_t MAX_NAME = 24;   // characters of a name
inline constexpr size_t MAX_ITEMS = 60;  // active entries of a kind

// The ten explanation lines written at the top of every save.
extern const std::vector<std::string> ORG_README;

// One department or job title.
struct OrgItem {
  std::string id, zh, en;
  bool retired = false;
  bool builtin = false;
  // {id, zh, en, retired} plus "builtin": true on built-in entries.
  json to_json() const;
};

json to_json(const std::vector<OrgItem>& items);

// "departments" for "dept", "titles" for "title", empty for any other kind.
std::string list_key(std::string_view kind);
bool known_kind(std::string_view kind);
// Whether the id is the kind, a colon and one or more letters, digits, "_" or "-".
bool valid_org_id(std::string_view kind, std::string_view id);
// n of a customer id "<kind>:c<n>", or nothing.
std::optional<long long> customer_number(std::string_view kind, std::string_view id);

// What one read of the file found.
struct OrgRead {
  json doc = json::object();
  bool exists = false;
  std::optional<std::string> error;  // set when the file exists but cannot be used
};

class CustomOrg {
 public:
  // config_dir is asked at every operation.
  explicit CustomOrg(std::function<fs::path()> config_dir);

  fs::path file() const;
  OrgRead read() const;

  // Every valid entry of the kind in file order, retired ones included.
  std::vector<OrgItem> load(std::string_view kind) const;
  std::vector<OrgItem> active(std::string_view kind) const;
  // The highest customer number ever given in the kind.
  long long watermark(std::string_view kind) const;

  // Creates org.json with every built-in entry when it is missing; true when it did.
  bool ensure_seed();
  // Puts the built-in entries the file lacks in front of its lists; the number added.
  int migrate_builtins();
  // Revives the retired entry of that Chinese name, else adds one with the next customer
  // number. core::ValueError for a blank name, a full list, a name in use, and once the
  // customer numbers (15 digits) are used up.
  OrgItem add(std::string_view kind, std::string_view zh, std::string_view en = "");
  std::optional<OrgItem> rename(std::string_view kind, std::string_view id, std::string_view zh,
                                std::string_view en = "");
  bool retire(std::string_view kind, std::string_view id, bool on = true);
  bool purge(std::string_view kind, std::string_view id);

 private:
  // Writes the kind's list (and the watermark, raised to next and to every customer
  // number of items) into the file as read; refuses a file that could not be read.
  void save(std::string_view kind, const std::vector<OrgItem>& items, long long next = 0);
  void write(const json& doc) const;

  std::function<fs::path()> config_dir_;
  std::mutex mutex_;         // held across every read-modify-write of the file
};

// The process's store, on the configuration folder of the current settings.
std::shared_ptr<CustomOrg> default_custom_org();
// load of a kind on the process's store, as records: what other subsystems' payloads
// carry as every department or title, retired ones included.
json load_records(std::string_view kind);

}  // namespace kb::auth
