/*
 * Builds the two fixed replies of worker-pool handlers: a failed pool call becomes an internal
 * ApiError carrying its description, and finished work with no result becomes a 204.
 */
#include "server/web/routing/blocking_reply.hpp"

#include <boost/beast/http/status.hpp>

#include <string>

namespace dravik::server::web::routing {

ApiError pool_refusal_error(BlockingCallError error) { return ApiError::internal(std::string(describe(error))); }

Response pool_refusal(BlockingCallError error, unsigned http_version) {
  return to_response(pool_refusal_error(error), http_version);
}

Response no_content(unsigned http_version) {
  Response response{boost::beast::http::status::no_content, http_version};
  response.prepare_payload();
  return response;
}

}  // namespace dravik::server::web::routing
