#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/password_hasher.hpp"
#include "server/auth/record_writer.hpp"

namespace dravik::server::auth {

inline constexpr std::string_view kUsersFileName = "users.json";
// Holds the first administrator's password until that account's first
// password change; never printed.
inline constexpr std::string_view kInitialPasswordFileName = "initial-admin-password";
inline constexpr std::string_view kFirstAdminName = "admin";
inline constexpr std::string_view kDefaultIcon = "emerald";
inline constexpr std::size_t kMinPasswordBytes = 8;

// One account as kept in users.json.
struct UserProfile {
  std::string username;
  std::string password_hash;
  std::string icon{kDefaultIcon};
  std::optional<std::string> totp_secret;
  bool totp_enabled = false;
  // True while initial-admin-password still holds this account's password:
  // the file goes at the account's first password change, whatever its name
  // is by then. Written to users.json as "initialPasswordFile" only when true.
  bool initial_password_file = false;
  // The last TOTP step accepted for this account, kept with the account so
  // a code used before a restart stays used after it. Written to users.json
  // as "lastTotpStep" only when set.
  std::optional<std::int64_t> last_totp_step = std::nullopt;

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

// Accounts by exact name, in ascending byte order.
using UserProfiles = std::map<std::string, UserProfile, std::less<>>;

// A profile change as the profile and password-change endpoints ask for it.
// Absent or empty optional members leave that part unchanged; the new name
// and icon are trimmed, passwords are used exactly as given.
struct ProfileChange {
  std::string current_username;
  std::string current_password;
  std::optional<std::string> new_username;
  std::optional<std::string> new_password;
  std::optional<std::string> icon;
};

struct ProfileChanged {
  std::string username;                          // the account's name after the change
  std::optional<std::string> previous_username;  // set only when the account was renamed
  bool password_changed = false;

  // The names whose sessions must end, for SessionStore::revoke_user_sessions
  // before the replacement token is issued: the previous name after a rename
  // (so its tokens stay dead if the name is taken again) and the account's
  // name after a new password.
  std::vector<std::string> names_to_revoke() const;
};

struct ProfileRefused {
  enum class Reason {
    CredentialsRejected,  // current name and password do not verify, or the
                          // account changed or vanished meanwhile (401)
    Invalid,              // refused with `message` (400)
  };
  Reason reason = Reason::CredentialsRejected;
  std::string message;
};

using ProfileResult = std::expected<ProfileChanged, ProfileRefused>;

struct UserStoreOptions {
  std::shared_ptr<const PasswordHasher> hasher;
  // Where the first administrator's banner goes; standard output when null.
  std::ostream* banner_output = nullptr;
  // How users.json is replaced; the atomic write (mode 0600) when empty.
  RecordWriter writer = {};
};

// The administrator accounts, kept in <data dir>/users.json. The map is the
// authority and the file its copy: every change is written first (atomically,
// mode 0600) and applied in memory only when the write succeeded.
//
// Changes take turns under a writers' lock and write with the readers' lock
// released, so has_user() and find_user() (the guard, on the event loop)
// never wait for the disk; they see the old state until the write is done.
//
// Operations marked "bcrypt" take their hash copy under the lock, run the
// hasher outside it and, for a change, re-check under the lock that the
// password hash is still the one verified before anything is written. They
// block for a bcrypt time: call them on the credential workers.
class UserStore {
 public:
  // Opens <data_dir>/users.json, creating the data directory (0700) when
  // missing. Without users.json the first administrator "admin" is created:
  // its random password goes to initial-admin-password (exclusive, 0600),
  // then users.json is written; if either write fails both are removed. The
  // six-line banner names the password file. A users.json that cannot be
  // read or parsed (as profiles or as the older name-to-hash map) is an
  // error; "{}" is an empty store. Any error ends start-up.
  static std::expected<std::shared_ptr<UserStore>, std::string> open(const std::filesystem::path& data_dir,
                                                                     UserStoreOptions options);

  // bcrypt. True only when the user exists and the password matches. Unknown
  // names, empty passwords and passwords holding NUL run the dummy check.
  bool verify_credentials(std::string_view username, std::string_view password) const;

  // A copy of the account stored under exactly this name.
  std::optional<UserProfile> find_user(std::string_view username) const;
  // The same question without the copy, for the token check on every request.
  bool has_user(std::string_view username) const;

  // bcrypt. Checks the current credentials, then the new name (taken:
  // "Username '{}' is already taken"), then the new password (shorter than 8
  // bytes: "New password must be at least 8 characters"; holding U+0000:
  // "New password must not contain NUL characters"), hashes it, and saves.
  // A failed save refuses with the system's error text and changes nothing.
  ProfileResult update_user_profile(const ProfileChange& change);

  // Sets the two-factor secret (none clears it) and the enabled flag, saved
  // before it applies. Errors: "User not found", or the system's error text.
  std::expected<void, std::string> set_totp_state(std::string_view username, std::optional<std::string> secret,
                                                  bool enabled);

  // Accepts a TOTP step for the account only when it is later than the last
  // step accepted for it, so a code cannot be used twice, across restarts
  // too: the step is saved with the account before it counts. False for an
  // unknown account, and when the save fails (logged).
  bool accept_totp_step(std::string_view username, std::int64_t step);

  // Enabling two-factor sign-in with the code's step: the secret, the flag
  // and the step go into one save, so a crash leaves the account either as it
  // was or enabled with that code used up, never the code used and sign-in
  // still off. False when the step is not later than the last accepted one.
  // Errors as set_totp_state.
  std::expected<bool, std::string> enable_totp(std::string_view username, std::string secret, std::int64_t step);

  const std::filesystem::path& users_file() const { return users_file_; }
  const std::filesystem::path& initial_password_file() const { return initial_password_file_; }
  const PasswordHasher& hasher() const { return *hasher_; }
  std::size_t user_count() const;

  // A store over `profiles` (open() is the way in).
  UserStore(const std::filesystem::path& data_dir, std::shared_ptr<const PasswordHasher> hasher,
            UserProfiles profiles, RecordWriter writer = {});

 private:
  std::optional<std::string> password_hash_of(std::string_view username) const;
  std::expected<ProfileChanged, ProfileRefused> apply_change(const ProfileChange& change,
                                                             const std::string& verified_hash,
                                                             const std::optional<std::string>& new_hash);
  // Call with save_mutex_ held: writes `next` and, when that worked, makes
  // it the current state.
  std::expected<void, std::string> save_and_apply(UserProfiles next);
  void remove_initial_password_file() const;

  std::filesystem::path users_file_;
  std::filesystem::path initial_password_file_;
  std::shared_ptr<const PasswordHasher> hasher_;
  RecordWriter writer_;
  // One change at a time, from its check until it is applied.
  std::mutex save_mutex_;
  // The readers' lock over profiles_; never held across a write.
  mutable std::mutex mutex_;
  UserProfiles profiles_;
};

}  // namespace dravik::server::auth
