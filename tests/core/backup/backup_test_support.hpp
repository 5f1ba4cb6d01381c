#pragma once

// Builders and checks shared by the backup format tests: LZ4 frames and tar
// streams made by the libraries themselves, files on disk, outside tools.

#include <archive.h>
#include <archive_entry.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace dravik::core::backup::testing {

namespace stdfs = std::filesystem;

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const stdfs::path& path, std::string_view content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every entry below `root`, links not followed: files by content, folders as
// "<dir>", links as "-> target".
inline std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "<other>";
  }
  return out;
}

// The snapshot without its folders.
inline std::map<std::string, std::string> files_only(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& item) { return item.second == "<dir>"; });
  return tree;
}

// Text that LZ4 compresses moderately, like game data.
inline std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>((x % 7 == 0) ? (x >> 8) : ('a' + (i / 16) % 20));
  }
  return out;
}

inline std::string lz4_frame(std::string_view content, LZ4F_preferences_t prefs) {
  std::string out(LZ4F_compressFrameBound(content.size(), &prefs), '\0');
  const std::size_t size = LZ4F_compressFrame(out.data(), out.size(), content.data(), content.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(size)) << LZ4F_getErrorName(size);
  out.resize(LZ4F_isError(size) ? 0 : size);
  return out;
}

// The frame a backup archive uses.
inline LZ4F_preferences_t backup_preferences() {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  return prefs;
}

struct TarItem {
  std::string name;
  std::string content = {};
  enum class Type { File, Folder, Symlink, Hardlink } type = Type::File;
  std::string link = {};
};

// A tar stream written by libarchive in the given format (ARCHIVE_FORMAT_TAR_*).
inline std::string tar_of(const std::vector<TarItem>& items, int format = ARCHIVE_FORMAT_TAR_GNUTAR) {
  struct archive* w = archive_write_new();
  archive_write_set_format(w, format);
  archive_write_set_bytes_per_block(w, 0);
  std::string out;
  archive_write_open(
      w, &out, nullptr,
      [](struct archive*, void* self, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (item.type) {
      case TarItem::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
        break;
      case TarItem::Type::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarItem::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.link.c_str());
        break;
      case TarItem::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.link.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(w, e), ARCHIVE_OK) << archive_error_string(w);
    if (!item.content.empty()) archive_write_data(w, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

// The content of a whole LZ4 frame, decoded by the library in one go.
inline std::string decode_frame(std::string_view frame) {
  LZ4F_dctx* dctx = nullptr;
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  std::string out;
  std::string chunk(1 << 16, '\0');
  while (!frame.empty()) {
    std::size_t produced = chunk.size(), consumed = frame.size();
    const std::size_t hint = LZ4F_decompress(dctx, chunk.data(), &produced, frame.data(), &consumed, nullptr);
    EXPECT_FALSE(LZ4F_isError(hint)) << LZ4F_getErrorName(hint);
    if (LZ4F_isError(hint)) break;
    out.append(chunk.data(), produced);
    frame.remove_prefix(consumed);
    if (hint == 0) break;
  }
  LZ4F_freeDecompressionContext(dctx);
  return out;
}

struct ReadItem {
  std::string name;
  std::string content;
  int mode = 0;
  int filetype = 0;
  bool operator==(const ReadItem&) const = default;
};

// The entries of a tar stream as libarchive reads them.
inline std::vector<ReadItem> tar_entries(const std::string& tar) {
  std::vector<ReadItem> out;
  struct archive* r = archive_read_new();
  archive_read_support_format_tar(r);
  EXPECT_EQ(archive_read_open_memory(r, tar.data(), tar.size()), ARCHIVE_OK) << archive_error_string(r);
  struct archive_entry* e = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(r, &e)) == ARCHIVE_OK) {
    ReadItem item{archive_entry_pathname(e), {}, static_cast<int>(archive_entry_perm(e)),
                  static_cast<int>(archive_entry_filetype(e))};
    char buffer[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(r, buffer, sizeof buffer)) > 0) item.content.append(buffer, static_cast<std::size_t>(n));
    out.push_back(std::move(item));
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(r);
  archive_read_free(r);
  return out;
}

}  // namespace dravik::core::backup::testing
