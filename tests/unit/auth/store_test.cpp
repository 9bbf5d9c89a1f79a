// The account store over a temporary configuration folder, with a counting hasher that
// runs PBKDF2 with one round where the store asks for the full count, so the cases stay
// fast while every hash the store asks for is seen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "auth/store.h"
#include "core/digest.h"
#include "support.h"

namespace kb::auth {
namespace {

using test::read_file;
using test::write_file;

// The hasher is handed to the store, while the test keeps the same counters to look at afterwards.
struct CountingHasher {
  // The counters are shared because the store holds its own copy of the closure, and atomic
  // because the last test calls the store from several threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> last_iterations = std::make_shared<std::atomic<int>>(0);
  Hasher hasher() const {
    return [calls = calls, last = last_iterations](std::string_view pw, std::string_view salt, int iterations) {
      ++*calls;
      *last = iterations;
      // Only the full count is shortened. Any other, such as the 1000 rounds of a hand-made
      // record, runs as asked, so its digest agrees with one computed outside the store.
      // last_iterations keeps the count requested, not the one run.
      return core::pbkdf2_hmac_sha256(pw, salt, iterations == HASH_ITERATIONS ? 1 : iterations);
    };
  }
};

// The order of the members matters: store is built from tmp and counter, so both must be declared
// before it. Destruction runs the other way, so the folder outlives the store.
struct Fixture {
  test::TempDir tmp;
  CountingHasher counter;
  AccountStore store{[dir = tmp.path() / "config"] { return dir; }, counter.hasher()};
  fs::path file() const { return tmp.path() / "config" / "users.json"; }
  json doc() const { return json::parse(read_file(file())); }
};

// An operation that wrongly succeeds yields "(no error)" and shows up as a text mismatch. An
// exception other than ValueError is not caught and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AccountStore, ChecksComeInTheirOrderWithTheStoresTexts) {
  Fixture f;
  f.store.add(" Alice ", "pw");
  f.store.add("root", "pw", "admin");
  // Several calls are wrong in two ways to show which check comes first. An empty name wins over
  // an empty password, a bad role over an empty password, and in set_role a bad role over an
  // unknown name.
  const struct {
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {[&] { f.store.add("", ""); }, "帳號不能空白"},
      {[&] { f.store.add("  ", "pw"); }, "帳號不能空白"},
      // A name stands as a folder's name: no separators, not dots alone.
      {[&] { f.store.add(".", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add(" .. ", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add("....", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add("a/b", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add("a\\b", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add_first_admin("../admin", "pw"); }, "帳號不能含有 / 或 \\,也不能只有句點"},
      {[&] { f.store.add("bob", "", "boss"); }, "角色只能是 admin / user"},
      {[&] { f.store.add("bob", ""); }, "密碼不能空白"},
      {[&] { f.store.add("ALICE ", "other"); }, "帳號已存在:alice"},
      {[&] { f.store.set_password("nobody", "pw"); }, "查無帳號:nobody"},
      {[&] { f.store.set_password("alice", ""); }, "密碼不能空白"},
      {[&] { f.store.set_profile("Nobody", "x", std::nullopt); }, "查無帳號:nobody"},
      {[&] { f.store.set_grants("nobody", json::array()); }, "查無帳號:nobody"},
      {[&] { f.store.set_role("nobody", "boss"); }, "角色只能是 admin / user"},
      {[&] { f.store.set_role("nobody", "user"); }, "查無帳號:nobody"},
      {[&] { f.store.set_role("root", "user"); }, "這是最後一個 admin,不能降級"},
      {[&] { f.store.remove("root"); }, "這是最後一個 admin,不能刪除"},
      {[&] { f.store.remove("nobody"); }, "查無帳號:nobody"},
  };
  // The operations run one after another on the same store. Each is refused, so the count
  // afterwards is still the two accounts added at the start.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.op), c.text);
  EXPECT_EQ(f.store.count(), 2);
  // Dots inside a name are a name like any other.
  EXPECT_EQ(f.store.add("j.doe", "pw")["username"], "j.doe");
  f.store.remove("j.doe");
  EXPECT_EQ(f.store.admin_count(), 1);
}

TEST(AccountStore, NamesAreTrimmedAndLowerCasedByTheSimpleMapping) {
  Fixture f;
  // U+0130 maps to a plain "i" by the simple mapping (the full one adds a combining dot).
  EXPECT_EQ(f.store.add("  ÉCOLE\u0130 ", "pw")["username"], "écolei");
  // Lookups map the name just as add does, so a spelling with the capital U+0130 finds the account
  // stored as "écolei".
  EXPECT_TRUE(f.store.profile("école\u0130"));
  EXPECT_TRUE(f.store.verify(" ÉCOLE\u0130", "pw"));
}

TEST(AccountStore, TheLastAdministratorStays) {
  Fixture f;
  f.store.add("a1", "pw", "admin");
  f.store.add("a2", "pw", "admin");
  // With two administrators the first demotion is allowed. It leaves a2 as the last one, so the
  // next two calls are refused until a1 is promoted again.
  f.store.set_role("a1", "user");
  EXPECT_EQ(error_of([&] { f.store.set_role("a2", "user"); }), "這是最後一個 admin,不能降級");
  EXPECT_EQ(error_of([&] { f.store.remove("a2"); }), "這是最後一個 admin,不能刪除");
  f.store.set_role("a1", "admin");
  f.store.remove("a2");
  EXPECT_EQ(f.store.count(), 1);
  f.store.set_role("a1", "admin");  // an administrator staying one is no demotion
}

TEST(AccountStore, AFileWrittenFromNothingIsVersionThenUsersTwoBlanksNoFinalLineFeed) {
  Fixture f;
  f.store.add("alice", "pw");
  const std::string text = read_file(f.file());
  const json rec = f.doc()["users"][0];
  // Salt, hash and creation time differ from run to run, so they are taken from the file; all the
  // rest, key order included, is compared to the letter. The stored count is the full 240000,
  // though the counting hasher ran a single round.
  const std::string want = "{\n  \"version\": 1,\n  \"users\": [\n    {\n      \"username\": \"alice\",\n"
                           "      \"role\": \"user\",\n      \"department\": \"\",\n      \"title\": \"\",\n"
                           "      \"salt\": \"" + rec["salt"].get<std::string>() + "\",\n      \"iterations\": 240000,\n"
                           "      \"hash\": \"" + rec["hash"].get<std::string>() + "\",\n      \"created\": \"" +
                           rec["created"].get<std::string>() + "\"\n    }\n  ]\n}";
  EXPECT_EQ(text, want);
  // Two hex digits stand for a byte: 32 digits are a salt of 16 bytes, 64 a SHA-256 digest of 32.
  EXPECT_EQ(rec["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(rec["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(rec["created"].get<std::string>().size(), 19u);
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  // Only the owner may read or write the file, as it holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Saving must leave nothing beside the file, so a temporary left behind would fail here.
  for (const auto& entry : fs::directory_iterator(f.file().parent_path()))
    EXPECT_EQ(entry.path().filename(), "users.json");
  f.store.set_grants("alice", json::array());
  // An empty grants list is written as such and not dropped, because a missing key is a different
  // state.
  EXPECT_NE(read_file(f.file()).find("\"grants\": []"), std::string::npos);
}

TEST(AccountStore, OtherKeysAndNonRecordElementsAreWrittenBackAsRead) {
  Fixture f;
  write_file(f.file(), R"({"users": ["junk", 5, {"username": "old", "role": "admin"}], "note": {"kept": [1, "二"]}})");
  // The text and the number in the list are not accounts and are not counted.
  EXPECT_EQ(f.store.count(), 1);
  f.store.add("new", "pw");
  const json doc = f.doc();
  EXPECT_FALSE(doc.contains("version"));
  ASSERT_EQ(doc.size(), 2u);
  // Sorted keys would put "note" first, so "users" in front shows that the order of the file is
  // kept.
  EXPECT_EQ(doc.begin().key(), "users");
  EXPECT_EQ(doc["note"], (json{{"kept", json::array({1, "二"})}}));
  EXPECT_EQ(doc["users"][0], "junk");
  EXPECT_EQ(doc["users"][1], 5);
  // The three elements read keep places 0 to 2, and the new account is appended at 3.
  EXPECT_EQ(doc["users"][3]["username"], "new");
  EXPECT_NE(read_file(f.file()).find("\"二\""), std::string::npos);  // written as it is
  // A record without role, department, title or created reads with empty texts and "user".
  EXPECT_EQ(*f.store.profile("old"),
            (json{{"username", "old"}, {"role", "admin"}, {"department", ""}, {"title", ""}, {"created", ""}}));
}

TEST(AccountStore, AnUnreadableFileHoldsNoAccountsAndIsNeverWrittenOver) {
  // The first two texts do not parse; the other three are valid JSON of the wrong shape. Both
  // kinds count as unreadable.
  for (const std::string content : {"not json", "{\"users\": [", "[1, 2]", "{\"users\": {\"a\": 1}}", "\"text\""}) {
    Fixture f;
    write_file(f.file(), content);
    EXPECT_EQ(f.store.count(), 0) << content;
    EXPECT_TRUE(f.store.list_users().empty());
    // A count of 0 is also what a new store gives; the error is what tells the two apart.
    EXPECT_TRUE(f.store.read().error);
    EXPECT_THROW(f.store.add("alice", "pw"), StoreUnreadable) << content;
    // The first setup matters most here: taking an unreadable file for an empty store would let it
    // replace the existing accounts.
    EXPECT_THROW(f.store.add_first_admin("alice", "password"), StoreUnreadable);
    EXPECT_FALSE(f.store.verify("alice", "pw"));
    EXPECT_EQ(read_file(f.file()), content);
  }
}

TEST(AccountStore, SetPasswordChangesOnlyThePasswordFields) {
  Fixture f;
  f.store.add("alice", "old-pw", "user", "研發部", "經理");
  // Grants are set first so that the comparison below has a value that could get lost.
  f.store.set_grants("alice", json::array({"dt:1"}));
  const json before = f.doc()["users"][0];
  f.store.set_password("ALICE", "new-pw");
  const json after = f.doc()["users"][0];
  for (const char* key : {"username", "role", "department", "title", "created", "grants"})
    EXPECT_EQ(after[key], before[key]) << key;
  // The salt is drawn anew with each password, so the old one must not be reused.
  EXPECT_NE(after["salt"], before["salt"]);
  EXPECT_NE(after["hash"], before["hash"]);
  // The stamp is a new key and goes to the end of the record, leaving the existing order alone.
  EXPECT_EQ((--after.end()).key(), "password_changed");
  EXPECT_TRUE(f.store.verify("alice", "new-pw"));
  EXPECT_FALSE(f.store.verify("alice", "old-pw"));
}

TEST(AccountStore, GrantsAreCleanedKeptInOrderAndFailClosed) {
  Fixture f;
  f.store.add("alice", "pw");
  // " dt:1" is trimmed to "dt:1", which makes the second entry a duplicate; the empty one is
  // dropped. "dt:0" stays behind "dt:1", so the list is not sorted.
  EXPECT_EQ(f.store.set_grants("alice", json::array({" dt:1", "dt:1", "", "dt:0"}))["grants"],
            json::array({"dt:1", "dt:0"}));
  EXPECT_EQ(f.store.set_grants("alice", json::array())["grants"], json::array());
  // Passing nullopt removes the key from the profile and the file alike, whereas the empty list
  // above is kept as a value.
  EXPECT_FALSE(f.store.set_grants("alice", std::nullopt).contains("grants"));
  EXPECT_FALSE(f.doc()["users"][0].contains("grants"));
  // A stored grants value that is not a list restricts to nothing.
  write_file(f.file(), R"({"version": 1, "users": [{"username": "bob", "role": "user", "grants": "dt:0"}]})");
  EXPECT_EQ((*f.store.profile("bob"))["grants"], json::array());
}

TEST(AccountStore, DepartmentAndTitleGoThroughTheNormaliserAndAreCutTo60) {
  Fixture f;
  f.store.add("alice", "pw", "user", "  法務部 ", std::string(70, 'x'));
  EXPECT_EQ((*f.store.profile("alice"))["department"], "法務部");
  EXPECT_EQ((*f.store.profile("alice"))["title"], std::string(60, 'x'));
  f.store.set_org_normalizer([](const std::string& text) -> std::string {
    // A normaliser that throws must not block the change: "  boom " is then stored merely trimmed,
    // as "boom".
    if (text.find("boom") != std::string::npos) throw std::runtime_error("broken");
    return text == "legal" || text == "法務部" ? "dept:legal" : text;
  });
  EXPECT_EQ(f.store.set_profile("alice", "legal", std::nullopt)["department"], "dept:legal");
  EXPECT_EQ(f.store.set_profile("alice", std::nullopt, "  boom ")["title"], "boom");
  // nullopt leaves a field as it is, while the empty text in the next call clears it.
  EXPECT_EQ(f.store.set_profile("alice", std::nullopt, std::nullopt)["department"], "dept:legal");
  EXPECT_EQ(f.store.set_profile("alice", "", std::nullopt)["department"], "");
}

TEST(AccountStore, AnUnknownNameCostsOneFullHash) {
  Fixture f;
  f.store.add("alice", "pw");
  *f.counter.calls = 0;
  EXPECT_FALSE(f.store.verify("nobody", "pw"));
  // An unknown name must cost what a wrong password costs, one hash at the full count; otherwise
  // the response time would tell which accounts exist.
  EXPECT_EQ(*f.counter.calls, 1);
  EXPECT_EQ(*f.counter.last_iterations, HASH_ITERATIONS);
  EXPECT_FALSE(f.store.verify("alice", "wrong"));
  EXPECT_EQ(*f.counter.calls, 2);
  // A successful verify gives the role, not just a yes.
  EXPECT_EQ(f.store.verify("alice", "pw"), "user");
}

TEST(AccountStore, MalformedPasswordMaterialNeverVerifiesOtherCountsStillDo) {
  Fixture f;
  const std::string salt = "00112233445566778899aabbccddeeff";
  // The salt is decoded to bytes before hashing, as the stored text is only its hex form.
  const std::string good = core::hex_encode(core::pbkdf2_hmac_sha256("pw", *core::hex_decode(salt), 1000));
  // Each call writes a sound record with just the given fields replaced, so a refusal can be
  // blamed on that field alone.
  const auto record = [&](const json& fields) {
    json rec{{"username", "u"}, {"role", "admin"}, {"salt", salt}, {"iterations", 1000}, {"hash", good}};
    for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
    write_file(f.file(), json{{"version", 1}, {"users", json::array({rec})}}.dump());
  };
  // The unchanged record has to verify first; without this the refusals below would prove nothing.
  record(json::object());
  EXPECT_EQ(f.store.verify("u", "pw"), "admin");
  // Each entry breaks one thing. "zz" replaces two digits so that the length stays 64 and only the
  // digits are wrong, while "1000" is the right count in the wrong type.
  const json bad[] = {{{"salt", "xyz"}},           {{"salt", salt.substr(2)}}, {{"hash", good.substr(1)}},
                      {{"hash", "zz" + good.substr(2)}}, {{"iterations", 0}},       {{"iterations", 10000001}},
                      {{"iterations", "1000"}},    {{"salt", 5}}};
  for (const json& fields : bad) {
    // The file changes under a live store, so verify has to read it again; a remembered copy would
    // still accept the password.
    record(fields);
    EXPECT_FALSE(f.store.verify("u", "pw")) << fields.dump();
  }
  // A stored hash in capitals is the same digest.
  std::string upper = good;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  record({{"hash", upper}});
  EXPECT_TRUE(f.store.verify("u", "pw"));
}

TEST(AccountStore, ProfilesNeverCarryPasswordMaterial) {
  Fixture f;
  f.store.add("alice", "pw");
  // Changing the password adds the password_changed key to the record, so its absence from the
  // profiles means something.
  f.store.set_password("alice", "pw2");
  for (const json& p : {f.store.list_users()[0], *f.store.profile("alice")})
    for (const char* key : {"salt", "iterations", "hash", "password_changed"}) EXPECT_FALSE(p.contains(key)) << key;
  EXPECT_FALSE(f.store.profile("nobody"));
}

TEST(AccountStore, EnsureAdminActsOnlyOnAnEmptyStoreWithThePasswordSet) {
  Fixture f;
  {
    test::EnvGuard pw("KB_ADMIN_PASSWORD", std::nullopt);
    // An empty store alone is not enough: without a password in the environment no account is
    // made.
    EXPECT_FALSE(f.store.ensure_admin());
  }
  test::EnvGuard pw("KB_ADMIN_PASSWORD", "s3cret-pw");
  test::EnvGuard user("KB_ADMIN_USER", " Boss ");
  const auto created = f.store.ensure_admin();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first, "boss");
  EXPECT_EQ(f.store.verify("boss", "s3cret-pw"), "admin");
  EXPECT_EQ(read_file(f.file()).find("s3cret-pw"), std::string::npos);
  // The password is still set, but the store now holds an account, so a second start changes
  // nothing.
  EXPECT_FALSE(f.store.ensure_admin());
  EXPECT_EQ(f.store.count(), 1);
}

TEST(AccountStore, OfTwoFirstSetupsAtOnceExactlyOneStoresAnAdministrator) {
  Fixture f;
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  // Each thread brings its own name, so none can be refused as a duplicate. Three refusals
  // therefore mean that looking for accounts and storing the first one happen as one step;
  // otherwise several threads could find the store empty.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      try {
        f.store.add_first_admin("admin" + std::to_string(i), "password");
        ++stored;
      } catch (const AlreadySetUp&) {
        ++refused;
      }
    });
  // The threads use the fixture and the counters by reference, so all must have ended before the
  // results are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(f.store.count(), 1);
  EXPECT_EQ(f.store.admin_count(), 1);
}

}  // namespace
}  // namespace kb::auth
