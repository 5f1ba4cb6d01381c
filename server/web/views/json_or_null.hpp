#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace dravik::server::web::views {

// An absent field is written as null, as the browser client expects.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace dravik::server::web::views
