/*
 * Checks the store of accounts kept in users.json: start-up, the first admin, passwords, profile
 * changes and two-factor state. The store tests compare both the file and what the store answers,
 * because a change may show in memory only once it has been saved. FakeHasher turns a password
 * into "fake:" plus the password, so whole files can be written out as expected text. Failures are
 * provoked by a folder in the place of a file, and races by hooks in the hasher or the writer.
 */
#include "server/auth/user_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <sstream>

#include "core/fs/atomic_file.hpp"
#include "server/auth/first_admin.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/auth/fake_hasher.hpp"
#include "tests/server/auth/held_writer.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::auth {
namespace {

namespace fs = std::filesystem;
using tests::FakeHasher;

// Two accounts as this store writes them: members in the store's order,
// totpSecret only when set, no newline at the end.
constexpr std::string_view kTwoUsers = R"({
  "admin": {
    "username": "admin",
    "passwordHash": "fake:correct horse",
    "icon": "emerald",
    "totpEnabled": false
  },
  "zoë": {
    "username": "zoë",
    "passwordHash": "fake:battery staple",
    "icon": "diamond",
    "totpSecret": "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI",
    "totpEnabled": true
  }
})";

class UserStoreTest : public ::testing::Test {
 protected:
  // On failure this records the error and returns null, so callers assert the pointer before using
  // it.
  std::shared_ptr<UserStore> open_ok() {
    auto store = UserStore::open(temp_.path(), {hasher_, &banner_});
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }
  // The file is written before opening, so the store loads it and does not go through the first
  // start.
  std::shared_ptr<UserStore> open_with(std::string_view users_json) {
    temp_.write("users.json", users_json);
    return open_ok();
  }
  // Makes the next atomic write of users.json fail: a folder that is not
  // empty cannot be renamed over.
  void block_users_file() const {
    // The old file has to go first, since a plain file cannot hold the entry written next. The
    // store must already be open: its accounts are in memory by then, and only saving fails.
    fs::remove(temp_ / "users.json");
    temp_.write("users.json/keep", "x");
  }

  tests::TempDir temp_;
  // Shared with the store, so a test can still set failures and hooks or read the call count after
  // opening.
  std::shared_ptr<FakeHasher> hasher_ = std::make_shared<FakeHasher>();
  std::ostringstream banner_;
};

TEST(FirstAdminTest, PasswordCharactersComeFromTheBytesModuloSeventy) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(admin_password_from(bytes), "ABCDEFGHIJKLMNOP");
  // Values from 70 up wrap around: 70 gives A again, 139 leaves 69 and gives *, and 255 leaves 45
  // and gives t, the same as 45 itself. The pairs before that sit on the borders between capitals,
  // small letters, digits and signs.
  bytes = {25, 26, 51, 52, 61, 62, 69, 70, 139, 140, 255, 45, 0, 0, 0, 0};
  EXPECT_EQ(admin_password_from(bytes), "Zaz09!*A*AttAAAA");
}

TEST_F(UserStoreTest, FirstStartCreatesTheAdminWithItsPasswordInAPrivateFile) {
  // Does not exist yet, so opening has to create the folder as well, with a private mode.
  const fs::path data = temp_ / "data";
  tests::LogCapture log;
  auto opened = UserStore::open(data, {hasher_, &banner_});
  ASSERT_TRUE(opened) << opened.error();
  const fs::path password_file = data / "initial-admin-password";

  EXPECT_EQ(tests::mode_of(data), 0700u);
  EXPECT_EQ(tests::mode_of(data / "users.json"), 0600u);
  EXPECT_EQ(tests::mode_of(password_file), 0600u);
  const std::string content = tests::read_file(password_file);
  // Sixteen characters and a newline. The newline is not part of the password and is cut off
  // below.
  ASSERT_EQ(content.size(), 17u);
  EXPECT_EQ(content.back(), '\n');
  const std::string password = content.substr(0, 16);
  EXPECT_EQ(password.find_first_not_of(kAdminPasswordAlphabet), std::string::npos);
  // Shows that the file holds the very password that was hashed into the account.
  EXPECT_TRUE((*opened)->verify_credentials("admin", password));

  EXPECT_EQ(banner_.str(), fmt::format("=================================================\n"
                                       "  DRAVIK SERVER CREATED INITIAL ADMIN USER\n"
                                       "  Username: admin\n"
                                       "  Password file: {}\n"
                                       "  Please log in and change your password!\n"
                                       "=================================================\n",
                                       password_file.string()));
  // The banner and the log may name the file but must not show the password, as both can end up
  // where others read them.
  EXPECT_EQ(banner_.str().find(password), std::string::npos);
  EXPECT_EQ(log.lines(), fmt::format("INFO dravik_server::auth: Created initial admin user; password written to {}\n",
                                     password_file.string()));
  EXPECT_EQ(log.lines().find(password), std::string::npos);
  // The doubled braces are fmt's way to write single ones. The initialPasswordFile mark records
  // that the password file is still there to be removed later.
  EXPECT_EQ(tests::read_file(data / "users.json"), fmt::format(R"({{
  "admin": {{
    "username": "admin",
    "passwordHash": "fake:{}",
    "icon": "emerald",
    "totpEnabled": false,
    "initialPasswordFile": true
  }}
}})",
                                                               password));

  // A second start finds the account and prints nothing.
  std::ostringstream second_banner;
  auto again = UserStore::open(data, {hasher_, &second_banner});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(second_banner.str(), "");
  EXPECT_TRUE((*again)->verify_credentials("admin", password));
}

TEST_F(UserStoreTest, AFailedFirstAdminWriteLeavesNeitherFileAndStopsStartUp) {
  // The account file cannot be written: the password file goes too.
  {
    tests::TempDir temp;
    // Serves as a hook into the middle of the first start. The blocking folder cannot be there
    // from the beginning, because opening would then fail on reading users.json and never reach
    // the writes. Made during hashing, it lets the password file be written and the account file
    // fail.
    class Sabotage final : public PasswordHasher {
     public:
      explicit Sabotage(fs::path dir) : dir_(std::move(dir)) {}
      std::expected<std::string, std::string> hash(std::string_view) const override {
        // Hashing comes before both writes: a folder in the way fails the second.
        fs::create_directories(dir_ / "users.json" / "blocker");
        return "fake:x";
      }
      bool verify(std::string_view, std::string_view) const override { return false; }
      const std::string& dummy_hash() const override { return dummy_; }
      fs::path dir_;
      std::string dummy_ = "dummy";
    };
    std::ostringstream banner;
    auto opened = UserStore::open(temp.path(), {std::make_shared<Sabotage>(temp.path()), &banner});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find((temp / "users.json").string()), std::string::npos) << opened.error();
    // The password file was written before the account failed, so it must be taken back: it would
    // name a password no account has, and would block the next start as the following case shows.
    EXPECT_FALSE(fs::exists(temp / "initial-admin-password"));
    EXPECT_EQ(banner.str(), "");
  }
  // A password file left from before is not replaced, and no account is made.
  {
    tests::TempDir temp;
    // There is no users.json here, so this counts as a first start that finds the password file's
    // place taken.
    temp.write("initial-admin-password", "old\n");
    auto opened = UserStore::open(temp.path(), {hasher_, &banner_});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("initial-admin-password"), std::string::npos) << opened.error();
    EXPECT_EQ(tests::read_file(temp / "initial-admin-password"), "old\n");
    EXPECT_FALSE(fs::exists(temp / "users.json"));
  }
  // A hasher failure writes nothing.
  {
    tests::TempDir temp;
    // The failure stays set on the shared hasher, so a case that needs hashing to work must come
    // before this one.
    hasher_->fail_hash = "no entropy for salt";
    auto opened = UserStore::open(temp.path(), {hasher_, &banner_});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("no entropy for salt"), std::string::npos);
    EXPECT_FALSE(fs::exists(temp / "initial-admin-password"));
    EXPECT_FALSE(fs::exists(temp / "users.json"));
  }
  // The second and third case share this banner, and neither may have announced an admin.
  EXPECT_EQ(banner_.str(), "");
}

TEST_F(UserStoreTest, UnreadableOrUnparsableUsersFileStopsStartUpAndIsLeftAlone) {
  // "[]" is valid JSON but not an object. An empty file is an error too and not a first start,
  // since treating it as one would replace the accounts that were there.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      R"({"a": {"username": "a"}})",                                        // no passwordHash
      R"({"a": {"username": "a", "passwordHash": "h", "username": "b"}})",  // repeated key
      R"({"a": "h"} trailing)",
      "{\"a\": \"\xff\"}",  // not UTF-8
  };
  for (const std::string& content : cases) {
    tests::TempDir temp;
    temp.write("users.json", content);
    auto opened = UserStore::open(temp.path(), {hasher_, &banner_});
    ASSERT_FALSE(opened) << content;
    EXPECT_NE(opened.error().find((temp / "users.json").string()), std::string::npos) << opened.error();
    // The damaged file must stay byte for byte, so that it can still be repaired by hand.
    EXPECT_EQ(tests::read_file(temp / "users.json"), content);
  }
  // A folder in its place cannot be read either.
  tests::TempDir temp;
  temp.write("users.json/x", "");
  EXPECT_FALSE(UserStore::open(temp.path(), {hasher_, &banner_}));
}

TEST_F(UserStoreTest, EmptyObjectIsAnEmptyStoreWithoutAnAdmin) {
  // Only a missing file leads to a first admin. A present file without accounts is taken at its
  // word, and opening it writes nothing.
  auto store = open_with("{}");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->user_count(), 0u);
  EXPECT_FALSE(store->verify_credentials("admin", "anything"));
  EXPECT_EQ(tests::read_file(temp_ / "users.json"), "{}");
  EXPECT_FALSE(fs::exists(temp_ / "initial-admin-password"));
  EXPECT_EQ(banner_.str(), "");
}

TEST_F(UserStoreTest, ProfilesTakeDefaultsAndUnknownMembersAreIgnored) {
  // When an account name appears twice the later entry wins, so b ends with fake:later; a member
  // repeated inside one profile is refused instead. A missing icon becomes emerald, and a null
  // totpSecret counts as not set.
  auto store = open_with(R"({"b": {"passwordHash": "fake:pw", "username": "b", "role": "x"},
                             "b": {"username": "b", "passwordHash": "fake:later"},
                             "c": {"username": "c", "passwordHash": "h", "totpSecret": null, "icon": "gold"}})");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->find_user("b"), (UserProfile{"b", "fake:later", "emerald", std::nullopt, false, false}));
  EXPECT_EQ(store->find_user("c"), (UserProfile{"c", "h", "gold", std::nullopt, false, false}));
  // Names are looked up with their exact case.
  EXPECT_FALSE(store->find_user("B"));
}

TEST_F(UserStoreTest, OlderNameToHashFileIsConvertedInMemoryOnly) {
  // The older form maps each name straight to its hash. The hash of "ghost" is only white space,
  // so that entry is dropped and one user is counted.
  const std::string legacy = R"({"zed": "fake:pw", "ghost": "  \t "})";
  tests::LogCapture log;
  auto store = open_with(legacy);
  ASSERT_TRUE(store);
  EXPECT_EQ(log.lines(), "INFO dravik_server::auth: Migrated 1 legacy user(s) to the profile schema\n");
  EXPECT_EQ(store->user_count(), 1u);
  EXPECT_EQ(store->find_user("zed"), (UserProfile{"zed", "fake:pw", "emerald", std::nullopt, false, false}));
  // Opening leaves the old file alone; the next change that saves writes the new form, as the call
  // below shows.
  EXPECT_EQ(tests::read_file(temp_ / "users.json"), legacy);

  ASSERT_TRUE(store->set_totp_state("zed", std::nullopt, false));
  EXPECT_EQ(tests::read_file(temp_ / "users.json"), R"({
  "zed": {
    "username": "zed",
    "passwordHash": "fake:pw",
    "icon": "emerald",
    "totpEnabled": false
  }
})");
}

TEST_F(UserStoreTest, SavedFileHasTheExactLayout) {
  // The input lists zoë first and the saved file lists admin first, so the output order does not
  // depend on the input. The admin's missing icon is written out as its default.
  auto store = open_with(R"({"zoë": {"username": "zoë", "passwordHash": "fake:battery staple", "icon": "diamond"},
                             "admin": {"username": "admin", "passwordHash": "fake:correct horse"}})");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_totp_state("zoë", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI", true));
  EXPECT_EQ(tests::read_file(temp_ / "users.json"), kTwoUsers);
  EXPECT_EQ(tests::mode_of(temp_ / "users.json"), 0600u);

  // Clearing the secret drops the member rather than writing null.
  ASSERT_TRUE(store->set_totp_state("zoë", std::nullopt, false));
  EXPECT_EQ(tests::read_file(temp_ / "users.json").find("totpSecret"), std::string::npos);
  EXPECT_EQ(store->set_totp_state("nobody", "X", true), std::unexpected(std::string("User not found")));
}

TEST_F(UserStoreTest, EveryUnsuccessfulCheckCostsOneHashing) {
  auto store = open_with(kTwoUsers);
  ASSERT_TRUE(store);
  // An unknown name has no hash to check, yet must cost one verification like a wrong password, or
  // the time taken would tell which names exist. The last password is 13 letters, a NUL and an x,
  // with the length given so that they are kept; a comparison stopping at the NUL would accept it.
  const std::pair<std::string, std::string> refused[] = {
      {"admin", "wrong"}, {"nobody", "correct horse"}, {"admin", ""}, {"nobody", ""},
      {"Admin", "correct horse"}, {"admin", std::string("correct horse\0x", 15)},
  };
  for (const auto& [name, password] : refused) {
    // Reset for each case, so the count belongs to one check only.
    hasher_->verifies = 0;
    EXPECT_FALSE(store->verify_credentials(name, password)) << name << "/" << password;
    EXPECT_EQ(hasher_->verifies, 1) << name << "/" << password;
  }
  EXPECT_TRUE(store->verify_credentials("admin", "correct horse"));
}

TEST_F(UserStoreTest, ProfileChangesFollowTheirRules) {
  // One change and what must follow from it. admin_after is compared after refusals too, to show
  // that a refused change leaves the account as it was.
  struct Case {
    const char* what;
    ProfileChange change;
    ProfileResult expected;
    std::optional<UserProfile> admin_after;
  };
  const UserProfile admin{"admin", "fake:correct horse", "emerald", std::nullopt, false, false};
  auto refused = [](std::string message) {
    return std::unexpected(ProfileRefused{ProfileRefused::Reason::Invalid, std::move(message)});
  };
  // A change lists the current name, the password, then the new name, password and icon. The name
  // is checked before the new password, so the taken name is reported although "short" is too
  // short as well. The NUL case has nine bytes, enough to pass the length check. An empty new
  // password means no change, while " spaced password " keeps its spaces, unlike names and icons,
  // which are trimmed.
  const Case cases[] = {
      {"wrong password", {"admin", "nope", "x", "newpassword", "gold"},
       std::unexpected(ProfileRefused{ProfileRefused::Reason::CredentialsRejected, ""}), admin},
      {"name taken beats short password", {"admin", "correct horse", " zoë ", "short", std::nullopt},
       refused("Username 'zoë' is already taken"), admin},
      {"seven bytes", {"admin", "correct horse", std::nullopt, "1234567", std::nullopt},
       refused("New password must be at least 8 characters"), admin},
      {"NUL inside", {"admin", "correct horse", std::nullopt, std::string("12345678\0", 9), std::nullopt},
       refused("New password must not contain NUL characters"), admin},
      {"case-only rename keeps the name, icon still applies",
       {"admin", "correct horse", "ADMIN", "", "  ruby "},
       ProfileChanged{"admin", std::nullopt, false},
       UserProfile{"admin", "fake:correct horse", "ruby", std::nullopt, false, false}},
      {"blank name and icon change nothing", {"admin", "correct horse", "   ", std::nullopt, " "},
       ProfileChanged{"admin", std::nullopt, false}, admin},
      {"new password", {"admin", "correct horse", std::nullopt, " spaced password ", std::nullopt},
       ProfileChanged{"admin", std::nullopt, true},
       UserProfile{"admin", "fake: spaced password ", "emerald", std::nullopt, false, false}},
  };
  // A new folder and store for each case, because some of them really change the account.
  for (const Case& c : cases) {
    tests::TempDir temp;
    temp.write("users.json", kTwoUsers);
    auto store = UserStore::open(temp.path(), {hasher_, &banner_});
    ASSERT_TRUE(store) << store.error();
    const ProfileResult result = (*store)->update_user_profile(c.change);
    // Stops on a mismatch, since the branches below read the same side of both results.
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.what;
    if (result) {
      EXPECT_EQ(result->username, c.expected->username) << c.what;
      EXPECT_EQ(result->previous_username, c.expected->previous_username) << c.what;
      EXPECT_EQ(result->password_changed, c.expected->password_changed) << c.what;
    } else {
      EXPECT_EQ(result.error().reason, c.expected.error().reason) << c.what;
      EXPECT_EQ(result.error().message, c.expected.error().message) << c.what;
    }
    EXPECT_EQ((*store)->find_user("admin"), c.admin_after) << c.what;
  }
}

TEST_F(UserStoreTest, RenameTrimsMovesTheAccountAndNamesWhatToRevoke) {
  auto store = open_with(kTwoUsers);
  ASSERT_TRUE(store);
  // Gives the account a used step before the rename, so the checks below can see whether it moves
  // along.
  ASSERT_TRUE(store->accept_totp_step("admin", 100));
  auto result = store->update_user_profile({"admin", "correct horse", "  root  ", "new password", std::nullopt});
  ASSERT_TRUE(result);
  // Both names are listed, the old one first, and without the spaces that were typed around the
  // new one.
  EXPECT_EQ(result->names_to_revoke(), (std::vector<std::string>{"admin", "root"}));
  EXPECT_FALSE(store->find_user("admin"));
  // The final 100 is the last accepted step, now under the new name.
  EXPECT_EQ(store->find_user("root"),
            (UserProfile{"root", "fake:new password", "emerald", std::nullopt, false, false, 100}));
  // The replay guard follows the account.
  EXPECT_FALSE(store->accept_totp_step("root", 100));

  auto reopened = UserStore::open(temp_.path(), {hasher_, &banner_});
  ASSERT_TRUE(reopened);
  // The renamed account read back from disk must equal the one in memory, the used step included.
  EXPECT_EQ((*reopened)->find_user("root"), store->find_user("root"));
}

TEST_F(UserStoreTest, AFailedSaveChangesNothingInMemory) {
  auto store = open_with(kTwoUsers);
  ASSERT_TRUE(store);
  const auto before = store->find_user("zoë");
  // Blocked only after the store has loaded and the profile was noted, so just the save can fail.
  block_users_file();

  // Changes name, password and icon at once; with the save failing, none of them may show.
  auto result = store->update_user_profile({"zoë", "battery staple", "zed", "another password", "gold"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, ProfileRefused::Reason::Invalid);
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(store->find_user("zoë"), before);
  EXPECT_FALSE(store->find_user("zed"));
  // The old password must go on working, or a failed save would lock the user out until a restart.
  EXPECT_TRUE(store->verify_credentials("zoë", "battery staple"));

  // A second way into saving, with the same rule: the secret stays as long as its removal is not
  // on disk.
  EXPECT_FALSE(store->set_totp_state("zoë", std::nullopt, false));
  EXPECT_EQ(store->find_user("zoë"), before);
}

TEST_F(UserStoreTest, APasswordChangedDuringTheCheckRejectsTheSlowerChange) {
  auto store = open_with(kTwoUsers);
  ASSERT_TRUE(store);
  bool raced = false;
  // The hook runs inside the password check of the outer call. The nested change checks a password
  // too and so enters the hook again; the flag lets only the first entry go on. The nested call
  // can finish only if the outer one holds no lock on the store while hashing.
  hasher_->on_verify = [&] {
    if (std::exchange(raced, true)) return;
    // Another request changes the password while this one's check runs.
    auto other = store->update_user_profile({"admin", "correct horse", std::nullopt, "theirs-password", std::nullopt});
    ASSERT_TRUE(other);
  };
  // Its password was right when the check began, but the hash has been replaced by the time it
  // ends. The store has to compare again before saving, or this call would overwrite the other
  // change.
  auto result = store->update_user_profile({"admin", "correct horse", std::nullopt, "mine-password", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, ProfileRefused::Reason::CredentialsRejected);
  // The hook refers to local variables, while the hasher belongs to the fixture and outlives them.
  hasher_->on_verify = nullptr;
  EXPECT_TRUE(store->verify_credentials("admin", "theirs-password"));
}

TEST_F(UserStoreTest, InitialPasswordFileGoesAtTheFirstPasswordChangeEvenAfterARename) {
  auto opened = UserStore::open(temp_.path(), {hasher_, &banner_});
  ASSERT_TRUE(opened);
  const fs::path password_file = temp_ / "initial-admin-password";
  // Leaves out the newline at the end.
  const std::string password = tests::read_file(password_file).substr(0, 16);

  // A new name and icon without a new password: the first password is still in use, so its file
  // stays.
  ASSERT_TRUE((*opened)->update_user_profile({"admin", password, "owner", std::nullopt, "gold"}));
  EXPECT_TRUE(fs::exists(password_file));

  // The mark survives a restart under the new name.
  auto store = UserStore::open(temp_.path(), {hasher_, &banner_});
  ASSERT_TRUE(store);
  // The mark is part of the profile in users.json and moves with a rename, so the store need not
  // look for the name "admin".
  EXPECT_TRUE((*store)->find_user("owner")->initial_password_file);
  tests::LogCapture log;
  ASSERT_TRUE((*store)->update_user_profile({"owner", password, std::nullopt, "a better password", std::nullopt}));
  EXPECT_FALSE(fs::exists(password_file));
  EXPECT_NE(log.lines().find("Removed " + password_file.string()), std::string::npos) << log.lines();
  // Once the file is gone the mark is no longer written, so later password changes have nothing to
  // remove.
  EXPECT_EQ(tests::read_file(temp_ / "users.json").find("initialPasswordFile"), std::string::npos);
}

TEST_F(UserStoreTest, TotpStepsAreAcceptedOnlyOnceAndInOrder) {
  auto store = open_with(kTwoUsers);
  ASSERT_TRUE(store);
  // A step must be newer than the last one accepted: after 5, both 5 and 4 are refused and 6
  // passes. Each account has its own count, so admin may still use 5, and an unknown name is
  // refused.
  EXPECT_TRUE(store->accept_totp_step("zoë", 5));
  EXPECT_FALSE(store->accept_totp_step("zoë", 5));
  EXPECT_FALSE(store->accept_totp_step("zoë", 4));
  EXPECT_TRUE(store->accept_totp_step("admin", 5));
  EXPECT_TRUE(store->accept_totp_step("zoë", 6));
  EXPECT_FALSE(store->accept_totp_step("nobody", 7));
}

TEST_F(UserStoreTest, AnAcceptedTotpStepStaysUsedAfterARestart) {
  {
    auto store = open_with(kTwoUsers);  // written before steps were kept: no member for them
    ASSERT_TRUE(store);
    // Saved as part of accepting it; the block then drops the store, so the next one knows the
    // step only from the file.
    ASSERT_TRUE(store->accept_totp_step("zoë", 41152263));
  }
  EXPECT_NE(tests::read_file(temp_ / "users.json").find(R"("lastTotpStep": 41152263)"), std::string::npos);
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->accept_totp_step("zoë", 41152263));
  EXPECT_FALSE(reopened->accept_totp_step("zoë", 41152262));
  EXPECT_TRUE(reopened->accept_totp_step("zoë", 41152264));
  // The admin has used no step, so the one zoë has spent is still open to it.
  EXPECT_TRUE(reopened->accept_totp_step("admin", 41152263));

  // A step that cannot be saved is not accepted: it could come back after a restart.
  block_users_file();
  // Newer than 41152264 and so in order; only the failed save can refuse it.
  EXPECT_FALSE(reopened->accept_totp_step("zoë", 41152265));
}

// One save carries the secret, the flag and the used step: a crash between
// two saves once left the code used up with sign-in codes still off.
TEST_F(UserStoreTest, EnablingTwoFactorIsOneSaveWithItsStep) {
  temp_.write("users.json", kTwoUsers);
  std::vector<std::string> saves;
  // Notes each text and then really writes it, so the store behaves as usual while the test counts
  // its saves.
  const RecordWriter counting = [&saves](const fs::path& path,
                                         std::string_view text) -> std::expected<void, std::string> {
    saves.emplace_back(text);
    if (auto written = core::fs::write_file_atomic(path, text, 0600); !written) return std::unexpected(written.error().message());
    return {};
  };
  auto opened = UserStore::open(temp_.path(), {hasher_, &banner_, counting});
  ASSERT_TRUE(opened);
  auto store = *opened;
  // Uses up step 7 for the refusal tested below. The list is cleared afterwards, so only the saves
  // made by enable_totp are counted.
  ASSERT_TRUE(store->accept_totp_step("zoë", 7));
  saves.clear();

  // The result has three outcomes: true when enabled, false for a used step, and an error for an
  // unknown user. It is compared with a value because an expected holding false would still count
  // as true in a plain condition.
  EXPECT_EQ(store->enable_totp("admin", "SECRET", 41152263), true);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_NE(saves[0].find(R"("totpEnabled": true)"), std::string::npos) << saves[0];
  EXPECT_NE(saves[0].find(R"("lastTotpStep": 41152263)"), std::string::npos) << saves[0];
  EXPECT_EQ(store->find_user("admin")->totp_secret, "SECRET");

  // A used step enables nothing and saves nothing.
  EXPECT_EQ(store->enable_totp("zoë", "OTHER", 7), false);
  EXPECT_EQ(saves.size(), 1u);
  // The secret zoë had before stays in force.
  EXPECT_NE(store->find_user("zoë")->totp_secret, "OTHER");
  EXPECT_EQ(store->enable_totp("nobody", "X", 9).error(), "User not found");
}

TEST_F(UserStoreTest, ReadersDoNotWaitForASaveInProgress) {
  temp_.write("users.json", kTwoUsers);
  // Declared before the store and the futures, so it is still there when the held write ends.
  tests::HeldWriter held;
  auto opened = UserStore::open(temp_.path(), {hasher_, &banner_, held.writer()});
  ASSERT_TRUE(opened);
  auto store = *opened;
  auto saving = std::async(std::launch::async, [&] { return store->set_totp_state("admin", "SECRET", true); });
  ASSERT_TRUE(held.wait_until_entered());

  auto read = std::async(std::launch::async, [&] {
    // The save is held at this point, so readers must get the old state at once. This is the
    // reverse of the session store, where a revocation holds in memory before its file is written.
    return store->has_user("admin") && !store->find_user("admin")->totp_enabled && store->user_count() == 2;
  });
  // Noted and not asserted, because the writer must be released before the test may end: the
  // futures wait for their tasks when destroyed.
  const bool answered = tests::answers_without_waiting(read);
  held.release();
  EXPECT_TRUE(answered) << "a reader waited for the write";
  EXPECT_TRUE(read.get()) << "the change showed before it was saved";
  EXPECT_TRUE(saving.get());
  // Visible once the saving call has returned, as the save is then complete.
  EXPECT_TRUE(store->find_user("admin")->totp_enabled);
  EXPECT_NE(tests::read_file(temp_ / "users.json").find(R"("totpSecret": "SECRET")"), std::string::npos);
}

}  // namespace
}  // namespace dravik::server::auth
