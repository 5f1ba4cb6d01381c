#include "server/web/controllers/launcher/max_players.hpp"

#include <charconv>

#include "core/model/server_properties.hpp"

namespace dravik::server::web::controllers::launcher {

namespace {

constexpr std::string_view kMaxPlayersKey = "max-players";

}  // namespace

std::uint32_t parse_max_players(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return 0;
  return number;
}

std::uint32_t max_players_from_properties(const std::filesystem::path& path) {
  auto properties = core::model::read_server_properties(path);
  if (!properties) return 0;
  const auto value = properties->value(kMaxPlayersKey);
  return value ? parse_max_players(*value) : 0;
}

}  // namespace dravik::server::web::controllers::launcher
