/*
 * Provides the updater tests with a release of their own: a ZIP archive built byte by byte in
 * memory, a manifest describing it, an old executable on disk and a server that answers for both
 * documents. A test builds an archive with make_zip, publishes it and a matching release_manifest
 * through the setters, then drives an Updater made from updater_options. Until a body is set, both
 * routes answer 404. Setters and request handlers share their state under one mutex, so a test may
 * change the release between two requests.
 */
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/digest.hpp"
#include "server/updater/updater.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::updater::testing {

// A release host of the tests' own: the built-in placeholder is never asked.
inline constexpr std::string_view kUpdateHost = "releases.dravik.invalid";
inline constexpr std::string_view kDownloadHost = "downloads.dravik.invalid";
inline constexpr std::string_view kReleasePath = "/releases/dravik-server-linux-x86_64.zip";
// Both scripts are 27 bytes long and differ in one word, so tests compare their content; the size
// cannot tell them apart.
inline constexpr std::string_view kOldScript = "#!/bin/sh\necho old release\n";
inline constexpr std::string_view kNewScript = "#!/bin/sh\necho new release\n";

struct ZipFile {
  std::string name;
  std::string content;
};

// A ZIP archive of stored (uncompressed) regular files made on Unix.
inline std::string make_zip(const std::vector<ZipFile>& files) {
  const auto u16 = [](std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  };
  // ZIP numbers are written low byte first, so 0x04034b50 comes out as 50 4b 03 04, the PK mark
  // that opens a local header.
  const auto u32 = [&](std::string& out, std::uint32_t value) {
    u16(out, value & 0xFFFF);
    u16(out, value >> 16);
  };
  constexpr unsigned kVersion = 20;
  // The high byte 3 names Unix as the maker, which tells a reader to look for a file mode in the
  // external attributes.
  constexpr unsigned kMadeOnUnix = (3u << 8) | kVersion;
  constexpr unsigned kDosDate = 0x21;  // 1980-01-01
  std::string archive;
  // Grows beside the archive and is appended after the last entry, because ZIP readers find the
  // entries through a directory at the end.
  std::string directory;
  for (const ZipFile& file : files) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(file.content.data()), static_cast<uInt>(file.content.size())));
    const auto size = static_cast<std::uint32_t>(file.content.size());
    // Taken before the local header is written, since the directory must point at that header.
    // With README.md holding the 5 bytes of "notes" first, the next entry starts at 30 + 9 + 5 =
    // 44.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    u32(archive, 0x04034b50);
    for (unsigned field : {kVersion, 0u, 0u, 0u, kDosDate}) u16(archive, field);
    for (std::uint32_t field : {crc, size, size}) u32(archive, field);
    u16(archive, static_cast<unsigned>(file.name.size()));
    u16(archive, 0);
    archive += file.name;
    archive += file.content;

    u32(directory, 0x02014b50);
    for (unsigned field : {kMadeOnUnix, kVersion, 0u, 0u, 0u, kDosDate}) u16(directory, field);
    for (std::uint32_t field : {crc, size, size}) u32(directory, field);
    for (unsigned field : {static_cast<unsigned>(file.name.size()), 0u, 0u, 0u, 0u}) u16(directory, field);
    // The mode sits in the upper 16 bits: 0100000 marks a regular file, 0755 its permissions.
    u32(directory, std::uint32_t{0100755} << 16);
    u32(directory, offset);
    directory += file.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  u32(archive, 0x06054b50);
  for (unsigned field : {0u, 0u, static_cast<unsigned>(files.size()), static_cast<unsigned>(files.size())}) {
    u16(archive, field);
  }
  u32(archive, static_cast<std::uint32_t>(directory.size()));
  u32(archive, directory_offset);
  u16(archive, 0);
  return archive;
}

// The update and download hosts on one fake HTTPS server: the manifest and
// the release archive are whatever the test sets. The placeholder update host
// is served too, so a request sent there would be counted.
class FakeReleaseHost {
 public:
  FakeReleaseHost()
      : upstream_({std::string(kUpdateHost), std::string(kPlaceholderUpdateHost), std::string(kDownloadHost),
                   std::string(tests::kUntrustedHost)}) {
    upstream_.server().Get(std::string(kManifestPath), [this](const httplib::Request&, httplib::Response& res) {
      // The HTTP library runs handlers on its worker threads, so body and status are read under
      // the lock that the setters take.
      std::lock_guard lock(mutex_);
      // Counted by path, whatever host name was asked and whatever the status, so a 404 answer
      // counts too.
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    upstream_.server().Get(std::string(kReleasePath), [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = archive_status_;
      res.set_content(archive_, "application/zip");
    });
  }

  void set_manifest(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  void set_archive(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(body);
    archive_status_ = status;
  }
  int manifest_requests() {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
  }

  // A manifest offering `version` whose archive is `archive` (its digest as
  // given, else the real one) holding the executable `bin_name`.
  std::string release_manifest(std::string_view version, std::string_view archive, std::string_view bin_name,
                               std::optional<std::string> digest = std::nullopt) const {
    // Doubled braces are fmt's escape for a literal one. The values go in without JSON escaping,
    // so a quote or backslash in the version, digest or name would break the document.
    return fmt::format(
        R"({{"version":"{}","releaseDate":"2024-05-01","platforms":{{"linux-x86_64":)"
        R"({{"url":"https://{}{}","sha256":"{}","binName":"{}"}}}}}})",
        version, kDownloadHost, kReleasePath, digest.value_or(core::crypto::sha256_hex(archive)), bin_name);
  }

  // Options reaching this host; `host` names the release host asked.
  UpdaterOptions updater_options(const std::filesystem::path& temporary_folder,
                                 const std::filesystem::path& executable,
                                 std::string_view host = kUpdateHost) const {
    UpdaterOptions options;
    options.base_url = fmt::format("https://{}", host);
    options.client = upstream_.client_options();
    options.temporary_folder = temporary_folder;
    options.executable = executable;
    return options;
  }

  tests::FakeUpstream& upstream() { return upstream_; }

 private:
  tests::FakeUpstream upstream_;
  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 404;
  std::string archive_;
  int archive_status_ = 404;
  int manifest_requests_ = 0;
};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer from getenv. An unset
    // variable leaves previous_ empty, which the destructor needs to tell it from one set to an
    // empty string.
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive this object; a
  // string literal does.
  const char* name_;
  std::optional<std::string> previous_;
};

// The running "executable": a shell script with unusual permission bits.
inline std::filesystem::path install_old_executable(const tests::TempDir& folder) {
  const auto path = folder.write("bin/dravik-server", kOldScript);
  ::chmod(path.c_str(), 0751);
  return path;
}

inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // stat follows links, so a link gives its target's bits. The mask drops the file type: 0100751
  // becomes 0751.
  return info.st_mode & 07777;
}

}  // namespace dravik::server::updater::testing
