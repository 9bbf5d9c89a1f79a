// The account store: users.json in the configuration folder.
//
// One JSON object {"version": 1, "users": [...]}; every account record keeps its keys in
// the order they were written, and the file is written back as read (other top-level
// keys, elements of "users" that are not records, a missing "version"), pretty-printed
// with two blanks and no final line feed. Passwords exist only as salt, iteration count
// and PBKDF2-HMAC-SHA256 hash; accounts leave the store only as UserProfile records.
//
// Every operation reads the file anew (its path resolved at each call from the current
// configuration folder). A file that exists but cannot be read, is not JSON, is not an
// object or whose "users" is not a list reads as holding no accounts and is never written
// over: every change then fails with StoreUnreadable.
//
// Failures of the checks are core::ValueError with the store's Chinese text.
//
// Thread-safety: readers take no lock; every change holds mutex_ across its whole
// read-modify-write, so two changes never lose one another. Password hashes run outside
// the lock, and at most max(2, hardware threads) of them at once in the process.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace kb::auth {

namespace fs = std::filesystem;

inline const std::vector<std::string> ROLES = {"admin", "user"};
inline constexpr int HASH_ITERATIONS = 240000;
// Stored counts outside this range never verify.
inline constexpr int64_t MAX_STORED_ITERATIONS = 10000000;
inline constexpr size_t ORG_FIELD_MAX = 60;  // characters of a department or title

// A write refused because the file on disk could not be read or understood.
class StoreUnreadable : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

// First-run setup found an account already stored.
class AlreadySetUp : public std::runtime_error {
 public:
  AlreadySetUp() : std::runtime_error("already set up") {}
};

// The derived key (32 raw bytes) of a password with raw salt bytes and a round count.
using Hasher = std::function<std::string(std::string_view password, std::string_view salt, int iterations)>;
// PBKDF2-HMAC-SHA256, at most max(2, hardware threads) at once across the process.
std::string pbkdf2_hasher(std::string_view password, std::string_view salt, int iterations);

// The department-and-title normaliser of the organisation store: a known id or name
// becomes its id, anything else stays as typed. May throw.
using OrgNormalizer = std::function<std::string(const std::string& text)>;

// A name as every lookup uses it: trimmed, then the Unicode simple lower-case mapping.
std::string normalize_name(std::string_view name);

// What one read of the file found.
struct StoreRead {
  json doc = json::object();         // the whole object as read ({"version": 1, "users": []} when missing)
  bool exists = false;
  std::optional<std::string> error;  // set when the file exists but cannot be used
  // The account records (objects among "users"), in file order.
  std::vector<const json*> records() const;
};

class AccountStore {
 public:
  // config_dir is asked at every operation; the hasher defaults to pbkdf2_hasher.
  explicit AccountStore(std::function<fs::path()> config_dir, Hasher hasher = pbkdf2_hasher);

  fs::path users_file() const;
  StoreRead read() const;

  json list_users() const;                                        // UserProfile records
  std::optional<json> profile(std::string_view name) const;       // UserProfile
  std::optional<json> get(std::string_view name) const;           // the stored record
  int count() const;
  int admin_count() const;
  // The role of the account when the password verifies, else nothing. An unknown name
  // costs one hash like a wrong password.
  std::optional<std::string> verify(std::string_view name, std::string_view password) const;

  json add(std::string_view name, std::string_view password, std::string_view role = "user",
           const std::string& department = "", const std::string& title = "");
  // As add with role "admin", but only while the store holds no account (checked under the
  // lock); throws AlreadySetUp otherwise.
  json add_first_admin(std::string_view name, std::string_view password);
  void set_password(std::string_view name, std::string_view password);
  json set_profile(std::string_view name, const std::optional<std::string>& department,
                   const std::optional<std::string>& title);
  json set_grants(std::string_view name, const std::optional<json>& grants);
  void set_role(std::string_view name, std::string_view role);
  void remove(std::string_view name);  // the store's "delete"
  // The administrator named by KB_ADMIN_USER from KB_ADMIN_PASSWORD when no account
  // exists: (name, password), or nothing when nothing was to be done.
  std::optional<std::pair<std::string, std::string>> ensure_admin();

  // The department-and-title normaliser, once the organisation store provides one.
  void set_org_normalizer(OrgNormalizer normalizer);
  std::string normalize_org(const std::string& text) const;

 private:
  struct Password {
    std::string salt_hex, hash_hex;
  };
  Password hash_new(std::string_view password) const;
  json build_record(const std::string& name, const Password& pw, std::string_view role,
                    const std::string& department, const std::string& title) const;
  // Reads, refuses an unreadable file, applies change to the whole object and writes it
  // back, all under mutex_.
  void change(const std::function<void(json& doc)>& change);
  void write(const json& doc) const;

  std::function<fs::path()> config_dir_;
  Hasher hasher_;
  mutable std::mutex normalizer_mutex_;  // guards normalizer_
  OrgNormalizer normalizer_;
  std::mutex mutex_;  // held across every read-modify-write of the file
};

// UserProfile of a stored record: username, role ("user" when missing), department, title,
// created, and grants only when stored as a list (a stored non-list reads as []).
json public_profile(const json& record);

}  // namespace kb::auth
