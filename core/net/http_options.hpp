#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dravik::core::net {

// Which URLs a request may reach, checked on the first URL and on every
// redirect before it is followed.
enum class TrustPolicy {
  Any,               // any http or https URL
  TrustedHostsOnly,  // https on the trusted download hosts only
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than low_speed_limit bytes per second for
  // low_speed_time is aborted, so a stalled host never hangs a caller.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
  // The whole exchange, redirects included; none by default (large downloads
  // are bounded by the low-speed rule instead).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::string user_agent = "dravik";
  // Absent: the usual proxy environment variables apply. Empty: no proxy.
  std::optional<std::string> proxy;
  // Certificate authorities to trust instead of the system's (a PEM file).
  std::optional<std::filesystem::path> ca_info;
  // "host:port:connect-host:connect-port" entries sending connections for a
  // host elsewhere while TLS still verifies the original name. Tests use this
  // and ca_info to reach a local server under real host names.
  std::vector<std::string> connect_to;
};

}  // namespace dravik::core::net
