/*
 * Keeps sessions and per-user cutoffs in two maps under mutex_, and mirrors the revoked ids and
 * the cutoffs to a file. Opening a store fills the maps from that file; later changes edit them
 * under the lock and, when the part on file is affected, hand the lock to unlock_and_save, which
 * copies that part, numbers it, unlocks and writes. Token checks read only the maps. Live sessions
 * are not written, so after a restart a token without a record counts as not revoked unless a
 * cutoff covers it.
 */
#include "server/auth/session_store.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/text/whitespace.hpp"
#include "server/auth/revocation_file.hpp"
#include "server/auth/session_token.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/text_file.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::string_view kSessionLogTarget = "dravik_server::auth::sessions";
constexpr mode_t kRevocationsFileMode = 0600;

// A token can be read until kTokenLeewaySeconds past its exp; what guards
// against it must last as long.
bool still_readable(std::int64_t expires_at, std::int64_t now) { return expires_at + kTokenLeewaySeconds >= now; }

// Every token issued at or before the cut has expired for good by then.
bool cutoff_in_force(const SessionCutoff& cutoff, std::int64_t now) {
  return still_readable(cutoff.before + kSessionLifetimeSeconds, now);
}

bool blank(std::string_view text) { return core::text::trim(text).empty(); }

std::expected<Revocations, std::string> read_revocations_file(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Could not read {}: {}", path.string(), text.error()));
  auto parsed = parse_revocations(*text);
  if (!parsed) {
    return std::unexpected(fmt::format(
        "{} is not a valid list of revoked sessions ({}); delete it to forget the revocations", path.string(),
        parsed.error()));
  }
  return std::move(*parsed);
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::expected<std::shared_ptr<SessionStore>, std::string> SessionStore::open(const std::filesystem::path& data_dir,
                                                                             std::shared_ptr<const Clock> clock,
                                                                             RecordWriter writer) {
  if (auto made = config::create_private_folder(data_dir); !made) return std::unexpected(made.error());
  auto store = std::make_shared<SessionStore>(std::move(clock));
  store->file_ = data_dir / kRevocationsFileName;
  store->writer_ = writer ? std::move(writer) : atomic_record_writer(kRevocationsFileMode);

  std::error_code ec;
  const auto status = std::filesystem::status(*store->file_, ec);
  // Tested before ec, because status may set ec for a missing file too, and a missing file just
  // means that nothing has been saved yet.
  if (status.type() == std::filesystem::file_type::not_found) return store;
  if (ec) return std::unexpected(fmt::format("Could not read {}: {}", store->file_->string(), ec.message()));

  auto revocations = read_revocations_file(*store->file_);
  if (!revocations) return std::unexpected(revocations.error());
  const std::int64_t now = store->clock_->unix_seconds();
  for (RevokedSession& session : revocations->sessions) {
    if (!still_readable(session.expires_at, now)) continue;
    store->records_.insert_or_assign(std::move(session.jti),
                                     SessionRecord{std::move(session.username), session.expires_at, true});
  }
  for (UserCutoff& entry : revocations->cutoffs) {
    if (cutoff_in_force(entry.cutoff, now)) store->cutoffs_.insert_or_assign(entry.username, std::move(entry.cutoff));
  }
  return store;
}

void SessionStore::register_session(std::string_view jti, std::string_view username, std::int64_t issued_at,
                                    std::int64_t expires_at) {
  if (jti.empty()) return;
  std::unique_lock lock(mutex_);
  // try_emplace leaves an existing record alone, so registering an id that is already revoked does
  // not revive it.
  records_.try_emplace(std::string(jti), SessionRecord{std::string(username), expires_at, false});
  // Issued in the cut's own second, but after it: keep it alive.
  const auto cutoff = cutoffs_.find(username);
  // With a cut at 1000, a token issued at 1001 needs no exemption and returns without a write, as
  // live records are not on file. One issued at 1000 goes on and is saved in kept; otherwise it
  // would be refused after a restart.
  if (cutoff == cutoffs_.end() || issued_at > cutoff->second.before) return;
  cutoff->second.kept.emplace(jti);
  unlock_and_save(std::move(lock));
}

void SessionStore::revoke_session(std::string_view jti, std::string_view username, std::int64_t expires_at) {
  if (jti.empty()) return;
  std::unique_lock lock(mutex_);
  const auto it = records_.find(jti);
  if (it == records_.end()) {
    records_.emplace(std::string(jti), SessionRecord{std::string(username), expires_at, true});
  } else if (it->second.revoked) {
    return;
  } else {
    // A known record keeps its own username and expiry; the arguments serve only for an unknown
    // id.
    it->second.revoked = true;
  }
  unlock_and_save(std::move(lock));
}

bool SessionStore::is_session_revoked(std::string_view jti) const {
  if (blank(jti)) return true;
  const std::int64_t now = clock_->unix_seconds();
  std::lock_guard lock(mutex_);
  const auto it = records_.find(jti);
  return it != records_.end() && it->second.revoked && still_readable(it->second.expires_at, now);
}

bool SessionStore::is_token_revoked(const Claims& claims) const {
  // Must run before the lock below: it takes mutex_ itself, and one thread cannot lock a
  // std::mutex twice.
  if (is_session_revoked(claims.jti)) return true;
  std::lock_guard lock(mutex_);
  const auto it = cutoffs_.find(claims.sub);
  if (it == cutoffs_.end()) return false;
  // With before at 1000, a token with iat 1000 is refused unless its jti is in kept, and one with
  // iat 1001 passes.
  return claims.iat <= it->second.before && !it->second.kept.contains(claims.jti);
}

void SessionStore::revoke_user_sessions(std::string_view username) {
  std::unique_lock lock(mutex_);
  const std::int64_t now = clock_->unix_seconds();
  for (auto& [jti, record] : records_) {
    if (record.username == username && !record.revoked && still_readable(record.expires_at, now)) {
      record.revoked = true;
    }
  }
  // Replaces an earlier cutoff along with its kept ids, so tokens spared by the last cut fall
  // under this one. The cutoff also catches tokens without a record, such as live ones from before
  // a restart.
  cutoffs_.insert_or_assign(std::string(username), SessionCutoff{now, {}});
  unlock_and_save(std::move(lock));
}

void SessionStore::purge_sessions() { purge_sessions(clock_->unix_seconds()); }

void SessionStore::purge_sessions(std::int64_t now) {
  std::unique_lock lock(mutex_);
  // Set only when something that belongs in the file goes away; dropping expired live records
  // alone causes no write.
  bool kept_state_changed = false;
  std::erase_if(records_, [&](const auto& entry) {
    if (still_readable(entry.second.expires_at, now)) return false;
    kept_state_changed |= entry.second.revoked;
    return true;
  });
  kept_state_changed |= std::erase_if(cutoffs_, [&](const auto& entry) { return !cutoff_in_force(entry.second, now); }) > 0;
  if (!kept_state_changed) return;
  unlock_and_save(std::move(lock));
}

std::optional<SessionRecord> SessionStore::find_session(std::string_view jti) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(jti);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionCutoff> SessionStore::find_cutoff(std::string_view username) const {
  std::lock_guard lock(mutex_);
  const auto it = cutoffs_.find(username);
  if (it == cutoffs_.end()) return std::nullopt;
  return it->second;
}

std::size_t SessionStore::session_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::pair<Revocations, std::uint64_t> SessionStore::take_snapshot_locked() {
  Revocations revocations;
  // Without a file the number is 0 and unused, as save returns at once. Real numbers start at 1,
  // above the initial saved_generation_ of 0, so the first save is not skipped.
  if (!file_) return {std::move(revocations), 0};
  for (const auto& [jti, record] : records_) {
    if (record.revoked) revocations.sessions.push_back({jti, record.username, record.expires_at});
  }
  for (const auto& [username, cutoff] : cutoffs_) revocations.cutoffs.push_back({username, cutoff});
  return {std::move(revocations), ++generation_};
}

// Takes the lock by value, so callers have given it up and must not touch the maps afterwards.
void SessionStore::unlock_and_save(std::unique_lock<std::mutex> lock) {
  auto [snapshot, generation] = take_snapshot_locked();
  lock.unlock();
  save(std::move(snapshot), generation);
}

// A failed write keeps the revocation in memory; only a restart would forget it.
void SessionStore::save(Revocations snapshot, std::uint64_t generation) {
  if (!file_) return;
  std::lock_guard lock(save_mutex_);
  // If copies 4 and 5 are both waiting and 5 goes first, 4 is dropped; writing it would take the
  // change made in 5 off the disk again.
  if (generation <= saved_generation_) return;  // a newer state is on disk already
  if (auto written = writer_(*file_, revocations_text(std::move(snapshot))); !written) {
    core::log::logger(kSessionLogTarget)->warn("Could not save revoked sessions to {}: {}", file_->string(), written.error());
    // saved_generation_ stays as it was, and since each copy holds the whole lasting state, the
    // next save that succeeds also brings this change to disk.
    return;
  }
  saved_generation_ = generation;
}

}  // namespace dravik::server::auth
