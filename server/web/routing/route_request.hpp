#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/http/body_reader.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

// Values that layers attach to a request for the handler, one per type (the
// guard's authenticated caller, for one).
class RequestExtensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& item : items_) {
      if (item.type() == typeid(T)) {
        item = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(value));
  }

  template <class T>
  const T* find() const {
    for (const auto& item : items_) {
      if (const T* value = std::any_cast<T>(&item)) return value;
    }
    return nullptr;
  }

 private:
  std::vector<std::any> items_;
};

// A path parameter, percent-decoded, valid UTF-8.
struct PathParam {
  std::string name;
  std::string value;
};

// What a route's handler receives. The body has not been read yet: the
// extractors (route_extractors.hpp) read it, within the route's limit.
struct RouteRequest {
  // The head; its body member is filled only by buffer_body().
  Request& message;
  const ConnectionInfo& connection;
  std::string_view path;   // as sent, still percent-encoded
  std::string_view query;  // as sent, without "?"
  std::vector<PathParam> params;
  RequestExtensions extensions;
  // The body, failing with TooLarge beyond the route's limit.
  LimitedBody& body;

  // The decoded parameter of that name; nothing when the pattern has none.
  const std::string* param(std::string_view name) const {
    for (const auto& param : params) {
      if (param.name == name) return &param.value;
    }
    return nullptr;
  }
};

using RouteHandler = std::function<boost::asio::awaitable<Reply>(RouteRequest&)>;

// A layer in front of a group's routes, run after matching and before any
// body byte is read. It lets the request on (nothing), after attaching what
// it learned to `extensions`, or answers in its place.
using RouteGuard = std::function<boost::asio::awaitable<std::optional<Response>>(RouteRequest&)>;

// Request bodies read by the extractors stop here unless the route says
// otherwise.
inline constexpr std::uint64_t kDefaultBodyLimit = 512ULL * 1024 * 1024;
// For JSON routes open to anyone (login, join intent, wake-up).
inline constexpr std::uint64_t kPublicJsonBodyLimit = 64 * 1024;
// A route whose body may be of any size; its extractors stream to disk.
inline constexpr std::optional<std::uint64_t> kNoBodyLimit = std::nullopt;

struct RouteOptions {
  std::optional<std::uint64_t> body_limit = kDefaultBodyLimit;
};

}  // namespace dravik::server::web::routing
