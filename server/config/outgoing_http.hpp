#pragma once

#include "core/net/http_options.hpp"
#include "server/config/environment.hpp"

namespace dravik::server::config {

// The operator's CA bundle for every outgoing HTTPS request (libcurl itself
// does not read it; proxies come from libcurl's own https_proxy, HTTPS_PROXY
// and NO_PROXY while HttpClientOptions::proxy stays unset).
inline constexpr std::string_view kCaBundleVariable = "CURL_CA_BUNDLE";

// Default client options with the bundle named by CURL_CA_BUNDLE, when that
// is set, UTF-8 and not blank. Read once at start-up; every client the
// panel builds starts from these.
core::net::HttpClientOptions outgoing_http_options(const EnvLookup& env);

}  // namespace dravik::server::config
