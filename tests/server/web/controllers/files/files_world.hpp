/*
 * Lets a test talk raw HTTP to the file routes and then look at the disk they changed.
 * request_text() builds a request, which goes out over a RawClient, whole through send() or in
 * pieces cut by the test itself, and parse_answer() splits the reply into an Answer. Requests are
 * served on other threads than the test's, so a test that acts in the middle of one has to wait
 * until the disk shows the state it needs. Constructing a FilesWorld starts the listener and
 * destroying it stops everything, so each one has its own registry, folders and port.
 */
#pragma once

// The file routes behind the real router on a loopback listener, over one
// instance of a registry in a temporary data directory, signed in as
// "alice"; beside the data directory an "outside" folder that no request
// may read, change or remove.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/instance/instance_creation.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/controllers/files/files_routes.hpp"
#include "server/web/http/http_listener.hpp"
#include "server/web/routing/route_adapters.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests::files_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = server::web;

inline constexpr std::string_view kUser = "alice";
// Both ends use this: request_text() sends it as the bearer token and the guard built in
// FilesWorld compares against it.
inline constexpr std::string_view kToken = "files-test-token";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw, so
  // check the status before reading members.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The name is matched case-sensitively at the start of a line; an absent header and an empty one
  // both give "".
  std::string header(std::string_view name) const {
    const auto at = head.find(fmt::format("\r\n{}: ", name));
    if (at == std::string::npos) return {};
    // The 4 is the leading CRLF plus ": ". For "Content-Type" (12 characters) the value starts 16
    // after the match.
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  // "HTTP/1.1 " takes 9 characters, so the code is characters 9 to 11. A reply too short to hold
  // it leaves status 0.
  if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
  const auto end = raw.find("\r\n\r\n");
  // The last header keeps its CRLF, which header() needs to find where that value ends. Without a
  // blank line the whole text is head and the body stays empty.
  answer.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

class FilesWorld {
 public:
  FilesWorld() {
    workers_ = std::make_shared<core::concurrency::WorkerPool>(2, 64);
    auto options = registry_.options();
    // A change that finds server.properties locked gives up quickly here.
    options.properties_locks = std::make_shared<server::process::PropertiesLocks>(std::chrono::milliseconds(50));
    instances_ = *server::instance::new_instance_manager(options);
    auto created = server::instance::create_instance(*instances_, {"Alpha", "1.20.1", "vanilla", "", std::nullopt, false});
    // Setup failures throw because gtest's fatal assertions cannot be used in a constructor.
    if (!created) throw std::runtime_error(created.error().message);
    id_ = created->id;
    fs::create_directories(outside());
    fs::create_directories(server_dir());
    outside_dir_.write("secret.txt", "secret\n");

    state_.config = registry_.options().config;
    state_.instances = instances_;
    state_.workers = workers_;
    state_.bom_stores = std::make_shared<server::services::BomStoreRegistry>(nullptr, workers_);
    state_.audit = std::make_shared<server::audit::AuditLog>(registry_.dir() / "audit.log");
    auto guard = web::routing::guard_from<web::guard::CurrentUser>(
        [](const web::http::Request& request) -> std::expected<web::guard::CurrentUser, web::http::Response> {
          // The whole header value must match, scheme included; anything else gets a 401 before a
          // route is reached.
          if (request["Authorization"] != "Bearer " + std::string(kToken)) {
            return std::unexpected(web::routing::plain_text_response(401, "Authentication required.", request.version()));
          }
          return web::guard::CurrentUser{.username = std::string(kUser), .jti = "session", .exp = 0};
        });
    web::routing::AdminRouterBuilder builder(std::move(guard));
    web::controllers::files::register_files_routes(builder, state_);
    auto router = builder.build(web::routing::RootSettings{});
    if (!router) throw std::runtime_error(router.error());
    // Port 0 lets the system choose a free port, which port() reports, so worlds running side by
    // side do not collide.
    auto acceptor = web::http::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<web::http::HttpServer>(io_.get_executor(), std::move(*acceptor), (*router)->service());
    server_->start();
    // Started last, after the checks that throw: a constructor that throws runs no destructor, and
    // destroying a joinable std::thread ends the process.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The pools end first: their jobs post their results to io_, and must not
  // outlive it.
  ~FilesWorld() {
    server_->stop();
    workers_->shutdown();
    registry_.shut_down_workers();
    // Dropping the guard lets run() return once it has no work, and stop() makes it return even
    // with handlers pending. The joins must finish before the members go, since both threads use
    // io_.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  // The threads capture this, so the object must stay where it was built.
  FilesWorld(const FilesWorld&) = delete;
  FilesWorld& operator=(const FilesWorld&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::string& id() const { return id_; }
  fs::path server_dir() const { return registry_.instances() / id_ / "server"; }
  fs::path outside() const { return outside_dir_.path(); }
  server::AppState& state() { return state_; }
  const server::AppState& state() const { return state_; }
  void write(std::string_view rel, std::string_view text) const {
    fs::create_directories((server_dir() / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are visible to
    // the server on return. An existing file is overwritten.
    std::ofstream(server_dir() / rel, std::ios::binary) << text;
  }

  // The whole request text for `target` below /api/instances/:id/files.
  std::string request_text(std::string_view method, std::string_view target, std::string_view body = {},
                           std::string_view content_type = "application/json") const {
    // The target goes in as it stands, so query values must already be encoded. Content-Length
    // counts the full body: a test that cuts bytes off the end leaves the server waiting for them.
    return fmt::format("{} /api/instances/{}/files{} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       method, id_, target, kToken,
                       body.empty() ? std::string() : fmt::format("Content-Type: {}\r\n", content_type), body.size(), body);
  }

  Answer send(std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view content_type = "application/json") {
    RawClient client(port());
    client.send(request_text(method, target, body, content_type));
    return parse_answer(client.read_response());
  }
  Answer post_json(std::string_view route, const nlohmann::json& body) { return send("POST", route, body.dump()); }

  // Every file and folder below `folder` with its bytes, for "nothing changed".
  static std::vector<std::pair<std::string, std::string>> tree(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // Each entry by its own path: a link is not resolved (nor a loop followed).
      const auto rel = entry.path().lexically_relative(folder).string();
      // The link check comes first because is_regular_file() follows links and would read the
      // target's bytes.
      files.emplace_back(rel, entry.is_symlink()       ? "<link>"
                              : entry.is_regular_file() ? read_file(entry.path())
                                                        : std::string("<dir>"));
    }
    // Directory iteration has no fixed order; sorting makes two trees comparable with ==.
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  RegistryFixture registry_;
  TempDir outside_dir_;
  std::shared_ptr<core::concurrency::WorkerPool> workers_;
  std::shared_ptr<server::instance::InstanceManager> instances_;
  std::string id_;
  server::AppState state_;
  asio::io_context io_;
  // Keeps run() from returning while no request is pending. It is built from io_, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

// The multipart type of the bodies multipart() makes.
inline constexpr std::string_view kMultipartType = "multipart/form-data; boundary=XyZ";

// A multipart body of (filename or none, bytes) parts.
inline std::string multipart(const std::vector<std::pair<std::optional<std::string>, std::string>>& parts) {
  // The boundary must match kMultipartType. Names and bytes go in unescaped, so a name may hold no
  // quote and the bytes no boundary line. A part without a filename is a plain form field.
  std::string body;
  for (const auto& [name, bytes] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"";
    if (name) body += fmt::format("; filename=\"{}\"", *name);
    body += "\r\n\r\n" + bytes + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// "%XX" for every byte but unreserved ones, for query values.
inline std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // std::isalnum is undefined for negative values, which a plain char may hold for bytes above
    // 0x7F.
    const auto c = static_cast<unsigned char>(ch);
    // "/" is kept so paths stay readable; "%" is not, so "a b%" becomes "a%20b%25".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace dravik::tests::files_test
