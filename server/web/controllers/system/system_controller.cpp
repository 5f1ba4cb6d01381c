#include "server/web/controllers/system/system_controller.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/audit/audit_actions.hpp"
#include "server/updater/manifest_fetch.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/blocking_reply.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;

namespace {

// A blocking updater call on the workers, its error or the pool's refusal as
// an Internal error. Callers pass named work, never a temporary inside the
// co_await expression: g++ 12 copies such a temporary into the coroutine
// frame byte by byte, which breaks its shared_ptr captures.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, ApiError>> on_workers(
    const UpdateEndpoint& endpoint, const F& work) {
  auto outcome = co_await run_blocking(*endpoint.workers, work);
  if (!outcome) co_return std::unexpected(pool_refusal_error(outcome.error()));
  if (!*outcome) co_return std::unexpected(ApiError::internal(std::move(outcome->error())));
  co_return std::move(**outcome);
}

nlohmann::ordered_json check_reply(const std::optional<updater::ServerUpdateManifest>& manifest) {
  // Members in byte order; the manifest keeps its record order.
  return nlohmann::ordered_json{
      {"currentVersion", updater::kCurrentVersion},
      {"manifest", manifest ? updater::manifest_json(*manifest) : nlohmann::ordered_json()},
      {"updateAvailable", manifest.has_value()},
  };
}

}  // namespace

asio::awaitable<Response> check_update_handler(const UpdateEndpoint& endpoint, unsigned http_version) {
  const auto& service = endpoint.updater;
  const auto check = [service] { return service->check(); };
  auto manifest = co_await on_workers(endpoint, check);
  if (!manifest) co_return to_response(std::move(manifest.error()), http_version);
  co_return json_response(check_reply(*manifest), 200, http_version);
}

asio::awaitable<Response> apply_update_handler(const UpdateEndpoint& endpoint, const std::string& username,
                                               unsigned http_version) {
  const auto& service = endpoint.updater;
  auto slot = service->try_begin_apply();
  if (!slot) co_return to_response(ApiError::conflict(std::string(updater::kApplyInProgressMessage)), http_version);

  const auto check = [service] { return service->check(); };
  auto manifest = co_await on_workers(endpoint, check);
  if (!manifest) co_return to_response(std::move(manifest.error()), http_version);
  if (!*manifest) co_return to_response(ApiError::bad_request(std::string(kNoUpdateMessage)), http_version);
  const updater::ServerUpdateManifest release = std::move(**manifest);
  audit::append_audit_entry(*endpoint.audit, username, audit::kServerUpdateApply,
                            fmt::format("Target version: {}", release.version));

  // Everything that can fail for lack of a good release fails here, while
  // the servers still run.
  const auto stage = [service, &release] { return service->stage(release); };
  auto staged = co_await on_workers(endpoint, stage);
  if (!staged) co_return to_response(std::move(staged.error()), http_version);

  if (endpoint.stop_all_instances) co_await endpoint.stop_all_instances();

  const auto install = [service, ready = std::make_shared<updater::StagedRelease>(std::move(*staged))] {
    return service->install(std::move(*ready));
  };
  auto installed = co_await on_workers(endpoint, install);
  if (!installed) co_return to_response(std::move(installed.error()), http_version);

  slot->keep();
  updater::spawn_restart(co_await asio::this_coro::executor, endpoint.restart, std::move(*installed));
  co_return json_response(nlohmann::json{{"message", kUpdateAppliedMessage}, {"ok", true}}, 200, http_version);
}

}  // namespace dravik::server::web::controllers::system
