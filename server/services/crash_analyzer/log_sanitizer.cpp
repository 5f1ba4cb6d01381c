// Personal data and secrets out of a log before anyone sees it or the
// matcher quotes it.
#include "core/text/pattern.hpp"
#include "server/services/crash_analyzer/crash_signatures.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

using core::text::Pattern;
using core::text::PatternMatch;

constexpr std::string_view kWindowsHome = R"re((?i)[a-z]:\\users\\[^\s\\/]+)re";
constexpr std::string_view kUnixHome = R"re(/(?:home|Users)/[a-zA-Z0-9_\-]+)re";
constexpr std::string_view kIpv4 = R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re";
constexpr std::string_view kSecret = R"re((?i)(rcon\.password|password|secret)=([^\s\r\n]+))re";
constexpr std::string_view kToken = R"re((?i)(Bearer|AUTH)\s+[a-zA-Z0-9_\-\.]{15,})re";

constexpr std::string_view kWindowsHomeRedacted = R"(C:\Users\<user>)";
constexpr std::string_view kUnixHomeRedacted = "/home/<user>";
constexpr std::string_view kIpRedacted = "<ip-redacted>";
constexpr std::string_view kSecretRedacted = "=<redacted>";
constexpr std::string_view kTokenRedacted = " <token-redacted>";
// Addresses that say nothing about the host or its users.
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kAnyAddress = "0.0.0.0";

struct Patterns {
  Pattern windows_home{kWindowsHome};
  Pattern unix_home{kUnixHome};
  Pattern ipv4{kIpv4};
  Pattern secret{kSecret};
  Pattern token{kToken};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

auto fixed(std::string_view replacement) {
  return [replacement](const PatternMatch&, std::string& out) { out.append(replacement); };
}

// The first group as written, then `rest`.
auto keep_first_group(std::string_view rest) {
  return [rest](const PatternMatch& match, std::string& out) {
    out.append(match.group(1).value_or(std::string_view{}));
    out.append(rest);
  };
}

void redact_address(const PatternMatch& match, std::string& out) {
  const std::string_view address = match.text();
  out.append(address == kLoopback || address == kAnyAddress ? address : kIpRedacted);
}

}  // namespace

std::string sanitize_log(std::string_view text) {
  using core::text::replace_all;
  const Patterns& p = patterns();
  std::string out = replace_all(text, p.windows_home, fixed(kWindowsHomeRedacted));
  out = replace_all(out, p.unix_home, fixed(kUnixHomeRedacted));
  out = replace_all(out, p.ipv4, redact_address);
  out = replace_all(out, p.secret, keep_first_group(kSecretRedacted));
  bool token_redacted = false;
  out = replace_all(out, p.token, [&](const PatternMatch& match, std::string& sink) {
    token_redacted = true;
    keep_first_group(kTokenRedacted)(match, sink);
  });
  // A token that ran into a non-ASCII digit ("Bearer <15 characters>٣.2.3.4")
  // hid an address behind a word boundary; once the token is gone the
  // address stands free, so addresses are redacted once more. Without this a
  // second redaction would still change the text.
  if (token_redacted) out = replace_all(out, p.ipv4, redact_address);
  return out;
}

}  // namespace dravik::server::services::crash_analyzer
