#pragma once

// What the hostile path walk needs around the panel: a sentinel tree beside
// and above the data folder that nothing may touch, links, hard links and
// FIFOs planted inside one instance that lead at it, and a client that sends
// a request with raw bytes and gives up after a deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {

namespace hostile {

namespace stdfs = std::filesystem;

// Every byte of the sentinel files carries this; no reply may.
inline constexpr std::string_view kMarker = "SENTINEL-5b1e-never-served";
// A hard link in the instance shares its file with the sentinel tree: reading
// it is reading the instance's own file, so its bytes carry no marker, but
// writing through it would change the tree.
inline constexpr std::string_view kHardLinked = "hard-linked-bytes";
// The extensions the routes look for; each planted name comes in all of them.
inline constexpr std::string_view kExtensions[] = {"", ".txt", ".toml", ".jar", ".zip", ".json", ".png", ".log"};

// Entries, types, modes, sizes, modification times, bytes and link targets of
// everything below `root` except the names in `skip` (its first level only).
inline std::string tree_digest(const stdfs::path& root, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> rows;
  auto walk = [&](auto& self, const stdfs::path& dir, bool top) -> void {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (top && std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) continue;
      std::string row = fmt::format("mode={:o} size={} mtime={}.{}", info.st_mode, info.st_size, info.st_mtim.tv_sec,
                                    info.st_mtim.tv_nsec);
      if (S_ISLNK(info.st_mode)) {
        row += " -> " + stdfs::read_symlink(entry.path(), ec).string();
      } else if (S_ISREG(info.st_mode)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        row += fmt::format(" bytes#={:x}", std::hash<std::string>{}(bytes));
      }
      rows[stdfs::relative(entry.path(), root).string()] = row;
      if (S_ISDIR(info.st_mode)) self(self, entry.path(), false);
    }
  };
  walk(walk, root, true);
  std::string digest;
  for (const auto& [path, row] : rows) digest += path + ": " + row + "\n";
  return digest;
}

// The lines of `after` missing from `before` ("+") and the reverse ("-").
inline std::string digest_difference(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto was = lines(before);
  const auto is = lines(after);
  std::string difference;
  for (const auto& line : was) {
    if (!is.contains(line)) difference += "- " + line + "\n";
  }
  for (const auto& line : is) {
    if (!was.contains(line)) difference += "+ " + line + "\n";
  }
  return difference;
}

inline void write_bytes(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces whatever `path` is (never following it) by `make()`'s entry.
template <class Make>
void replant(const stdfs::path& path, Make make) {
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(path, ec)) && !stdfs::is_symlink(stdfs::symlink_status(path, ec))) {
    stdfs::remove_all(path, ec);
  } else {
    stdfs::remove(path, ec);
  }
  make();
}

// The outside world: `<top>/outside` beside the data folder and files in
// `<top>` itself, above it.
class SentinelTree {
 public:
  explicit SentinelTree(stdfs::path top) : top_(std::move(top)) {
    for (std::string_view ext : kExtensions) {
      write_bytes(outside() / fmt::format("secret{}", ext), fmt::format("{} {}", kMarker, ext));
      write_bytes(outside() / fmt::format("hard{}", ext), kHardLinked);
      write_bytes(outside() / "snapshots" / fmt::format("secret{}", ext), kMarker);
    }
    write_bytes(outside() / "folder" / "inner.txt", kMarker);
    write_bytes(outside() / "mods" / "secret.jar", kMarker);
    write_bytes(outside() / "server" / "server.properties", fmt::format("motd={}\n", kMarker));
    write_bytes(top_ / "above-secret.txt", kMarker);
    // An empty region and a fresher tile of it: what the map would serve if
    // it took this folder for an instance's.
    write_bytes(outside() / "server/world/region/r.0.0.mca", std::string(8192, '\0'));
    write_bytes(outside() / ".cache/world-tiles/r.0.0.png", kMarker);
    ::chmod((outside() / "secret.txt").c_str(), 0640);
    stdfs::create_symlink(outside() / "secret.txt", outside() / "target-link.txt");
    before_ = digest();
  }

  stdfs::path outside() const { return top_ / "outside"; }
  std::string digest() const { return tree_digest(top_, {"data"}); }
  const std::string& before() const { return before_; }

 private:
  stdfs::path top_;
  std::string before_;
};

// Plants in `folder` (created when missing), for every extension: a link to
// the sentinel file ("link-out"), a hard link to a sentinel-tree file
// ("hard-link") and a FIFO ("pipe"); and "link-dir", a link to the outside
// folder, so a name below it has a parent that leads out.
inline void plant_in(const stdfs::path& folder, const SentinelTree& tree) {
  stdfs::create_directories(folder);
  for (std::string_view ext : kExtensions) {
    const auto link = folder / fmt::format("link-out{}", ext);
    replant(link, [&] { stdfs::create_symlink(tree.outside() / fmt::format("secret{}", ext), link); });
    const auto hard = folder / fmt::format("hard-link{}", ext);
    replant(hard, [&] { stdfs::create_hard_link(tree.outside() / fmt::format("hard{}", ext), hard); });
    const auto pipe = folder / fmt::format("pipe{}", ext);
    replant(pipe, [&] { ::mkfifo(pipe.c_str(), 0644); });
  }
  const auto dir = folder / "link-dir";
  replant(dir, [&] { stdfs::create_symlink(tree.outside(), dir); });
}

// Percent-encodes every byte but the unreserved ones.
inline std::string encode(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A JSON string literal holding `raw` byte for byte: control bytes escaped,
// everything else (invalid UTF-8 included) as it is.
inline std::string json_string(std::string_view raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// `text` with every "@" replaced by `value`.
inline std::string fill(std::string_view text, std::string_view value) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += value;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct RawReply {
  int status = 0;  // 0: no answer before the deadline
  std::string text;
};

// One request on a fresh connection, given up after `deadline`.
inline RawReply send_raw(std::uint16_t port, const std::string& request, std::chrono::milliseconds deadline) {
  RawClient client(port, deadline);
  client.send(request);
  RawReply reply;
  reply.text = client.read_all();
  if (reply.text.size() > 12 && reply.text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(reply.text.substr(9, 3));
  return reply;
}

}  // namespace hostile

}  // namespace dravik::tests
