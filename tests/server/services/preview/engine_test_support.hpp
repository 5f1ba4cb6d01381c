#pragma once

// Shared by the engine set-up tests: a tree's contents for "unchanged"
// checks, and a sentinel folder outside the instance that links point at.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::tests::engine {

using tests::snapshot_tree;

// A folder outside every instance holding a few files, whose snapshot must
// not change whatever links to it.
struct Sentinel {
  TempDir dir;
  std::map<std::string, std::string> before;

  Sentinel() {
    dir.write("server.properties", "sentinel=1\n");
    dir.write("terralith-2.5.jar", "outside jar");
    dir.write("tree/unix_args.txt", "outside args");
    dir.write("eula.txt", "eula=false\n");
    before = snapshot_tree(dir.path());
  }
  const std::filesystem::path& path() const { return dir.path(); }
  bool unchanged() const { return snapshot_tree(dir.path()) == before; }
};

inline bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink;
}

inline bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace dravik::tests::engine
