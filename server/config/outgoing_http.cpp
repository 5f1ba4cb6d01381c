/*
 * Builds the client options, setting a CA bundle only when the environment names one.
 */
#include "server/config/outgoing_http.hpp"

#include "core/text/whitespace.hpp"

namespace dravik::server::config {

core::net::HttpClientOptions outgoing_http_options(const EnvLookup& env) {
  core::net::HttpClientOptions options;
  // Trimming only tests for blankness; the path keeps its spaces.
  if (auto bundle = utf8_env(env, kCaBundleVariable); bundle && !core::text::trim(*bundle).empty()) {
    options.ca_info = std::filesystem::path(*bundle);
  }
  return options;
}

}  // namespace dravik::server::config
