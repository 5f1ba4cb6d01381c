#include "server/instance/host_lookup.hpp"

#include <mutex>
#include <set>
#include <tuple>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/instance_lookup.hpp"

namespace dravik::server::instance {

using core::model::InstanceConfig;

namespace {

// A shared name is reported where the game-port router logs, which is where
// the lookup's result is felt.
constexpr std::string_view kHostLookupLogTarget = "dravik_server::multiplexer::tcp";

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text an instance matched the host with, or nothing.
std::optional<std::string> claimed_name(const InstanceConfig& instance, std::string_view host, std::string_view label) {
  if (instance.subdomain) {
    auto subdomain = core::text::to_lower(*instance.subdomain);
    if (subdomain == host || subdomain == label) return subdomain;
  }
  auto id = core::text::to_lower(instance.id);
  auto slug = instance_slug(instance.name);
  for (std::string_view wanted : {host, label}) {
    if (id == wanted) return id;
    if (slug == wanted) return slug;
  }
  return std::nullopt;
}

// Each (name, first owner, second owner) is worth one line for the life of
// the process; the set grows only with the instances' own names.
void warn_shared_name(const std::string& name, const std::string& kept, const std::string& other) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::string>> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.emplace(name, kept, other).second) return;
  }
  core::log::logger(kHostLookupLogTarget)
      ->warn("Host name '{}' is claimed by instances {} and {}; using {}", name, kept, other, kept);
}

}  // namespace

std::string normalise_host(std::string_view text) {
  return core::text::to_lower(core::text::trim(text.substr(0, text.find('\0'))));
}

std::string instance_slug(std::string_view name) {
  auto lowered = core::text::to_lower(core::text::trim(name));
  std::string slug;
  slug.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    auto c = static_cast<unsigned char>(lowered[i]);
    if (is_ascii_alnum(c)) {
      slug.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      slug.push_back('-');  // one dash per character, not per byte
    }
  }
  return slug;
}

std::optional<InstanceConfig> find_instance_by_hostname(std::span<const InstanceConfig> instances,
                                                        std::string_view text) {
  const auto host = normalise_host(text);
  if (host.empty()) return std::nullopt;
  const std::string_view label = std::string_view(host).substr(0, host.find('.'));
  const InstanceConfig* found = nullptr;
  std::string found_name;
  for (const auto& instance : instances) {
    auto name = claimed_name(instance, host, label);
    if (!name) continue;
    if (!found) {
      found = &instance;
      found_name = *name;
      continue;
    }
    warn_shared_name(found_name, found->id, instance.id);
  }
  if (!found) return std::nullopt;
  return *found;
}

std::optional<InstanceConfig> find_instance_by_hostname(const instance::InstanceLookup& registry,
                                                        std::string_view host) {
  const auto instances = registry.list_instances();
  return find_instance_by_hostname(instances, host);
}

}  // namespace dravik::server::instance
