#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/auth/clock.hpp"
#include "server/auth/record_writer.hpp"

namespace dravik::server::auth {

struct Claims;
struct Revocations;

inline constexpr std::string_view kRevocationsFileName = "revoked-sessions.json";

struct SessionRecord {
  std::string username;
  std::int64_t expires_at = 0;  // the token's exp, Unix seconds
  bool revoked = false;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Tokens of `username` issued at or before `before` are refused, except the
// ids in `kept` (tokens issued in that same second after the cut).
struct SessionCutoff {
  std::int64_t before = 0;
  std::set<std::string, std::less<>> kept;

  friend auto operator<=>(const SessionCutoff&, const SessionCutoff&) = default;
};

// The sessions the server knows and the ones it ended early. Revocations
// (revoked ids with their expiry, and per-user cutoffs set by a password
// change, a rename or a revoke-all) survive a restart: they are kept in
// <data dir>/revoked-sessions.json, rewritten atomically on every change.
// A revocation is held until its token can no longer be read: expiry plus
// kTokenLeewaySeconds.
//
// A change is applied in memory at once; the file is written afterwards from
// a numbered copy, with the readers' lock released, so is_token_revoked()
// (the guard, on the event loop) never waits for the disk. Saves take turns,
// and a copy older than the one last written is skipped.
class SessionStore {
 public:
  // Loads the revocations file when it exists, dropping what has run out.
  // Error: the file cannot be read or parsed; start-up stops. `writer`
  // replaces the file (the atomic write, mode 0600, when empty).
  static std::expected<std::shared_ptr<SessionStore>, std::string> open(
      const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock = system_clock(),
      RecordWriter writer = {});

  // Registers an issued token. A token issued at or before its user's cutoff
  // second is kept alive: it was issued after the cut.
  void register_session(std::string_view jti, std::string_view username, std::int64_t issued_at,
                        std::int64_t expires_at);

  // Ends one session; an unknown id is recorded revoked with the given
  // expiry, so a token from before a restart stays refused too.
  void revoke_session(std::string_view jti, std::string_view username, std::int64_t expires_at);

  // True for a blank id and for a revoked id whose token is still readable.
  bool is_session_revoked(std::string_view jti) const;

  // The full test for a decoded token: its id is revoked, or its user has a
  // cutoff the token falls under.
  bool is_token_revoked(const Claims& claims) const;

  // Ends every session of `username` (exact name): marks its records revoked
  // and sets its cutoff to now. Call it before issuing the caller's
  // replacement token, which then stays valid.
  void revoke_user_sessions(std::string_view username);

  // Drops records and cutoffs whose tokens can no longer be read.
  void purge_sessions();
  void purge_sessions(std::int64_t now);

  std::optional<SessionRecord> find_session(std::string_view jti) const;
  std::optional<SessionCutoff> find_cutoff(std::string_view username) const;
  std::size_t session_count() const;
  const Clock& clock() const { return *clock_; }

  // A store without a file (nothing survives the process).
  explicit SessionStore(std::shared_ptr<const Clock> clock = system_clock());

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Records = std::unordered_map<std::string, SessionRecord, StringHash, std::equal_to<>>;
  using Cutoffs = std::unordered_map<std::string, SessionCutoff, StringHash, std::equal_to<>>;

  // Under mutex_: what the file is to hold now, numbered.
  std::pair<Revocations, std::uint64_t> take_snapshot_locked();
  // Without mutex_: writes `snapshot` unless a newer one was written already.
  void save(Revocations snapshot, std::uint64_t generation);
  // Takes the snapshot under `lock`, releases it, then saves.
  void unlock_and_save(std::unique_lock<std::mutex> lock);

  std::shared_ptr<const Clock> clock_;
  std::optional<std::filesystem::path> file_;
  RecordWriter writer_;
  mutable std::mutex mutex_;
  Records records_;
  Cutoffs cutoffs_;
  std::uint64_t generation_ = 0;  // under mutex_

  std::mutex save_mutex_;
  std::uint64_t saved_generation_ = 0;  // under save_mutex_
};

}  // namespace dravik::server::auth
