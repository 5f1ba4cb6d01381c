/*
 * Sends hand-written HTTP requests to the test server and splits the raw replies into status,
 * headers and body. Every helper ends in send(), which passes the answer through parse_reply();
 * the admin helpers only add the bearer token, and for uploads the multipart body. The application
 * must have been started first, because the helpers read the server's port and the admin ones the
 * token.
 */
#pragma once

// The application on loopback, signed in, with helpers for the launcher's
// unauthenticated requests (any Host, raw replies with headers) and the
// admin's multipart uploads.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {

struct RawReply {
  // Stays 0 when the reply was too short or had no blank line after its headers.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The name must be given in lower case. A missing header and an empty one look the same to the
  // caller.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  // Exceptions are off, so a body that is no JSON gives a discarded value instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class LauncherAppFixture : public InstanceAppFixture {
 protected:
  static RawReply parse_reply(const std::string& raw) {
    RawReply reply;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    // The last field's line break is where the blank line was found, so stepping past it moves
    // beyond end and stops the loop.
    while (line < end) {
      const auto next = raw.find("\r\n", line);
      const std::string field = raw.substr(line, next - line);
      const auto colon = field.find(':');
      std::string name = field.substr(0, colon);
      // tolower is undefined for negative values, hence the unsigned char.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      reply.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
  }

  // A request without a token. `host` nothing sends no Host header.
  RawReply send(std::string_view method, std::string_view path, std::optional<std::string> host,
                std::string_view extra_headers = {}, std::string_view body = {}) {
    // Extra headers are pasted in as they are, so each must end with its own line break or it
    // would run into Content-Length.
    const std::string request =
        fmt::format("{} {} HTTP/1.1\r\n{}Connection: close\r\n{}Content-Length: {}\r\n\r\n{}", method, path,
                    host ? fmt::format("Host: {}\r\n", *host) : std::string(), extra_headers, body.size(), body);
    return parse_reply(exchange(server_->port(), request));
  }

  RawReply launcher_get(std::string_view path, std::optional<std::string> host = "x") {
    return send("GET", path, std::move(host));
  }

  // Signed-in multipart request with the given fields (name, content) as
  // file parts.
  RawReply admin_multipart(std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, content] : fields) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"upload.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n",
                          kBoundary, name);
      body += content;
      body += "\r\n";
    }
    // The two trailing dashes mark the end of the form; without them the last part stays open.
    body += fmt::format("--{}--\r\n", kBoundary);
    return send(method, path, "x",
                fmt::format("Authorization: Bearer {}\r\nContent-Type: multipart/form-data; boundary={}\r\n", token_,
                            kBoundary),
                body);
  }

  RawReply admin_send(std::string_view method, std::string_view path) {
    return send(method, path, "x", fmt::format("Authorization: Bearer {}\r\n", token_));
  }

  // Must not occur inside an uploaded file, as the content is not escaped.
  static constexpr std::string_view kBoundary = "dravikBoundary7f3a";
};

}  // namespace dravik::tests
