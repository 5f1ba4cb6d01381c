// The file routes against what a hostile game server can plant in its own
// folder: a file that grows while it is read, a huge sparse file offered for
// sync, a link to the world, a deep chain of folders, a huge folder and
// names the panel hides. Memory is measured as the bytes this process holds
// through operator new (every container and string), so the figures do not
// depend on the allocator or the sanitizers' bookkeeping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "tests/server/web/controllers/files/files_world.hpp"

namespace {

// Replaces the global operator new and delete with versions that keep a running total and a peak
// of the heap bytes held, then runs a table of requests against the file routes and bounds that
// peak. For each Row the planting comes first, then a Growth takes the present total as its base,
// then the request runs; status, body text and growth are checked before the row's `after` step.
// The counters are shared by all threads, so the test's own client counts too, which is why
// send_counted keeps only the start of a body.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

// Counts the block's usable size, not the size asked for: uncounted gets only a pointer and must
// subtract exactly what was added here.
void* counted(std::size_t size) {
  // malloc(0) may return null, which the next line would take for a lack of memory; operator new
  // must return a real pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total this allocation reached.
  const auto now = g_held.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                   static_cast<std::int64_t>(::malloc_usable_size(p));
  // A failed exchange reloads `peak`, so the loop ends when this total is stored or another thread
  // has stored one at least as high.
  for (auto peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before the block is freed.
  g_held.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Replacements for the global operators must stand outside any namespace; they then serve the
// whole program, library containers included.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The nothrow form reports failure as null, so the bad_alloc from counted must not leave this
// function.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
// Each form of delete below ends in uncounted, as the blocks come from malloc. The sized forms
// ignore their size: it is the one asked for, not the usable one that was counted.
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace dravik::tests::files_test {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kEditLimit = 10 * kMiB;

// The most this process held at once since `reset`, over what it held then.
class Growth {
 public:
  // Drops any earlier peak by setting it to the present total. The peak is global, so a second
  // Growth made meanwhile would reset the first one's measure.
  Growth() : base_(g_held.load()) { g_peak.store(base_); }
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_peak.load() - base_)); }

 private:
  std::int64_t base_;
};

// One answer read without keeping its body: a listing may be far larger
// than the bound under test. The first bytes stay for the checks.
struct Counted {
  int status = 0;
  std::string start;  // the body's first 64 KiB
  // Counts received body bytes, also those not kept in `start`; the HugeFolder row derives its
  // bound from it.
  std::uint64_t length = 0;
};

Counted send_counted(FilesWorld& world, std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view content_type = "application/json") {
  RawClient client(world.port(), std::chrono::seconds(120));
  client.send(world.request_text(method, target, body, content_type));
  const std::string head = client.read_head();
  Counted answer;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9. A shorter head leaves
  // status 0, which no row expects.
  if (head.size() > 12) answer.status = std::stoi(head.substr(9, 3));
  const auto at = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoull stops at the line's end. Without the header
  // the body counts as empty.
  std::uint64_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  // On the stack, so the reading itself adds nothing to the counted bytes.
  char chunk[65536];
  while (left > 0) {
    const ssize_t got = ::recv(client.fd(), chunk, std::min<std::uint64_t>(sizeof chunk, left), 0);
    // The peer closed or the read failed: the answer keeps its status, with a length short of the
    // announced one.
    if (got <= 0) break;
    // Fills `start` up to 64 KiB exactly: with 60000 bytes kept and 10000 received, 5536 are
    // appended.
    if (answer.start.size() < sizeof chunk) answer.start.append(chunk, std::min<std::size_t>(got, sizeof chunk - answer.start.size()));
    answer.length += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  return answer;
}

// `depth` nested folders named `name` below `top`, made through descriptors:
// the whole path is far longer than the system's path limit.
void plant_chain(const fs::path& top, const std::string& name, int depth) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed ASSERT returns from this function only; the test body looks for it with
  // HasFatalFailure after planting.
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    // Opened relative to its parent, so each call passes a single name. The parent is closed next,
    // which keeps at most two of these descriptors open at any depth.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// Grows `file` to `size` (sparse) the moment the panel first reads it.
class GrowOnFirstRead {
 public:
  GrowOnFirstRead(const fs::path& file, std::uint64_t size) : notify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(notify_, file.c_str(), IN_ACCESS);
    // The watch is set before the thread starts, so a read that comes early is queued and the
    // first poll still sees it.
    thread_ = std::thread([this, file, size] {
      pollfd wait{notify_, POLLIN, 0};
      // Waits in slices of 100 ms, 300 of them or 30 seconds at most, so that the destructor's
      // stop is noticed soon when no read ever comes.
      for (int slice = 0; slice < 300 && !stop_.load(); ++slice) {
        if (::poll(&wait, 1, 100) == 1) {
          // Growing by truncate leaves a hole that reads as zeros, so it is quick and takes no
          // data blocks on file systems with sparse files.
          EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
          return;
        }
      }
    });
  }
  ~GrowOnFirstRead() {
    // Stop, join, close, in this order: the thread polls `notify_` until it ends, and destroying a
    // thread not yet joined would terminate the program.
    stop_.store(true);
    thread_.join();
    ::close(notify_);
  }
  // The thread holds `this`, so the object must stay where it was made.
  GrowOnFirstRead(const GrowOnFirstRead&) = delete;
  GrowOnFirstRead& operator=(const GrowOnFirstRead&) = delete;

 private:
  int notify_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A form of one part with the boundary "B", which the request's content type must name too. The
// file name goes in unescaped.
std::string upload_body(std::string_view filename) {
  return fmt::format("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\nhidden\r\n--B--\r\n",
                     filename);
}

struct Row {
  std::string_view id;  // the test's name
  std::string_view name;
  // Runs before the measure begins, so its memory does not count towards the growth.
  std::function<void(FilesWorld&)> plant;
  // Measured as a whole, with what the lambda itself allocates.
  std::function<Counted(FilesWorld&)> request;
  int status;
  std::string_view says;  // a part of the body
  // Gets the answer so that a bound may follow the reply's size: HugeFolder allows twice the
  // length plus 16 MiB, so 196 MiB for a reply of 90 MiB.
  std::function<std::uint64_t(const Counted&)> max_growth;
  // Runs once the growth is taken, so it may send further requests without touching the figure.
  std::function<void(FilesWorld&)> after;
};

std::function<std::uint64_t(const Counted&)> at_most(std::uint64_t bytes) {
  return [bytes](const Counted&) { return bytes; };
}

// Looks at the entry without following a link, so a link whose target is gone still counts as
// there, where fs::exists would say no.
bool exists_itself(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

const std::vector<Row>& rows() {
  // Static, so the lambdas below can use it without a capture. A path of 1000 such names is about
  // 245 KiB; keeping the full path of each level at once would take about 120 MiB, over
  // DeepChain's bound of 64 MiB.
  static const std::string long_name(250, 'n');
  static const std::vector<Row> all = {
      {"GrowsOnFirstRead", "a file that grows on its first read is refused, never read whole",
       [](FilesWorld&) {},
       [](FilesWorld& world) {
         // The growth must land while the panel reads; a round where it came
         // late reads the file as it was, and the next round tries again.
         Counted answer;
         for (int round = 0; round < 5; ++round) {
           // A new name each round, as the file before may have been grown to 512 MiB too late.
           const std::string name = fmt::format("grows-{}.txt", round);
           // Exactly at the limit, so only the growth can bring the refusal. This 10 MiB string
           // counts towards the row's 64 MiB.
           world.write(name, std::string(kEditLimit, 'a'));
           GrowOnFirstRead grower(world.server_dir() / name, 512 * kMiB);
           answer = send_counted(world, "GET", "/content?path=" + name);
           // Five rounds that all read the old file leave status 200, and the row then fails on
           // its expected 400.
           if (answer.status != 200) break;
         }
         return answer;
       },
       400, "exceeds maximum editable limit of 10 MiB", at_most(64 * kMiB), [](FilesWorld&) {}},
      {"SparseSyncToggle", "a 2 GiB sparse file is refused for sync before it is read",
       [](FilesWorld& world) {
         world.write("config/big.json", "");
         // Extends the empty file with a hole, so 2 GiB are claimed without being written.
         fs::resize_file(world.server_dir() / "config/big.json", 2048 * kMiB);
       },
       [](FilesWorld& world) { return send_counted(world, "POST", "/sync-toggle", R"({"path":"config/big.json"})"); },
       400, "larger than 512 MiB", at_most(16 * kMiB),
       [](FilesWorld& world) {
         // The refusal must leave no mark: the file is still listed as not synced.
         const auto listed = send_counted(world, "GET", "?path=config");
         EXPECT_NE(listed.start.find(R"("isSyncedConfig":false)"), std::string::npos) << listed.start;
       }},
      {"DeleteLinkToWorld", "deleting a link to the world removes the link only",
       [](FilesWorld& world) {
         world.write("world/level.dat", "level");
         fs::create_directory_symlink("world", world.server_dir() / "old-logs");
         // The listing shows the link as a folder, so a delete that went by this would empty the
         // world.
         const auto listed = send_counted(world, "GET", "");
         EXPECT_NE(listed.start.find(R"("name":"old-logs","path":"old-logs","isDir":true)"), std::string::npos)
             << listed.start;
       },
       [](FilesWorld& world) { return send_counted(world, "POST", "/delete", R"({"path":"old-logs"})"); },
       200, "success", at_most(16 * kMiB),
       [](FilesWorld& world) {
         EXPECT_EQ(read_file(world.server_dir() / "world/level.dat"), "level");
         EXPECT_FALSE(exists_itself(world.server_dir() / "old-logs"));
       }},
      {"MoveLinkToWorld", "moving a link to the world moves the link only",
       [](FilesWorld& world) {
         world.write("world/level.dat", "level");
         fs::create_directory_symlink("world", world.server_dir() / "old-logs");
       },
       [](FilesWorld& world) {
         return send_counted(world, "POST", "/move", R"({"from":"old-logs","to":"renamed-logs"})");
       },
       200, "success", at_most(16 * kMiB),
       [](FilesWorld& world) {
         EXPECT_EQ(read_file(world.server_dir() / "world/level.dat"), "level");
         EXPECT_FALSE(exists_itself(world.server_dir() / "old-logs"));
         // Still a link, not a copy of the folder it leads to.
         EXPECT_TRUE(fs::is_symlink(world.server_dir() / "renamed-logs"));
       }},
      {"DeepChain", "a 1000-level chain of long names is deleted in little memory",
       [](FilesWorld& world) { plant_chain(world.server_dir() / "chain", long_name, 1000); },
       [](FilesWorld& world) { return send_counted(world, "POST", "/delete", R"({"path":"chain"})"); },
       200, "success", at_most(64 * kMiB),
       [](FilesWorld& world) { EXPECT_FALSE(exists_itself(world.server_dir() / "chain")); }},
      {"TooDeepChain", "a chain deeper than 4096 levels is refused",
       [](FilesWorld& world) { plant_chain(world.server_dir() / "abyss", "d", 4097); },
       [](FilesWorld& world) { return send_counted(world, "POST", "/delete", R"({"path":"abyss"})"); },
       400, "nest deeper than 4096 levels", at_most(16 * kMiB),
       [](FilesWorld& world) {
         // Far past the path limit: the standard library cannot remove it.
         EXPECT_EQ(std::system(fmt::format("rm -rf '{}'", (world.server_dir() / "abyss").string()).c_str()), 0);
       }},
      {"TempPrefixUpload", "an upload named with the temporary prefix is refused",
       [](FilesWorld&) {},
       [](FilesWorld& world) {
         return send_counted(world, "POST", "/upload", upload_body(".tmp.x"), "multipart/form-data; boundary=B");
       },
       400, "reserved for the panel's temporary files", at_most(16 * kMiB),
       [](FilesWorld& world) {
         EXPECT_FALSE(exists_itself(world.server_dir() / ".tmp.x"));
         // "sub" does not exist yet: the name must be refused before its parent folder is made,
         // which the last check here confirms.
         EXPECT_EQ(send_counted(world, "POST", "/create", R"({"path":"sub/.tmp.y"})").status, 400);
         world.write("plain.txt", "plain");
         EXPECT_EQ(send_counted(world, "POST", "/move", R"({"from":"plain.txt","to":".tmp.z"})").status, 400);
         EXPECT_TRUE(fs::exists(world.server_dir() / "plain.txt"));
         EXPECT_FALSE(exists_itself(world.server_dir() / "sub"));
       }},
      {"NoFormBody", "a body that is no form changes nothing on disk",
       [](FilesWorld&) {},
       [](FilesWorld& world) {
         return send_counted(world, "POST", "/upload?path=nb-folder", "plain text", "text/plain");
       },
       400, "Invalid `boundary` for `multipart/form-data` request", at_most(16 * kMiB),
       [](FilesWorld& world) {
         EXPECT_FALSE(exists_itself(world.server_dir() / "nb-folder"));
         // The boundary is right this time but the part is broken off, so the failure comes from
         // parsing the body, and still no folder may appear.
         const auto broken = send_counted(world, "POST", "/upload?path=nb-folder", "--B\r\nnot a part",
                                          "multipart/form-data; boundary=B");
         EXPECT_EQ(broken.status, 400);
         EXPECT_EQ(broken.start, "Error parsing `multipart/form-data` request");
         EXPECT_FALSE(exists_itself(world.server_dir() / "nb-folder"));
         RawClient client(world.port());
         client.send(fmt::format("POST /api/instances/no-such-instance/files/upload HTTP/1.1\r\nHost: x\r\n"
                                 "Authorization: Bearer {}\r\nContent-Length: 2\r\n\r\nhi",
                                 kToken));
         EXPECT_EQ(parse_answer(client.read_response()).status, 400) << "the form is checked first";
       }},
      {"HugeFolder", "a folder of 300,000 entries lists within twice its reply",
       [](FilesWorld& world) {
         fs::create_directories(world.server_dir() / "huge");
         const int dir = ::open((world.server_dir() / "huge").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(dir, 0);
         for (int i = 0; i < 300000; ++i) {
           // The padded number makes the order by name the order by number, so entry-000000 opens
           // the reply. Each name has 98 characters, about 28 MiB for all of them.
           const std::string name = fmt::format("entry-{:06}-{}.json", i, std::string(80, 'x'));
           const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
           ASSERT_GE(fd, 0) << i;
           ::close(fd);
         }
         ::close(dir);
       },
       [](FilesWorld& world) { return send_counted(world, "GET", "?path=huge"); },
       200, R"({"currentPath":"huge","files":[{"name":"entry-000000-)",
       [](const Counted& answer) { return 2 * answer.length + 16 * kMiB; },
       [](FilesWorld&) {}},
  };
  return all;
}

// The parameter is an index into rows(), not a Row.
class FileHostileServerTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FileHostileServerTest, RoutesStayBoundedAndActOnTheEntryNamed) {
  const Row& row = rows()[GetParam()];
  SCOPED_TRACE(row.name);
  FilesWorld world;
  row.plant(world);
  // An ASSERT that failed while planting has only left its own function, so the test must stop
  // here itself.
  if (HasFatalFailure()) return;
  const Growth growth;
  const Counted answer = row.request(world);
  // Taken before the checks, whose messages allocate memory as well.
  const std::uint64_t grew = growth.bytes();
  EXPECT_EQ(answer.status, row.status) << answer.start.substr(0, 300);
  EXPECT_NE(answer.start.find(row.says), std::string::npos) << answer.start.substr(0, 300);
  EXPECT_LE(grew, row.max_growth(answer)) << "held " << (grew >> 20) << " MiB more at the peak";
  std::printf("%s: held %.1f MiB more at the peak (bound %.1f MiB), reply %.1f MiB\n", std::string(row.name).c_str(),
              static_cast<double>(grew) / kMiB, static_cast<double>(row.max_growth(answer)) / kMiB,
              static_cast<double>(answer.length) / kMiB);
  row.after(world);
}

// Range leaves out its end, so the indexes are 0 to size - 1. GoogleTest allows only letters,
// digits and underscores in these names, hence `id` and not `name`.
INSTANTIATE_TEST_SUITE_P(Rows, FileHostileServerTest, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const auto& info) { return std::string(rows()[info.param].id); });

}  // namespace
}  // namespace dravik::tests::files_test
