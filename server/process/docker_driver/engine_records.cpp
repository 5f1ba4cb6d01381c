/*
 * Translates between the Docker Engine's JSON and the driver's own structs, without any I/O.
 * Answers go through parse_object and the lenient read_into overloads, so a body that is not a
 * JSON object is an error, while a missing or oddly typed member keeps its default. In the other
 * direction container_settings works out the values for a container once; create_body writes them
 * out and settings_difference compares them with an inspected container, so these functions must
 * agree on each value. The since functions turn RFC 3339 stamps into the lower time bound of a log
 * request.
 */
#include "server/process/docker_driver/engine_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/node.hpp"
#include "core/json/parser.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "core/time/rfc3339.hpp"

namespace dravik::server::process::docker {
namespace {

using core::json::Node;

constexpr std::string_view kNamePrefix = "dravik-inst-";
constexpr std::string_view kJava8Image = "dravik/runtime:java8-temurin";
constexpr std::string_view kJava17Image = "dravik/runtime:java17-temurin";
constexpr std::string_view kJava21Image = "dravik/runtime:java21-temurin";
constexpr std::string_view kZgcFlags =
    "-XX:+UseZGC -XX:+ZGenerational -XX:+UnlockExperimentalVMOptions -XX:ZUncommit=true -XX:ZUncommitDelay=60";
constexpr std::string_view kOlderGcFlags = "-XX:+UnlockExperimentalVMOptions";
constexpr std::string_view kEulaEntry = "EULA=true";
constexpr std::string_view kDataMount = ":/data:rw";
// An Engine message longer than this is cut: it ends up inside a sentence.
constexpr std::size_t kMaxMessageBytes = 1024;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The defaulted comparison orders by major and then minor as numbers, so 1.9 is below 1.24, which
// comparing the texts would reverse. The field order matters for that.
struct ApiVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const ApiVersion&) const = default;
};

// Accepts the text only when digits fill it completely: "24x", " 24", "-1" and a value beyond 32
// bits all give nothing.
std::optional<std::uint32_t> read_number(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first dot, so "1.45.2" is refused because "45.2" is not a number.
std::optional<ApiVersion> read_api_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = read_number(text.substr(0, dot));
  const auto minor = read_number(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return ApiVersion{*major, *minor};
}

// `what` names the request in the error text. Callers keep the returned document alive for as long
// as they use Node pointers taken from it.
std::expected<core::json::Document, std::string> parse_object(std::string_view body, std::string_view what) {
  auto document = core::json::parse(body);
  if (!document) return std::unexpected(fmt::format("the {} answer is not JSON: {}", what, document.error().message));
  if (document->root().type() != Node::Type::Object) {
    return std::unexpected(fmt::format("the {} answer is not a JSON object", what));
  }
  return std::move(*document);
}

// A null or non-object node gives null again, so lookups can be nested without checking each
// level.
const Node* member(const Node* node, std::string_view key) {
  if (node == nullptr || node->type() != Node::Type::Object) return nullptr;
  return node->find(key);
}

// Lenient readers: a member of another type (or null) leaves the default, as
// daemons of different versions leave members out or null.
void read_into(const Node* node, bool& out) {
  if (node != nullptr) {
    if (const auto* value = node->get<bool>()) out = *value;
  }
}

// A number may be held as signed or unsigned; an unsigned one above the signed maximum becomes
// that maximum instead of wrapping to a negative.
void read_into(const Node* node, std::int64_t& out) {
  if (node == nullptr) return;
  if (const auto* value = node->get<std::int64_t>()) {
    out = *value;
  } else if (const auto* big = node->get<std::uint64_t>()) {
    out = *big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(*big);
  }
}

void read_into(const Node* node, int& out) {
  // Starting from the current value makes an absent member write the default back unchanged. A
  // number outside the range of int also leaves it alone.
  std::int64_t wide = out;
  read_into(node, wide);
  if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(wide);
  }
}

void read_into(const Node* node, std::string& out) {
  if (node != nullptr) {
    if (const auto* value = node->get<std::string>()) out = *value;
  }
}

// Appends to what `out` already holds and skips items that are not strings.
void read_into(const Node* node, std::vector<std::string>& out) {
  if (node == nullptr || node->type() != Node::Type::Array) return;
  for (const auto& item : node->items()) {
    if (const auto* text = item.get<std::string>()) out.push_back(*text);
  }
}

std::int64_t saturated(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// Times at or before 1970 give "0". The fraction is padded to nine digits because it is a decimal
// fraction: 5 seconds plus 1 nanosecond is "5.000000001", while an unpadded "5.1" would mean 100
// milliseconds later.
std::string since_text(std::chrono::system_clock::time_point time, std::int64_t offset_nanos) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() + offset_nanos;
  if (nanos <= 0) return "0";
  return fmt::format("{}.{:09}", nanos / kNanosPerSecond, nanos % kNanosPerSecond);
}

std::string since_text(std::string_view stamp, std::int64_t offset_nanos) {
  const auto time = core::time::parse_rfc3339(stamp);
  if (!time) return "0";
  return since_text(*time, offset_nanos);
}

}  // namespace

std::string container_name(std::string_view instance_id) { return fmt::format("{}{}", kNamePrefix, instance_id); }

// A header of "1.47" gives "1.45" and one of "1.41" stays "1.41". The header is trimmed first
// because read_number refuses blanks. `ours` is dereferenced unchecked, so kApiVersion must stay
// in the "major.minor" form.
std::string negotiate_api_version(std::optional<std::string_view> header) {
  const auto ours = read_api_version(kApiVersion);
  const auto theirs = header ? read_api_version(core::text::trim(*header)) : std::nullopt;
  if (!theirs) return std::string(kOldestApiVersion);
  const auto chosen = std::min(*theirs, *ours);
  return fmt::format("{}.{}", chosen.major, chosen.minor);
}

std::expected<std::int64_t, std::string> read_cpu_count(std::string_view body) {
  auto document = parse_object(body, "info");
  if (!document) return std::unexpected(document.error());
  std::int64_t count = 0;
  read_into(document->root().find("NCPU"), count);
  // A missing or negative count becomes 0, which nano_cpus_for takes as no cap.
  return std::max<std::int64_t>(count, 0);
}

// Fails only when the body is not a JSON object. Absent members keep the defaults of
// ContainerInspection, such as -1 for the exit code, so an incomplete answer shows up later as a
// difference in settings.
std::expected<EngineInspection, std::string> read_inspection(std::string_view body) {
  auto document = parse_object(body, "inspect");
  if (!document) return std::unexpected(document.error());
  const Node* root = &document->root();
  EngineInspection inspection;
  auto& container = inspection.container;
  const Node* state = member(root, "State");
  read_into(member(state, "Running"), container.running);
  read_into(member(state, "ExitCode"), container.exit_code);
  read_into(member(state, "StartedAt"), container.started_at);
  read_into(member(state, "FinishedAt"), container.finished_at);
  const Node* config = member(root, "Config");
  read_into(member(config, "Image"), container.image);
  read_into(member(config, "Env"), container.env);
  read_into(member(config, "Tty"), inspection.tty);
  const Node* host = member(root, "HostConfig");
  read_into(member(host, "Memory"), container.memory_bytes);
  read_into(member(host, "MemorySwap"), container.memory_swap_bytes);
  read_into(member(host, "NanoCpus"), container.nano_cpus);
  read_into(member(host, "PidsLimit"), container.pids_limit);
  read_into(member(host, "Binds"), container.binds);
  // Only the first binding of the port is read. With a null or empty list host_port stays empty,
  // which settings_difference reports as "port".
  const Node* bindings = member(member(host, "PortBindings"), kContainerPort);
  if (bindings != nullptr && bindings->type() == Node::Type::Array && !bindings->items().empty()) {
    read_into(member(&bindings->items().front(), "HostPort"), container.host_port);
  }
  return inspection;
}

std::string engine_error_text(unsigned status, std::string_view body) {
  std::string message;
  if (auto document = core::json::parse(body); document && document->root().type() == Node::Type::Object) {
    read_into(document->root().find("message"), message);
  }
  // Reached for a body that is not a JSON object as well as for one whose "message" is missing,
  // empty or not a string.
  if (message.empty()) message = core::text::trim(core::text::from_utf8_lossy(body));
  message = std::string(core::text::utf8_prefix(message, kMaxMessageBytes));
  return fmt::format("Docker responded with status code {}: {}", status, message);
}

// The added nanosecond moves the bound past the stamp itself, so that a line logged at exactly
// that time is not asked for again.
std::string since_after(std::string_view stamp) { return since_text(stamp, 1); }

// With a run that finished at second 10 and a last line logged at 10.2, the result is
// "10.200000001". An unreadable `last_logged` falls back to the finish time alone, and an
// unreadable finish time to `last_logged` alone.
std::string next_run_since(const ContainerInspection& ended, std::optional<std::string_view> last_logged) {
  if (!last_logged) return since_after(ended.finished_at);
  const auto logged = core::time::parse_rfc3339(*last_logged);
  if (!logged) return since_after(ended.finished_at);
  const auto finished = core::time::parse_rfc3339(ended.finished_at);
  return since_text(finished ? std::max(*finished, *logged) : *logged, 1);
}

std::string log_since(const ContainerInspection& container) {
  // While the container runs, finished_at still belongs to the previous run. Once it has stopped,
  // finished_at is the end of the very run whose log is wanted, so the start is used, with no
  // offset to keep a line stamped at that instant.
  if (container.running) return since_after(container.finished_at);
  return since_text(container.started_at, 0);
}

std::string image_for(std::uint8_t java_major) {
  if (java_major == 8) return std::string(kJava8Image);
  if (java_major == 17) return std::string(kJava17Image);
  // Every major other than 8 and 17 gets the Java 21 image, lower ones such as 11 included.
  return std::string(kJava21Image);
}

std::string gc_flags_for(std::uint8_t java_major) {
  return std::string(java_major >= 21 ? kZgcFlags : kOlderGcFlags);
}

std::int64_t nano_cpus_for(float cpus, std::int64_t cpu_count) {
  const float nanos = cpus * 1e9F;
  std::int64_t value = 0;
  // The order of these tests matters: converting NaN or an out-of-range float to an integer is
  // undefined, and NaN would fail both range comparisons and reach the cast. The upper literal is
  // 2^63 as a float, one more than the largest int64, hence >= and not >.
  if (std::isnan(nanos)) {
    value = 0;
  } else if (nanos >= 9.2233720368547758e18F) {
    value = std::numeric_limits<std::int64_t>::max();
  } else if (nanos <= -9.2233720368547758e18F) {
    value = std::numeric_limits<std::int64_t>::min();
  } else {
    value = static_cast<std::int64_t>(nanos);
  }
  // The division keeps cpu_count * kNanosPerSecond from overflowing; a count too large for it sets
  // no cap. For example, 1.5 cpus is 1500000000, and a count of 1 lowers that to 1000000000.
  if (cpu_count > 0 && cpu_count <= std::numeric_limits<std::int64_t>::max() / kNanosPerSecond) {
    value = std::min(value, cpu_count * kNanosPerSecond);
  }
  return value;
}

ContainerSettings container_settings(const ContainerSpec& spec, std::string_view bind_source,
                                     std::int64_t cpu_count) {
  ContainerSettings settings;
  settings.image = image_for(spec.java_major);
  // This is the whole environment entry, since settings_difference looks for it by exact match;
  // any change to the format or the flags makes existing containers differ.
  settings.java_opts = fmt::format("JAVA_OPTS={} {}", spec.java_args, gc_flags_for(spec.java_major));
  // Megabytes to bytes: 2048 becomes 2147483648. A value of 2^44 or more would lose its high bits
  // in the shift and could turn into a tiny limit, so it is pinned to the maximum, which saturated
  // then brings into signed range.
  const std::uint64_t bytes = spec.memory_mb > (std::numeric_limits<std::uint64_t>::max() >> 20)
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : spec.memory_mb << 20;
  settings.memory_bytes = saturated(bytes);
  settings.nano_cpus = nano_cpus_for(spec.cpus, cpu_count);
  settings.pids_limit = saturated(spec.pids_limit);
  settings.bind = fmt::format("{}{}", bind_source, kDataMount);
  settings.host_port = std::to_string(spec.port);
  return settings;
}

std::string create_body(const ContainerSettings& settings, const std::optional<std::string>& network_name) {
  using Json = nlohmann::ordered_json;
  Json host = Json::object();
  host["Memory"] = settings.memory_bytes;
  // MemorySwap is the total of memory and swap, so an equal value leaves the container no swap.
  // settings_difference expects both to equal memory_bytes.
  host["MemorySwap"] = settings.memory_bytes;
  host["NanoCpus"] = settings.nano_cpus;
  host["PidsLimit"] = settings.pids_limit;
  host["Binds"] = Json::array({settings.bind});
  // Without a name the member is left out and the Engine picks its default network.
  if (network_name) host["NetworkMode"] = *network_name;
  Json binding = Json::object();
  binding["HostIp"] = kPublishedHostIp;
  binding["HostPort"] = settings.host_port;
  host["PortBindings"] = Json::object({{std::string(kContainerPort), Json::array({binding})}});
  // Together with dropping ALL, this leaves the container just these three capabilities.
  host["CapAdd"] = Json::array({"CHOWN", "SETUID", "SETGID"});
  host["CapDrop"] = Json::array({"ALL"});
  host["SecurityOpt"] = Json::array({"no-new-privileges:true"});

  Json body = Json::object();
  body["AttachStdin"] = true;
  body["AttachStdout"] = true;
  body["AttachStderr"] = true;
  // With a terminal the Engine sends the log unframed, and read_inspection reads this flag back to
  // tell which form to expect.
  body["Tty"] = true;
  body["OpenStdin"] = true;
  // Keeps the container's input open after an attached client disconnects, so that a later attach
  // can still write to it.
  body["StdinOnce"] = false;
  body["Env"] = Json::array({settings.java_opts, kEulaEntry});
  body["Image"] = settings.image;
  body["HostConfig"] = std::move(host);
  return core::json::to_compact(body);
}

// The checks stop at the first mismatch. Network, capabilities and the other environment entries
// are not compared, so a setting added to create_body needs a check here before a change to it is
// noticed. The returned names are literals and outlive both arguments.
std::optional<std::string_view> settings_difference(const ContainerInspection& container,
                                                    const ContainerSettings& settings) {
  if (container.image != settings.image) return "image";
  // Searched for rather than compared as a list, because the Engine merges the image's own
  // variables into Env.
  if (std::find(container.env.begin(), container.env.end(), settings.java_opts) == container.env.end()) {
    return "JAVA_OPTS";
  }
  if (container.memory_bytes != settings.memory_bytes || container.memory_swap_bytes != settings.memory_bytes) {
    return "memory";
  }
  if (container.nano_cpus != settings.nano_cpus) return "processors";
  if (container.pids_limit != settings.pids_limit) return "processes";
  // The whole list must match, so an additional mount counts as a difference too.
  if (container.binds != std::vector<std::string>{settings.bind}) return "mount";
  if (container.host_port != settings.host_port) return "port";
  return std::nullopt;
}

}  // namespace dravik::server::process::docker
