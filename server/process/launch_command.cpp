/*
 * Builds the argument list Java is started with. The configured text is split into tokens, the
 * loader type picks the server entry (a "-jar" pair or an "@" argument file), and the arguments
 * for the game itself close the list. Entries are looked up on disk during the call and nothing is
 * kept between calls, so a build reflects the server folder as it is at that moment. A missing or
 * refused entry comes back as an error instead of a partial list.
 */
#include "server/process/launch_command.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <system_error>

#include "core/model/mod_loader_info.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "server/process/server_entry_refusal.hpp"

namespace dravik::server::process {
namespace {

namespace fs = std::filesystem;
using core::model::LoaderType;

constexpr const char* kLibrariesFolder = "libraries";
constexpr const char* kForgeArgsFileName = "unix_args.txt";
constexpr const char* kQuiltLaunchJar = "quilt-server-launch.jar";

std::string path_text(const fs::path& path) { return core::text::from_utf8_lossy(path.native()); }

// A dangling link counts as present, because the status is that of the link itself. A failed
// lookup, such as a folder that may not be read, counts as absent rather than raising an error.
bool names_something(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The entry itself: a link is never followed, whatever it leads to.
fs::file_type entry_type(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

bool is_regular(const fs::path& path) { return entry_type(path) == fs::file_type::regular; }

// Each "unix_args.txt" under the server's libraries whose path holds the
// loader version (any with none), in listing order, whatever its kind.
std::vector<fs::path> forge_args_candidates(const fs::path& server_dir, std::string_view configured_version) {
  // The installer ran with the trimmed version, so its folder carries that.
  const std::string loader_version = core::text::trim(configured_version);
  const fs::path libraries = server_dir / kLibrariesFolder;
  std::vector<fs::path> found;
  // A libraries entry that is missing, or is itself a link to a folder, yields no candidates, so
  // the search never leaves the server folder through it.
  if (entry_type(libraries) != fs::file_type::directory) return found;
  for (auto& path : list_files_recursive(libraries)) {
    if (path.filename() != kForgeArgsFileName) continue;
    if (!loader_version.empty() && path_text(path).find(loader_version) == std::string::npos) continue;
    found.push_back(std::move(path));
  }
  return found;
}

std::vector<std::string> jar_entry(const fs::path& jar) { return {"-jar", path_text(jar)}; }

// Only the presence of the jar is checked here, not its kind.
std::expected<std::vector<std::string>, ProcessError> vanilla_entry(const LaunchSettings& settings) {
  if (names_something(settings.server_jar)) return jar_entry(settings.server_jar);
  return std::unexpected(ProcessError{
      ProcessError::Kind::Io,
      fmt::format("No server.jar found at {}. Drop the vanilla/fabric server JAR into {}", path_text(settings.server_jar),
                  path_text(settings.server_dir)),
      std::make_error_code(std::errc::no_such_file_or_directory)});
}

// The candidates are listed again only after the search for a regular file failed, to tell
// "something is there but cannot be used" from "nothing is there".
std::expected<std::vector<std::string>, ProcessError> forge_entry(const LaunchSettings& settings) {
  auto args_file = find_forge_args_file(settings.server_dir, settings.loader.version);
  if (!args_file) {
    // Java would read a planted link's target as its arguments.
    const auto candidates = forge_args_candidates(settings.server_dir, settings.loader.version);
    if (!candidates.empty()) {
      const fs::path shown = candidates.front().lexically_relative(settings.server_dir);
      // A link is reported with the code that opening it with O_NOFOLLOW would give; a folder or
      // other special entry gets invalid_argument.
      const auto error = entry_type(candidates.front()) == fs::file_type::symlink
                             ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                             : std::make_error_code(std::errc::invalid_argument);
      // Without a sentence for this error, control falls through to the general "not found"
      // message below.
      if (auto refused = refused_entry_sentence(path_text(shown), error)) return std::unexpected(ProcessError::message(*refused));
    }
    return std::unexpected(ProcessError::message(std::string(kForgeArgsFileMissing)));
  }
  const fs::path relative = args_file->lexically_relative(settings.server_dir);
  // With server_dir /srv/a, the file /srv/a/libraries/x/unix_args.txt becomes
  // "@libraries/x/unix_args.txt", which Java resolves against its working directory. An empty
  // result or one starting with ".." does not lie under server_dir, so the path is then passed as
  // it was found.
  const bool under = !relative.empty() && *relative.begin() != "..";
  std::string argument = "@";
  argument += path_text(under ? relative : *args_file);
  return std::vector<std::string>{std::move(argument)};
}

std::expected<std::vector<std::string>, ProcessError> server_entry(const LaunchSettings& settings) {
  // A loader type that does not parse is treated as vanilla instead of failing the start.
  switch (core::model::parse_loader_type(settings.loader.type).value_or(LoaderType::vanilla)) {
    case LoaderType::forge:
    case LoaderType::neoforge:
      return forge_entry(settings);
    case LoaderType::quilt:
      // The Quilt launcher wins when present; otherwise the configured server jar is tried, and
      // its absence gives the vanilla error.
      if (const fs::path launcher = settings.server_dir / kQuiltLaunchJar; names_something(launcher)) return jar_entry(launcher);
      return vanilla_entry(settings);
    case LoaderType::fabric:
    case LoaderType::vanilla:
      break;
  }
  return vanilla_entry(settings);
}

}  // namespace

// Walks the text one code point at a time and collects bytes until white space ends a token.
// Quotes are ordinary characters: -Da="x y" becomes the two tokens -Da="x and y".
std::vector<std::string> split_java_args(std::string_view java_args) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(java_args.data());
  const std::size_t length = java_args.size();
  std::vector<std::string> tokens;
  std::string current;
  std::size_t i = 0;
  while (i < length) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i forward and sets c negative for ill-formed bytes. Those are not white space,
    // so they stay in the token unchanged.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // The second of two adjacent spaces finds current empty and adds nothing. The clear()
      // afterwards matters because a moved-from string has no guaranteed content.
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(java_args.substr(start, i - start));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<fs::path> list_files_recursive(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the listing of this folder only; what was gathered so far is still
    // returned.
    if (ec) break;
    const fs::path path = folder / it->path().filename();
    std::error_code status_error;
    const auto status = fs::symlink_status(path, status_error);
    if (status_error) continue;
    // The status is the link's own, so a link to a folder lands in the other branch as a plain
    // entry and the recursion cannot run in a loop.
    if (fs::is_directory(status)) {
      auto nested = list_files_recursive(path);
      files.insert(files.end(), nested.begin(), nested.end());
    } else {
      files.push_back(path);
    }
  }
  return files;
}

// Candidates that are not regular files are passed over, so a link listed first does not hide a
// real file further on.
std::optional<fs::path> find_forge_args_file(const fs::path& server_dir, std::string_view configured_version) {
  for (auto& path : forge_args_candidates(server_dir, configured_version)) {
    if (is_regular(path)) return std::move(path);
  }
  return std::nullopt;
}

// Order matters: Java takes what follows the jar as the program's own arguments, so JVM options
// must come before the entry. With "-Xmx2G", a vanilla jar and port 25570 the result is -Xmx2G
// -jar <jar> nogui --port 25570.
std::expected<std::vector<std::string>, ProcessError> build_launch_arguments(const LaunchSettings& settings,
                                                                            std::string_view java_args) {
  std::vector<std::string> args = split_java_args(java_args);
  auto entry = server_entry(settings);
  if (!entry) return std::unexpected(entry.error());
  args.insert(args.end(), entry->begin(), entry->end());
  args.insert(args.end(), {"nogui", "--port", std::to_string(settings.internal_port)});
  return args;
}

// Arguments are joined by single spaces without quoting, so one that contains a space cannot be
// told apart from two; the line is not fit for running again.
std::string describe_command(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = path_text(program);
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace dravik::server::process
