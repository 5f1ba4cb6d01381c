#include "server/web/controllers/mods/mod_library_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/services/mod_bom_operations.hpp"
#include "server/services/mod_enable_operations.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_name_requests.hpp"
#include "server/web/controllers/mods/mod_upload.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using JsonOutcome = std::expected<nlohmann::json, ApiError>;

constexpr std::string_view kModFileNotFound = "Mod not found";

// Which instance a route works on: its `:id` segment, or the one the
// request's Host header points to.
enum class Form { by_id, by_host };

// What names the instance, taken from the request before any blocking work.
struct Target {
  Form form;
  std::string id;
  std::optional<std::string> host;
};

Target target_of(Form form, const RouteRequest& request) {
  Target target{.form = form, .id = {}, .host = std::nullopt};
  if (form == Form::by_id) {
    target.id = path_param(request, "id");
  } else {
    target.host = request_host_text(request);
  }
  return target;
}

// Blocking (registry, configuration).
std::expected<services::ModsContext, ApiError> context_of(const AppState& state, const Target& target) {
  if (target.form == Form::by_id) return mods_context_for_instance(state, target.id);
  return mods_context_from_host(state, target.host ? std::optional<std::string_view>(*target.host) : std::nullopt);
}

Response pool_refusal(BlockingCallError error, unsigned version) {
  return to_response(ApiError::internal(std::string(describe(error))), version);
}

Response no_content(unsigned version) {
  Response response{boost::beast::http::status::no_content, version};
  response.prepare_payload();
  return response;
}

// Runs `work` (the context lookup and the operation) on the workers and
// answers its JSON with `status`.
template <class Work>
asio::awaitable<Reply> json_on_workers(const State& state, Work work, unsigned status, unsigned version) {
  auto outcome = co_await run_blocking(*state->workers, std::move(work));
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_response(**outcome, status, version);
}

asio::awaitable<Reply> list(State state, Form form, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const Target target = target_of(form, request);
  co_return co_await json_on_workers(
      state,
      [&]() -> JsonOutcome {
        auto context = context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto rows = services::list_instance_mods(*context);
        if (!rows) return std::unexpected(mod_service_error_reply(rows.error()));
        auto mods = nlohmann::json::array();
        for (const auto& row : *rows) mods.push_back(views::render_mod_entry(row));
        return nlohmann::json{{"mods", std::move(mods)}};
      },
      200, version);
}

// The query of the upload route; keys it does not name are ignored.
struct UploadModQuery {
  std::optional<std::string> origin, expected_mod_id, expected_file_id, icon_url, title, mod_id, project_url;
  std::optional<bool> server_only;
};

std::expected<UploadModQuery, Response> read_upload_query(const RouteRequest& request) {
  UploadModQuery query;
  QueryReader reader{request.query};
  reader.optional("origin", query.origin)
      .optional("expectedModId", query.expected_mod_id)
      .optional("expectedFileId", query.expected_file_id)
      .optional("iconUrl", query.icon_url)
      .optional("title", query.title)
      .optional("modId", query.mod_id)
      .optional("projectUrl", query.project_url)
      .optional("serverOnly", query.server_only);
  if (auto read = read_query(reader, request.message.version()); !read) return std::unexpected(std::move(read.error()));
  return query;
}

services::ModDetails details_of(const UploadModQuery& query) {
  return services::ModDetails{.icon_url = query.icon_url,
                              .title = query.title,
                              .project_id = query.expected_mod_id ? query.expected_mod_id : query.mod_id,
                              .file_id = query.expected_file_id,
                              .project_url = query.project_url};
}

// `server_side`: the upload-server route, which reads no query.
asio::awaitable<Reply> upload(State state, Form form, bool server_side, RouteRequest& request) {
  const unsigned version = request.message.version();
  UploadModQuery query;
  if (!server_side) {
    auto read = read_upload_query(request);
    if (!read) co_return std::move(read.error());
    query = std::move(*read);
  }
  const Target target = target_of(form, request);
  // The owner is looked up first only to know where its file may wait; its
  // refusal comes after the body, so a request without a file hears that first.
  auto context = co_await run_blocking(*state->workers, [&] { return context_of(*state, target); });
  if (!context) co_return pool_refusal(context.error(), version);
  std::optional<std::filesystem::path> incoming;
  if (*context) incoming = services::incoming_dir_beside((*context)->mods_dir);
  auto received = co_await read_multipart_upload(request, std::move(incoming));
  if (!received) co_return to_response(std::move(received.error()), version);
  if (!*context) co_return to_response(std::move(context->error()), version);

  const bool server_only =
      server_side || query.server_only.value_or(false) || query.origin == services::kServerCustomOrigin;
  co_return co_await json_on_workers(
      state,
      [&]() -> JsonOutcome {
        const services::ModsContext& mods = **context;
        auto added = server_only ? services::add_server_only_mod(mods, std::move(*received->file), received->filename)
                                 : services::add_mod_to_bom(mods, std::move(*received->file), received->filename,
                                                            query.origin, details_of(query));
        if (!added) return std::unexpected(mod_service_error_reply(added.error()));
        return views::render_mod_entry(*added);
      },
      201, version);
}

asio::awaitable<Reply> remove(State state, Form form, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const Target target = target_of(form, request);
  const std::string filename = path_param(request, "filename");
  auto outcome = co_await run_blocking(*state->workers, [&]() -> std::expected<void, ApiError> {
    auto context = context_of(*state, target);
    if (!context) return std::unexpected(std::move(context.error()));
    auto removed = services::delete_mod(*context, filename);
    if (!removed) return std::unexpected(bom_operation_error_reply(removed.error()));
    if (!*removed) return std::unexpected(ApiError::not_found(std::string(kModFileNotFound)));
    return {};
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return no_content(version);
}

asio::awaitable<Reply> bulk_delete(State state, RouteRequest& request) {
  auto body = co_await json_body(request, read_mod_filenames_request);
  if (!body) co_return std::move(body.error());
  const Target target = target_of(Form::by_id, request);
  co_return co_await json_on_workers(
      state,
      [&]() -> JsonOutcome {
        auto context = context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto removed = services::delete_mods(*context, body->filenames);
        if (!removed) return std::unexpected(bom_operation_error_reply(removed.error()));
        return nlohmann::json{{"deleted", removed->deleted}, {"failed", removed->failed}};
      },
      200, request.message.version());
}

asio::awaitable<Reply> set_enabled(State state, bool enabled, RouteRequest& request) {
  auto body = co_await json_body(request, read_mod_filenames_request);
  if (!body) co_return std::move(body.error());
  const Target target = target_of(Form::by_id, request);
  co_return co_await json_on_workers(
      state,
      [&]() -> JsonOutcome {
        auto context = context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto changed = services::set_mods_enabled(*context, body->filenames, enabled);
        if (!changed) return std::unexpected(bom_operation_error_reply(changed.error()));
        return nlohmann::json{{"changed", *changed}};
      },
      200, request.message.version());
}

asio::awaitable<Reply> set_side(State state, Form form, RouteRequest& request) {
  auto body = co_await json_body(request, read_set_side_body);
  if (!body) co_return std::move(body.error());
  const Target target = target_of(form, request);
  const std::string filename = path_param(request, "filename");
  co_return co_await json_on_workers(
      state,
      [&]() -> JsonOutcome {
        auto context = context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto entry = services::set_mod_side(*context, filename, body->side);
        if (!entry) {
          // A name with neither row nor file is the request's fault here: 400.
          if (entry.error().kind == services::BomOperationError::Kind::not_found) {
            return std::unexpected(ApiError::bad_request(std::move(entry.error().message)));
          }
          return std::unexpected(bom_operation_error_reply(entry.error()));
        }
        return views::render_mod_entry(*entry);
      },
      200, request.message.version());
}

}  // namespace

void register_mod_library_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  for (const Form form : {Form::by_id, Form::by_host}) {
    const std::string base = form == Form::by_id ? "/api/instances/:id/mods" : "/api/mods";
    routes.get(base, [shared, form](RouteRequest& r) { return list(shared, form, r); });
    routes.post(base + "/upload", [shared, form](RouteRequest& r) { return upload(shared, form, false, r); });
    routes.post(base + "/upload-server", [shared, form](RouteRequest& r) { return upload(shared, form, true, r); });
    routes.del(base + "/:filename", [shared, form](RouteRequest& r) { return remove(shared, form, r); });
    routes.patch(base + "/:filename/side", [shared, form](RouteRequest& r) { return set_side(shared, form, r); });
  }
  const std::string by_id = "/api/instances/:id/mods";
  routes.post(by_id + "/bulk-delete", [shared](RouteRequest& r) { return bulk_delete(shared, r); });
  routes.post(by_id + "/enable", [shared](RouteRequest& r) { return set_enabled(shared, true, r); });
  routes.post(by_id + "/disable", [shared](RouteRequest& r) { return set_enabled(shared, false, r); });
}

}  // namespace dravik::server::web::controllers::mods
