/*
 * Keeps the accounts in memory and writes each change to the user list on disk. mutex_ guards
 * profiles_ and is held only briefly, to read, copy or replace it. save_mutex_ is held by a writer
 * from its checks to the end of the save, so changes happen one at a time. A writer takes
 * save_mutex_ first, copies profiles_ under mutex_, edits the copy and hands it to save_and_apply.
 * Password hashing runs with neither lock held.
 */
#include "server/auth/user_store.hpp"

#include <fmt/format.h>

#include <iostream>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/auth/first_admin.hpp"
#include "server/auth/log_target.hpp"
#include "server/auth/user_file.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/text_file.hpp"

namespace dravik::server::auth {
namespace {

// Read and write for the owner alone, since the file holds password hashes and two-factor secrets.
constexpr mode_t kUsersFileMode = 0600;
constexpr std::string_view kNameTaken = "Username '{}' is already taken";
constexpr std::string_view kPasswordTooShort = "New password must be at least 8 characters";
// bcrypt reads a C string: everything after a NUL would silently not count.
constexpr std::string_view kPasswordHoldsNul = "New password must not contain NUL characters";
constexpr std::string_view kHashFailed = "Could not hash password: {}";
constexpr std::string_view kUserNotFound = "User not found";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

// Runs outside the lock, on a copy of the hash.
bool password_matches(const PasswordHasher& hasher, const std::optional<std::string>& hash,
                      std::string_view password) {
  // An unknown account, an empty password and one with a NUL all end here. Without the NUL test,
  // bcrypt would see only the part before it, and extra bytes after a correct password would go
  // unnoticed.
  if (!hash || password.empty() || holds_nul(password)) {
    // The same bcrypt work as a real check, so the answer's timing tells nothing.
    (void)hasher.verify({}, hasher.dummy_hash());
    return false;
  }
  return hasher.verify(password, *hash);
}

// Carries no message, so an unknown account, a wrong password and a hash changed in the meantime
// look the same to the caller.
std::unexpected<ProfileRefused> rejected() {
  return std::unexpected(ProfileRefused{ProfileRefused::Reason::CredentialsRejected, {}});
}

std::unexpected<ProfileRefused> invalid(std::string message) {
  return std::unexpected(ProfileRefused{ProfileRefused::Reason::Invalid, std::move(message)});
}

// The name the account is to have: the trimmed new name when one is given.
std::string target_name(const ProfileChange& change) {
  // " Ada " gives "Ada"; a name of blanks alone counts as none and keeps the current one.
  if (change.new_username) {
    std::string trimmed = core::text::trim(*change.new_username);
    if (!trimmed.empty()) return trimmed;
  }
  return change.current_username;
}

// A change of letter case alone is no rename: going from "ada" to "Ada" keeps the stored spelling.
bool renames(std::string_view current, std::string_view target) { return !same_ignoring_ascii_case(current, target); }

std::optional<std::string> new_password_problem(std::string_view password) {
  // The length is in bytes, so a password with accented letters can pass with fewer characters
  // than the message names.
  if (password.size() < kMinPasswordBytes) return std::string(kPasswordTooShort);
  if (holds_nul(password)) return std::string(kPasswordHoldsNul);
  return std::nullopt;
}

std::expected<UserProfiles, std::string> read_users_file(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Could not read {}: {}", path.string(), text.error()));
  auto parsed = parse_users_file(*text);
  if (!parsed) {
    return std::unexpected(fmt::format("{} is not a valid user list ({}); repair it or restore a backup",
                                       path.string(), parsed.error()));
  }
  // The conversion exists only in memory. The file keeps the older layout until the next saved
  // change, and this line is logged at each start until then.
  if (parsed->converted_legacy > 0) {
    core::log::logger(kLogTarget)
        ->info("Migrated {} legacy user(s) to the profile schema", parsed->converted_legacy);
  }
  return std::move(parsed->profiles);
}

enum class Presence { Present, Missing };

std::expected<Presence, std::string> users_file_presence(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, because a missing path may set ec as well. Any other error must not pass for
  // a missing file, or open would go on to create a first admin although a list may exist.
  if (status.type() == std::filesystem::file_type::not_found) return Presence::Missing;
  if (ec) return std::unexpected(fmt::format("Could not read {}: {}", path.string(), ec.message()));
  return Presence::Present;
}

}  // namespace

// A rename from "ann" to "bob" with a new password gives both names, a rename alone gives "ann",
// and a new icon alone gives none.
std::vector<std::string> ProfileChanged::names_to_revoke() const {
  std::vector<std::string> names;
  if (previous_username) names.push_back(*previous_username);
  if (password_changed) names.push_back(username);
  return names;
}

std::expected<std::shared_ptr<UserStore>, std::string> UserStore::open(const std::filesystem::path& data_dir,
                                                                       UserStoreOptions options) {
  // Checked before the disk is touched, so a missing hasher leaves no folder behind.
  if (!options.hasher) return std::unexpected(std::string("The user store needs a password hasher"));
  if (auto made = config::create_private_folder(data_dir); !made) return std::unexpected(made.error());

  const auto users_file = data_dir / kUsersFileName;
  auto presence = users_file_presence(users_file);
  if (!presence) return std::unexpected(presence.error());

  std::expected<UserProfiles, std::string> profiles;
  if (*presence == Presence::Missing) {
    std::ostream& banner = options.banner_output != nullptr ? *options.banner_output : std::cout;
    profiles = create_first_admin(users_file, data_dir / kInitialPasswordFileName, *options.hasher, banner);
  } else {
    profiles = read_users_file(users_file);
  }
  if (!profiles) return std::unexpected(profiles.error());
  return std::make_shared<UserStore>(data_dir, std::move(options.hasher), std::move(*profiles),
                                     std::move(options.writer));
}

// An unset writer is replaced by the atomic one with the private file mode, so the options may
// leave it out.
UserStore::UserStore(const std::filesystem::path& data_dir, std::shared_ptr<const PasswordHasher> hasher,
                     UserProfiles profiles, RecordWriter writer)
    : users_file_(data_dir / kUsersFileName),
      initial_password_file_(data_dir / kInitialPasswordFileName),
      hasher_(std::move(hasher)),
      writer_(writer ? std::move(writer) : atomic_record_writer(kUsersFileMode)),
      profiles_(std::move(profiles)) {}

// Returns a copy, so the slow password check can run after the lock is released.
std::optional<std::string> UserStore::password_hash_of(std::string_view username) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(username);
  if (it == profiles_.end()) return std::nullopt;
  return it->second.password_hash;
}

bool UserStore::verify_credentials(std::string_view username, std::string_view password) const {
  return password_matches(*hasher_, password_hash_of(username), password);
}

std::optional<UserProfile> UserStore::find_user(std::string_view username) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(username);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

bool UserStore::has_user(std::string_view username) const {
  std::lock_guard lock(mutex_);
  return profiles_.contains(username);
}

std::size_t UserStore::user_count() const {
  std::lock_guard lock(mutex_);
  return profiles_.size();
}

// Verifies the password, checks the name, hashes the new password and leaves the change to
// apply_change. No lock is held from one step to the next, so apply_change has to repeat the
// checks on the account and the name.
ProfileResult UserStore::update_user_profile(const ProfileChange& change) {
  const auto verified_hash = password_hash_of(change.current_username);
  if (!password_matches(*hasher_, verified_hash, change.current_password)) return rejected();

  const std::string target = target_name(change);
  {
    // Checked before any hashing so that the name error wins and costs nothing.
    std::lock_guard lock(mutex_);
    if (renames(change.current_username, target) && profiles_.contains(target)) {
      return invalid(fmt::format(fmt::runtime(kNameTaken), target));
    }
  }
  std::optional<std::string> new_hash;
  // An empty new password means that the old one stays.
  if (change.new_password && !change.new_password->empty()) {
    if (auto problem = new_password_problem(*change.new_password)) return invalid(std::move(*problem));
    auto hashed = hasher_->hash(*change.new_password);
    if (!hashed) return invalid(fmt::format(fmt::runtime(kHashFailed), hashed.error()));
    new_hash = std::move(*hashed);
  }
  // verified_hash holds a value here, because password_matches answers false without one.
  return apply_change(change, *verified_hash, new_hash);
}

// The account must still carry the hash that was verified; the change is
// written first and applied only when the write succeeded.
ProfileResult UserStore::apply_change(const ProfileChange& change, const std::string& verified_hash,
                                      const std::optional<std::string>& new_hash) {
  const std::string& current = change.current_username;
  const std::string target = target_name(change);
  const bool rename = renames(current, target);
  bool drop_password_file = false;
  ProfileChanged changed{current, std::nullopt, new_hash.has_value()};
  {
    // Held until the save is over: another writer getting in after the copy below would have its
    // change overwritten.
    std::lock_guard writer(save_mutex_);
    UserProfiles next;
    {
      std::lock_guard lock(mutex_);
      const auto it = profiles_.find(current);
      // If two requests both verified the old password and the first sets a new one, the second
      // finds a different hash here and is rejected.
      if (it == profiles_.end() || it->second.password_hash != verified_hash) return rejected();
      // The name may have been taken since update_user_profile looked, while the new password was
      // being hashed.
      if (rename && profiles_.contains(target)) return invalid(fmt::format(fmt::runtime(kNameTaken), target));
      next = profiles_;
    }
    UserProfile updated = next.find(current)->second;
    if (new_hash) {
      updated.password_hash = *new_hash;
      // Remembers the flag before it is cleared. The file itself is removed only after the save,
      // so a failed write leaves both flag and file in place.
      drop_password_file = updated.initial_password_file;
      updated.initial_password_file = false;
    }
    if (change.icon) {
      // A blank icon leaves the old one in place.
      if (std::string icon = core::text::trim(*change.icon); !icon.empty()) updated.icon = std::move(icon);
    }
    if (rename) {
      // The key of a map entry cannot be edited, so the entry is taken out and added under the new
      // name; updated is a copy and survives the erase.
      next.erase(current);
      updated.username = target;
      next.emplace(target, std::move(updated));
      changed.username = target;
      changed.previous_username = current;
    } else {
      next[current] = std::move(updated);
    }
    if (auto saved = save_and_apply(std::move(next)); !saved) return invalid(std::move(saved.error()));
  }
  if (drop_password_file) remove_initial_password_file();
  core::log::logger(kLogTarget)->info("Profile updated for user {}", changed.username);
  return changed;
}

// Leaves last_totp_step alone, so a code already used stays refused after two-factor login is
// switched off and on again.
std::expected<void, std::string> UserStore::set_totp_state(std::string_view username,
                                                           std::optional<std::string> secret, bool enabled) {
  std::lock_guard writer(save_mutex_);
  UserProfiles next;
  {
    std::lock_guard lock(mutex_);
    if (!profiles_.contains(username)) return std::unexpected(std::string(kUserNotFound));
    next = profiles_;
  }
  // The lookup cannot miss: next was copied under the same lock that found the name.
  UserProfile& profile = next.find(username)->second;
  profile.totp_secret = std::move(secret);
  profile.totp_enabled = enabled;
  return save_and_apply(std::move(next));
}

std::expected<bool, std::string> UserStore::enable_totp(std::string_view username, std::string secret,
                                                       std::int64_t step) {
  std::lock_guard writer(save_mutex_);
  UserProfiles next;
  {
    std::lock_guard lock(mutex_);
    const auto it = profiles_.find(username);
    if (it == profiles_.end()) return std::unexpected(std::string(kUserNotFound));
    // With 100 as the last step, 99 and 100 are refused and 101 goes on. A used step gives false,
    // while an unknown user or a failed save gives an error.
    if (it->second.last_totp_step && step <= *it->second.last_totp_step) return false;
    next = profiles_;
  }
  UserProfile& profile = next.find(username)->second;
  profile.totp_secret = std::move(secret);
  profile.totp_enabled = true;
  // Saved in the same write as the secret, so the code that confirmed the setup cannot be used
  // again for a login.
  profile.last_totp_step = step;
  if (auto saved = save_and_apply(std::move(next)); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

// The comparison and the save happen under one hold of save_mutex_, so of two logins bringing the
// same code at once only one gets true.
bool UserStore::accept_totp_step(std::string_view username, std::int64_t step) {
  std::lock_guard writer(save_mutex_);
  UserProfiles next;
  {
    std::lock_guard lock(mutex_);
    const auto it = profiles_.find(username);
    if (it == profiles_.end()) return false;
    if (it->second.last_totp_step && step <= *it->second.last_totp_step) return false;
    next = profiles_;
  }
  const auto entry = next.find(username);
  if (entry == next.end()) return false;
  entry->second.last_totp_step = step;
  if (auto saved = save_and_apply(std::move(next)); !saved) {
    // Unsaved, the step could be used again after a restart: refuse the code.
    core::log::logger(kLogTarget)->warn("Could not record the two-factor code of user {}: {}", username, saved.error());
    return false;
  }
  return true;
}

// The caller must hold save_mutex_ and have built next from profiles_ under that hold. The file is
// written first, so after a failed write profiles_ is unchanged and the error goes back to the
// caller.
std::expected<void, std::string> UserStore::save_and_apply(UserProfiles next) {
  // Only the writers' lock is held here: readers go on seeing the old state.
  if (auto written = writer_(users_file_, users_file_text(next)); !written) return written;
  std::lock_guard lock(mutex_);
  profiles_ = std::move(next);
  return {};
}

void UserStore::remove_initial_password_file() const {
  std::error_code ec;
  std::filesystem::remove(initial_password_file_, ec);
  auto log = core::log::logger(kLogTarget);
  // A failure is only logged, because the new password is already saved and the profile change
  // stands.
  if (ec) {
    log->warn("Could not remove {} after the password change: {}", initial_password_file_.string(), ec.message());
  } else {
    log->info("Removed {}: the initial admin password was changed", initial_password_file_.string());
  }
}

}  // namespace dravik::server::auth
