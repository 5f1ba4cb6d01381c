#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/concurrency/worker_pool.hpp"
#include "server/audit/audit_log.hpp"
#include "server/auth/clock.hpp"
#include "server/auth/credential_workers.hpp"
#include "server/auth/rate_limiter.hpp"
#include "server/auth/session_store.hpp"
#include "server/auth/user_store.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::routing;

// What the login, account, two-factor and profile handlers use. Each handler
// gets a copy; the members are shared handles.
struct AuthRoutesContext {
  std::shared_ptr<server::auth::UserStore> users;
  std::shared_ptr<server::auth::SessionStore> sessions;
  std::shared_ptr<server::auth::RateLimiter> login_limiter;
  std::shared_ptr<audit::AuditLog> audit;
  // bcrypt work (logins, password and profile changes) runs here, never on
  // an event-loop thread.
  std::shared_ptr<server::auth::CredentialWorkers> workers;
  // Slow work without bcrypt (users.json, the revocations file, audit.log):
  // logout and two-factor changes, which a login flood must not hold up.
  std::shared_ptr<core::concurrency::WorkerPool> file_workers;
  // TOTP time and the removal cookie's date. Tokens take their times from
  // the session store's clock, so tests give both the same clock.
  std::shared_ptr<const server::auth::Clock> clock = server::auth::system_clock();
};

// A successful answer: a JSON object (members in byte order of their names)
// and, when the session cookie changes, the Set-Cookie value.
struct AuthReply {
  nlohmann::json body;
  std::optional<std::string> set_cookie;
};

using AuthOutcome = std::expected<AuthReply, ApiError>;

inline AuthReply json_reply(nlohmann::json body, std::optional<std::string> set_cookie = std::nullopt) {
  return AuthReply{std::move(body), std::move(set_cookie)};
}

// "Too many login attempts. Retry in {}s."
ApiError too_many_login_attempts(const server::auth::RateLimited& refusal);

}  // namespace dravik::server::web::controllers::auth
