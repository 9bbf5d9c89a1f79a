/*
 * Keeps the accounts of users.json: looks them up, checks passwords and rewrites the file when an
 * account changes. Readers call read(), pick a record from the StoreRead and hand out a copy.
 * Writers check their input first, then pass a lambda to change(), which reads the file again
 * under mutex_, lets the lambda edit the object and writes it back; a lambda that throws leaves
 * the file as it was. Password hashing is slow, so it happens before change() is entered, and
 * whatever was looked up earlier is looked up again inside the lambda.
 */
#include "auth/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "core/console.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::auth {

namespace {

// Stored as hex, so 16 salt bytes become 32 digits and 32 key bytes become 64. verify() demands
// exactly these lengths, so changing either constant makes the records already stored fail to
// verify.
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Bounds the PBKDF2 runs of the whole process; a request over the bound waits its turn.
class HashSlots {
 public:
  // hardware_concurrency() may return 0 when the number is unknown; without the lower bound of 2,
  // the first acquire() would then wait forever.
  HashSlots() : free_(std::max(2u, std::thread::hardware_concurrency())) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    // The condition is tested again after each wake-up, since a wait can end spuriously or another
    // thread may have taken the slot first.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    // Called after the lock is given up, so the woken thread does not run straight into a held
    // mutex. One freed slot can serve one waiter, hence notify_one.
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;  // guards free_
  std::condition_variable cv_;
  unsigned free_;
};

// A function-local static is built once, at first use, even when several threads arrive together,
// so all stores in the process share one count.
HashSlots& hash_slots() {
  static HashSlots slots;
  return slots;
}

std::string role_of(const json& record) {
  const std::string role = core::get_string(record, "role");
  // Falls back to "user" when the role is missing or not a string. An empty string that was really
  // stored is returned as it is and so never equals "admin".
  return role.empty() && !(record.contains("role") && record["role"].is_string()) ? "user" : role;
}

bool is_hex_of(const std::string& text, size_t digits) {
  return text.size() == digits && core::hex_decode(text).has_value();
}

// The name must already be normalised, for it is compared exactly with the stored one; the first
// match in file order wins. The pointer leads into r.doc, so r must outlive it.
const json* find_record(const StoreRead& r, const std::string& name) {
  for (const json* rec : r.records())
    if (core::get_string(*rec, "username") == name) return rec;
  return nullptr;
}

// The writers' counterpart: it returns a pointer into doc for editing in place. Adding to or
// erasing from "users" may invalidate it. It relies on read() having made "users" a list.
json* find_record(json& doc, const std::string& name) {
  for (json& rec : doc["users"])
    if (rec.is_object() && core::get_string(rec, "username") == name) return &rec;
  return nullptr;
}

void check_role(std::string_view role) {
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) throw core::ValueError("角色只能是 admin / user");
}

[[noreturn]] void no_such_account(const std::string& name) { throw core::ValueError("查無帳號:" + name); }

// A new account's name: not empty, and fit to stand as a folder's name (chats, reports and
// API records are kept per account), so no slash, no backslash and not dots alone.
void check_new_name(const std::string& key) {
  if (key.empty()) throw core::ValueError("帳號不能空白");
  // The second test finds no character other than a dot: "." and ".." are refused, while ".a" and
  // "a.b" pass.
  if (key.find_first_of("/\\") != std::string::npos || key.find_first_not_of('.') == std::string::npos)
    throw core::ValueError("帳號不能含有 / 或 \\,也不能只有句點");
}

}  // namespace

std::string pbkdf2_hasher(std::string_view password, std::string_view salt, int iterations) {
  HashSlots& slots = hash_slots();
  slots.acquire();
  // The slot must come back on both paths. If a failed hash kept its slot, the bound would shrink
  // with each failure until every sign-in waited in acquire().
  try {
    std::string key = core::pbkdf2_hmac_sha256(password, salt, iterations, kKeyBytes);
    slots.release();
    return key;
  } catch (...) {
    slots.release();
    throw;
  }
}

std::string normalize_name(std::string_view name) { return core::simple_lower(core::trim(name)); }

// The pointers lead into this object's doc, so keep the StoreRead in a variable while using them
// rather than calling this on a temporary and storing the result.
std::vector<const json*> StoreRead::records() const {
  std::vector<const json*> out;
  if (!doc.contains("users") || !doc["users"].is_array()) return out;
  for (const json& rec : doc["users"])
    if (rec.is_object()) out.push_back(&rec);
  return out;
}

// Copies named fields one by one instead of erasing the secret ones, so salt, hash and any key
// added to the record later stay inside unless listed here.
json public_profile(const json& record) {
  json p = json::object();
  p["username"] = core::get_string(record, "username");
  p["role"] = role_of(record);
  p["department"] = core::get_string(record, "department");
  p["title"] = core::get_string(record, "title");
  p["created"] = core::get_string(record, "created");
  if (record.contains("grants")) {
    // A stored value that is not a list restricts to nothing rather than to nothing at all.
    p["grants"] = record["grants"].is_array() ? record["grants"] : json::array();
  }
  return p;
}

AccountStore::AccountStore(std::function<fs::path()> config_dir, Hasher hasher)
    : config_dir_(std::move(config_dir)), hasher_(std::move(hasher)) {}

fs::path AccountStore::users_file() const { return config_dir_() / "users.json"; }

StoreRead AccountStore::read() const {
  StoreRead r;
  const fs::path path = users_file();
  std::error_code ec;
  // symlink_status() also sees a link whose target is gone. Such a path counts as present and then
  // fails to be read, so changes are refused instead of treating the store as new.
  const bool present = fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
  if (!present) {
    r.doc = json{{"version", 1}, {"users", json::array()}};
    return r;
  }
  r.exists = true;
  // Leaves exists true and puts an empty document beside the error: readers simply see no
  // accounts, while change() looks at the error and stops before writing.
  const auto fail = [&](const std::string& why) {
    r.error = why;
    r.doc = json{{"version", 1}, {"users", json::array()}};
    return r;
  };
  std::string text;
  try {
    text = core::read_file(path);
  } catch (const std::exception& e) {
    return fail(std::string("users.json 無法讀取(") + e.what() + ")");
  }
  auto parsed = core::try_parse_json(text);
  if (!parsed) return fail("users.json 不是有效的 JSON");
  if (!parsed->is_object()) return fail("users.json 的內容不是 JSON 物件");
  if (parsed->contains("users") && !(*parsed)["users"].is_array()) return fail("users.json 的 users 不是陣列");
  // Gives the lambdas of change() a list to work on, so they can append to or walk "users" without
  // checking its type.
  if (!parsed->contains("users")) (*parsed)["users"] = json::array();
  r.doc = std::move(*parsed);
  return r;
}

json AccountStore::list_users() const {
  json out = json::array();
  const StoreRead r = read();
  for (const json* rec : r.records()) out.push_back(public_profile(*rec));
  return out;
}

std::optional<json> AccountStore::profile(std::string_view name) const {
  const StoreRead r = read();
  if (const json* rec = find_record(r, normalize_name(name))) return public_profile(*rec);
  return std::nullopt;
}

std::optional<json> AccountStore::get(std::string_view name) const {
  const StoreRead r = read();
  if (const json* rec = find_record(r, normalize_name(name))) return *rec;
  return std::nullopt;
}

// An unusable file counts as 0 here, the same as a missing one; callers that must tell them apart
// need read() and its error.
int AccountStore::count() const { return static_cast<int>(read().records().size()); }

int AccountStore::admin_count() const {
  int n = 0;
  const StoreRead r = read();
  for (const json* rec : r.records())
    if (role_of(*rec) == "admin") ++n;
  return n;
}

// Finds the record, checks that its password data is usable, derives a key from the given password
// with the stored salt and count, and compares. Unknown names and malformed records still pay for
// one hash, whose result is dropped, so a quick answer does not give them away.
std::optional<std::string> AccountStore::verify(std::string_view name, std::string_view password) const {
  const std::string key = normalize_name(name);
  const std::optional<json> rec = get(key);
  const auto throw_away = [&] { hasher_(password, core::random_bytes(kSaltBytes), HASH_ITERATIONS); };
  if (!rec) {
    throw_away();
    return std::nullopt;
  }
  const std::string salt_hex = core::get_string(*rec, "salt");
  const std::string hash_hex = core::get_string(*rec, "hash");
  // A record without "iterations" is checked with the current constant, so raising HASH_ITERATIONS
  // would lock out such records; those that carry their own count keep verifying.
  int64_t iterations = HASH_ITERATIONS;
  bool well_formed = is_hex_of(salt_hex, kSaltBytes * 2) && is_hex_of(hash_hex, kKeyBytes * 2);
  if (rec->contains("iterations")) {
    const json& it = (*rec)["iterations"];
    if (it.is_number_integer()) {
      iterations = it.get<int64_t>();
    } else {
      well_formed = false;
    }
  }
  // The upper bound also makes the later cast to int lossless and keeps an edited file from
  // demanding an endless hash.
  if (iterations < 1 || iterations > MAX_STORED_ITERATIONS) well_formed = false;
  if (!well_formed) {
    core::say("[auth] 帳號 " + core::one_line(key) + " 的密碼資料格式不正確,無法登入");
    throw_away();
    return std::nullopt;
  }
  // Both hex_decode() results can be dereferenced because well_formed has already required that
  // they decode.
  const std::string derived = hasher_(password, *core::hex_decode(salt_hex), static_cast<int>(iterations));
  // The comparison takes the same time wherever the first differing byte lies, so timing tells
  // nothing about how close a guess came.
  if (!core::constant_time_equal(derived, *core::hex_decode(hash_hex))) return std::nullopt;
  return role_of(*rec);
}

AccountStore::Password AccountStore::hash_new(std::string_view password) const {
  // A fresh salt for each call gives two accounts with the same password different hashes.
  const std::string salt = core::random_bytes(kSaltBytes);
  return {core::hex_encode(salt), core::hex_encode(hasher_(password, salt, HASH_ITERATIONS))};
}

json AccountStore::build_record(const std::string& name, const Password& pw, std::string_view role,
                                const std::string& department, const std::string& title) const {
  json rec = json::object();
  rec["username"] = name;
  rec["role"] = std::string(role);
  rec["department"] = normalize_org(department);
  rec["title"] = normalize_org(title);
  rec["salt"] = pw.salt_hex;
  rec["iterations"] = HASH_ITERATIONS;
  rec["hash"] = pw.hash_hex;
  rec["created"] = core::now_iso();
  return rec;
}

json AccountStore::add(std::string_view name, std::string_view password, std::string_view role,
                       const std::string& department, const std::string& title) {
  const std::string key = normalize_name(name);
  check_new_name(key);
  check_role(role);
  if (password.empty()) throw core::ValueError("密碼不能空白");
  // Only spares the cost of a hash for a name already taken. The check that decides is the one
  // inside change(), since another thread may add the same name while this one is hashing.
  if (get(key)) throw core::ValueError("帳號已存在:" + key);
  const Password pw = hash_new(password);
  json record = build_record(key, pw, role, department, title);
  change([&](json& doc) {
    if (find_record(doc, key)) throw core::ValueError("帳號已存在:" + key);
    doc["users"].push_back(record);
  });
  return public_profile(record);
}

json AccountStore::add_first_admin(std::string_view name, std::string_view password) {
  const std::string key = normalize_name(name);
  check_new_name(key);
  if (password.empty()) throw core::ValueError("密碼不能空白");
  const Password pw = hash_new(password);
  json record = build_record(key, pw, "admin", "", "");
  // Looking for accounts under the lock lets just one of two simultaneous setups win: the second
  // reads the first one's record and throws. Elements that are not objects do not count as
  // accounts.
  change([&](json& doc) {
    for (const json& rec : doc["users"])
      if (rec.is_object()) throw AlreadySetUp();
    doc["users"].push_back(record);
  });
  return public_profile(record);
}

void AccountStore::set_password(std::string_view name, std::string_view password) {
  const std::string key = normalize_name(name);
  if (password.empty()) throw core::ValueError("密碼不能空白");
  if (!get(key)) no_such_account(key);
  const Password pw = hash_new(password);
  const std::string now = core::now_iso();
  change([&](json& doc) {
    json* rec = find_record(doc, key);
    // Checked again because the account may have been removed while the password was being hashed.
    if (!rec) no_such_account(key);
    (*rec)["salt"] = pw.salt_hex;
    (*rec)["iterations"] = HASH_ITERATIONS;
    (*rec)["hash"] = pw.hash_hex;
    (*rec)["password_changed"] = now;
  });
}

json AccountStore::set_profile(std::string_view name, const std::optional<std::string>& department,
                               const std::optional<std::string>& title) {
  const std::string key = normalize_name(name);
  json out;
  change([&](json& doc) {
    json* rec = find_record(doc, key);
    if (!rec) no_such_account(key);
    // An absent argument leaves the stored field untouched. The normaliser runs here with mutex_
    // held, so it must not call a changing method of this store: the mutex is not recursive.
    if (department) (*rec)["department"] = normalize_org(*department);
    if (title) (*rec)["title"] = normalize_org(*title);
    out = public_profile(*rec);
  });
  return out;
}

json AccountStore::set_grants(std::string_view name, const std::optional<json>& grants) {
  const std::string key = normalize_name(name);
  std::optional<json> cleaned;
  // Nothing or null removes the key, while an empty list is stored as an empty list. A single
  // value is treated as a list of one. For example [" a ", "a", null, 7] becomes ["a", "7"]:
  // trimmed, repeat dropped, null dropped, number turned into text.
  if (grants && !grants->is_null()) {
    cleaned = json::array();
    const json items = grants->is_array() ? *grants : json::array({*grants});
    for (const json& item : items) {
      const std::string id =
          core::trim(item.is_string() ? item.get<std::string>() : item.is_null() ? "" : core::dump_compact(item));
      if (id.empty() || std::find(cleaned->begin(), cleaned->end(), json(id)) != cleaned->end()) continue;
      cleaned->push_back(id);
    }
  }
  json out;
  change([&](json& doc) {
    json* rec = find_record(doc, key);
    if (!rec) no_such_account(key);
    if (cleaned) {
      (*rec)["grants"] = *cleaned;
    } else {
      rec->erase("grants");
    }
    out = public_profile(*rec);
  });
  return out;
}

void AccountStore::set_role(std::string_view name, std::string_view role) {
  check_role(role);
  const std::string key = normalize_name(name);
  change([&](json& doc) {
    json* rec = find_record(doc, key);
    if (!rec) no_such_account(key);
    // Counted under the lock, so two admins cannot be demoted at once: the first change leaves
    // one, and the second reads that file, counts 1 and throws before anything is written.
    if (role_of(*rec) == "admin" && role != "admin") {
      int admins = 0;
      for (const json& r : doc["users"])
        if (r.is_object() && role_of(r) == "admin") ++admins;
      if (admins <= 1) throw core::ValueError("這是最後一個 admin,不能降級");
    }
    (*rec)["role"] = std::string(role);
  });
}

void AccountStore::remove(std::string_view name) {
  const std::string key = normalize_name(name);
  change([&](json& doc) {
    json& users = doc["users"];
    for (auto it = users.begin(); it != users.end(); ++it) {
      if (!it->is_object() || core::get_string(*it, "username") != key) continue;
      if (role_of(*it) == "admin") {
        int admins = 0;
        for (const json& r : users)
          if (r.is_object() && role_of(r) == "admin") ++admins;
        if (admins <= 1) throw core::ValueError("這是最後一個 admin,不能刪除");
      }
      // Erasing invalidates the loop's iterator, so the lambda must return at once; only the first
      // record of that name goes.
      users.erase(it);
      return;
    }
    no_such_account(key);
  });
}

std::optional<std::pair<std::string, std::string>> AccountStore::ensure_admin() {
  // An unreadable file also counts 0 and gets past this test, but add() then fails with
  // StoreUnreadable if a password is set, so the file is not replaced.
  if (count() > 0) return std::nullopt;
  const char* password = std::getenv("KB_ADMIN_PASSWORD");
  if (!password || !*password) return std::nullopt;
  const char* user = std::getenv("KB_ADMIN_USER");
  const std::string name = user ? user : "admin";
  const json profile = add(name, password, "admin");
  // Returns the name as stored, so " Root " comes back as "root", together with the password in
  // plain text.
  return std::make_pair(profile["username"].get<std::string>(), std::string(password));
}

void AccountStore::set_org_normalizer(OrgNormalizer normalizer) {
  std::lock_guard lock(normalizer_mutex_);
  normalizer_ = std::move(normalizer);
}

std::string AccountStore::normalize_org(const std::string& text) const {
  OrgNormalizer normalizer;
  {
    // Copies the function under the lock and calls it after release, so a slow normaliser blocks
    // nobody and may be replaced while it runs.
    std::lock_guard lock(normalizer_mutex_);
    normalizer = normalizer_;
  }
  if (normalizer) {
    try {
      // Trims before cutting, so leading blanks do not use up the 60 characters. If the normaliser
      // throws, the typed text is kept, trimmed and cut the same way.
      return core::cp_prefix(core::trim(normalizer(text)), ORG_FIELD_MAX);
    } catch (const std::exception&) {
    }
  }
  return core::cp_prefix(core::trim(text), ORG_FIELD_MAX);
}

void AccountStore::change(const std::function<void(json& doc)>& apply) {
  std::lock_guard lock(mutex_);
  // The read must come after taking the lock; an earlier copy could lack another thread's change
  // and wipe it out when written back.
  StoreRead r = read();
  if (r.error) throw StoreUnreadable(*r.error + ",為免覆蓋原檔不予寫入,請先修復 " + users_file().string());
  apply(r.doc);
  write(r.doc);
}

void AccountStore::write(const json& doc) const {
  const fs::path path = users_file();
  core::create_private_dir(path.parent_path());
  core::atomic_write(path, core::dump_pretty(doc, 2), /*owner_only=*/true);
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

}  // namespace kb::auth
