#include "server/web/controllers/packs/packs_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_upload.hpp"
#include "server/web/controllers/packs/pack_operations.hpp"
#include "server/web/controllers/packs/pack_requests.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::packs {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using services::PackKind;

Response pool_refusal(BlockingCallError error, unsigned version) {
  return to_response(ApiError::internal(std::string(describe(error))), version);
}

template <class Work>
asio::awaitable<Reply> json_on_workers(const State& state, Work work, unsigned status, unsigned version) {
  auto outcome = co_await run_blocking(*state->workers, std::move(work));
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_response(**outcome, status, version);
}

asio::awaitable<Reply> list(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(state, [&] { return list_instance_packs(*state, id, kind); }, 200, version);
}

// What an upload's query says about the pack; keys it does not name are
// ignored, serverOnly is read (and refused when not a boolean) but plays no part.
std::expected<services::PackImportMeta, Response> read_pack_upload_query(const RouteRequest& request) {
  std::optional<std::string> mod_id, expected_mod_id;
  std::optional<bool> server_only;
  services::PackImportMeta meta;
  QueryReader reader{request.query};
  reader.optional("title", meta.title)
      .optional("modId", mod_id)
      .optional("iconUrl", meta.icon_url)
      .optional("expectedFileId", meta.expected_file_id)
      .optional("origin", meta.origin)
      .optional("projectUrl", meta.project_url)
      .optional("serverOnly", server_only)
      .optional("expectedModId", expected_mod_id);
  if (auto read = read_query(reader, request.message.version()); !read) return std::unexpected(std::move(read.error()));
  meta.expected_project_id = expected_mod_id ? expected_mod_id : mod_id;
  return meta;
}

asio::awaitable<Reply> upload(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto meta = read_pack_upload_query(request);
  if (!meta) co_return std::move(meta.error());
  const std::string id = path_param(request, "id");
  // The instance is looked up first only to know where the file may wait;
  // its refusal comes after the body, so a request without a file hears that first.
  auto context = co_await run_blocking(*state->workers, [&] { return mods::packs_context_for_instance(*state, id); });
  if (!context) co_return pool_refusal(context.error(), version);
  std::optional<std::filesystem::path> incoming;
  if (*context) incoming = services::incoming_dir_beside((*context)->folder(kind));
  auto received = co_await mods::read_multipart_upload(request, std::move(incoming));
  if (!received) co_return to_response(std::move(received.error()), version);
  if (!*context) co_return to_response(std::move(context->error()), version);
  if (!received->file) co_return to_response(ApiError::internal("The upload was not kept"), version);
  co_return co_await json_on_workers(
      state,
      [&] { return record_uploaded_pack(**context, kind, std::move(*received->file), received->filename, *meta); },
      201, version);
}

asio::awaitable<Reply> install(State state, PackKind kind, RouteRequest& request) {
  auto body = co_await json_body(request, mods::read_install_request);
  if (!body) co_return std::move(body.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(
      state, [&] { return install_instance_pack(*state, id, *body, kind); }, 201, request.message.version());
}

asio::awaitable<Reply> remove(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  const std::string filename = path_param(request, "filename");
  auto outcome =
      co_await run_blocking(*state->workers, [&] { return delete_instance_pack(*state, id, filename, kind); });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  Response response{boost::beast::http::status::no_content, version};
  response.prepare_payload();
  co_return response;
}

asio::awaitable<Reply> server_packs(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(state, [&] { return server_packs_of_instance(*state, id); }, 200, version);
}

asio::awaitable<Reply> set_server_packs(State state, RouteRequest& request) {
  auto body = co_await json_body(request, read_set_server_pack_request);
  if (!body) co_return std::move(body.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(
      state, [&] { return set_instance_server_packs(*state, id, server_pack_names(*body)); }, 200,
      request.message.version());
}

}  // namespace

void register_packs_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  for (const PackKind kind : {PackKind::shaderpacks, PackKind::resourcepacks}) {
    const std::string base = "/api/instances/:id/" + std::string(pack_list_name(kind));
    routes.get(base, [shared, kind](RouteRequest& r) { return list(shared, kind, r); });
    routes.post(base + "/upload", [shared, kind](RouteRequest& r) { return upload(shared, kind, r); });
    routes.post(base + "/install", [shared, kind](RouteRequest& r) { return install(shared, kind, r); });
    routes.del(base + "/:filename", [shared, kind](RouteRequest& r) { return remove(shared, kind, r); });
  }
  const std::string server_pack = "/api/instances/:id/resourcepacks/server-pack";
  routes.get(server_pack, [shared](RouteRequest& r) { return server_packs(shared, r); });
  routes.post(server_pack, [shared](RouteRequest& r) { return set_server_packs(shared, r); });
}

}  // namespace dravik::server::web::controllers::packs
