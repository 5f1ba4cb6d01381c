// Docker Engine answers: the /_ping version, /info's processor count, an
// inspect answer and an error answer. Never a crash; the version is never
// above ours, a since is "0" or seconds with nine fraction digits, and an
// error text keeps its prefix and stays short.

#include <string>

#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/process/docker_driver/engine_records.hpp"

namespace docker = dravik::server::process::docker;
using dravik::fuzz::check;

namespace {

bool is_since(std::string_view text) {
  if (text == "0") return true;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot - 1 != 9) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at != dot && (text[at] < '0' || text[at] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = dravik::fuzz::as_text(data, size);
  const auto header = dravik::fuzz::take_line(rest);

  const auto version = docker::negotiate_api_version(header);
  const auto dot = version.find('.');
  check(dot != std::string::npos, "a version has a dot");
  const auto major = std::stoul(version.substr(0, dot));
  const auto minor = std::stoul(version.substr(dot + 1));
  check(major < 1 || (major == 1 && minor <= 45), "never above the version we speak");
  check(is_since(docker::since_after(header)), "a since reads as seconds");

  if (auto count = docker::read_cpu_count(rest)) check(*count >= 0, "a processor count is not negative");
  if (auto inspection = docker::read_inspection(rest)) {
    check(is_since(docker::log_since(inspection->container)), "a log since reads as seconds");
    check(is_since(docker::next_run_since(inspection->container, header)), "a next run's since reads as seconds");
    dravik::server::process::ContainerSpec spec;
    spec.java_major = static_cast<std::uint8_t>(size);
    const auto settings = docker::container_settings(spec, "/srv/a", inspection->container.nano_cpus);
    (void)docker::settings_difference(inspection->container, settings);
  }
  const auto text = docker::engine_error_text(404, rest);
  check(text.starts_with("Docker responded with status code 404: "), "an error text keeps its prefix");
  check(text.size() <= 1100, "an error text stays short");
  check(dravik::core::text::is_valid_utf8(text), "an error text is UTF-8");
  return 0;
}
