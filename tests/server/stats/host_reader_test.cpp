/*
 * Checks how host figures are made from /proc text, the mount table and a disk size probe, first
 * parser by parser and then through HostReader. The reader tests point it at a copied folder of
 * fixture files and a table of disk sizes, then call refresh for a data folder and compare the
 * reading. Processor load is the difference between two refreshes of one reader, so the order of
 * loading files and refreshing decides the result. The last test reads the real host, where
 * figures vary and bounds are checked instead of exact values.
 */
#include "server/stats/host_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "server/stats/mount_table.hpp"
#include "server/stats/proc_files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::stats {
namespace {

const std::filesystem::path kProcFixtures = std::filesystem::path(DRAVIK_FIXTURES_DIR) / "proc";
constexpr pid_t kFixturePid = 4242;

// A /proc copied from the fixtures, so a test can move it forward in time.
class ProcFolder {
 public:
  ProcFolder() { load("first"); }
  void load(std::string_view reading) {
    // A second reading lands on files of the same names, so without overwrite_existing the copy
    // would throw. Files the new reading lacks stay as they were.
    std::filesystem::copy(kProcFixtures / reading, dir_.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  tests::TempDir dir_;
};

// Answers statvfs from a table and remembers what it was asked.
struct DiskTable {
  std::map<std::string, DiskSpace> sizes;
  std::vector<std::string> asked;

  DiskSpaceProbe probe() {
    // The probe holds a pointer to this table, so the table must stay in place and outlive the
    // reader that is given the probe.
    return [this](const std::filesystem::path& mount_point) -> std::optional<DiskSpace> {
      // Noted before the lookup, so a mount point without a size still shows up as asked.
      asked.push_back(mount_point.string());
      auto found = sizes.find(mount_point.string());
      if (found == sizes.end()) return std::nullopt;
      return found->second;
    };
  }
};

TEST(ProcFiles, ParsesTheKernelsFigures) {
  // Figures in kB are multiplied by 1024: 16 kB gives 16384 bytes. Spaces and tabs both separate
  // the label from its number.
  const auto memory = parse_meminfo("MemTotal:  16 kB\nMemFree: 1 kB\nMemAvailable:\t4 kB\n");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->total_bytes, 16384u);
  EXPECT_EQ(memory->available_bytes, 4096u);
  // Without MemAvailable there is no result; MemFree does not stand in for it.
  EXPECT_FALSE(parse_meminfo("MemTotal: 16 kB\nMemFree: 1 kB\n").has_value());

  // The total is the first eight figures, 1 + 2 + ... + 8 = 36, and idle is the fourth and fifth,
  // 4 + 5 = 9 (idle and iowait). Processors are counted by their cpuN lines, so even the
  // unparsable cpu1 line counts.
  const auto times = parse_proc_stat("cpu  1 2 3 4 5 6 7 8 100 100\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 x\n");
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->total, 36u);  // guest time is already inside user time
  EXPECT_EQ(times->idle, 9u);
  EXPECT_EQ(times->processors, 2u);
  EXPECT_FALSE(parse_proc_stat("cpu  1 2 3\n").has_value());

  // The process name may itself hold parentheses and spaces, so the fields are counted from the
  // last closing one. After the state S, the eleventh and twelfth numbers are user and system
  // ticks: 11 + 12 = 23.
  EXPECT_EQ(parse_process_ticks("7 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"), 23u);
  EXPECT_FALSE(parse_process_ticks("7 (short) S 1 2").has_value());
}

TEST(MountTable, DecodesEscapesAndSkipsShortLines) {
  // Space, tab, backslash and newline are decoded from their octal escapes, while \101 stays as
  // written. The last line counts although no newline ends it.
  const auto mounts = parse_mounts("a /x\\040y\\011z\\134w\\012 ext4 rw 0 0\nbroken line\n\nb /q\\101 xfs rw 0 0");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0], (MountEntry{"a", "/x y\tz\\w\n", "ext4"}));
  EXPECT_EQ(mounts[1].mount_point, "/q\\101");
}

TEST(MountTable, ChoosesTheDeepestReportableMountHoldingTheFolder) {
  const auto mounts = parse_mounts(tests::read_file(kProcFixtures / "first" / "mounts"));
  struct Case {
    std::string_view data_dir;
    std::string_view mount_point;
  };
  const Case cases[] = {
      {"/srv/panel/data", "/srv"},          // listed after "/", but holds the folder
      {"/srv/panel/cache/x", "/srv"},       // tmpfs is never a disk
      {"/srv/panel/backups", "/srv"},       // nor a network share
      {"/srvdata/panel", "/srvdata"},       // whole components, not text prefixes
      {"/srv/game worlds/a", "/srv/game worlds"},
      {"/run/media/usb/panel", "/run/media/usb"},
      {"/run/user/1000/doc/panel", "/"},    // /run is hidden, /run/media is not
      {"/home/me/panel", "/"},
      {"relative/panel", "/"},              // nothing covers it: the first disk
  };
  for (const Case& c : cases) {
    const auto chosen = choose_data_disk(mounts, c.data_dir);
    ASSERT_TRUE(chosen.has_value()) << c.data_dir;
    EXPECT_EQ(mounts[*chosen].mount_point, c.mount_point) << c.data_dir;
  }

  const auto only_virtual = parse_mounts("proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
  EXPECT_FALSE(choose_data_disk(only_virtual, "/tmp/panel").has_value());
  // Neither disk holds the folder and there is no root mount, so the answer is the first entry,
  // index 0.
  const auto no_root = parse_mounts("/dev/a /data ext4 rw 0 0\n/dev/b /other ext4 rw 0 0\n");
  EXPECT_EQ(choose_data_disk(no_root, "/srv/panel"), 0u);
}

TEST(HostReader, MeasuresProcessorLoadBetweenRefreshes) {
  ProcFolder proc;
  DiskTable disks;
  disks.sizes["/srv"] = DiskSpace{1000, 400};
  // The table and the folder are declared before the reader, so they are destroyed after it.
  HostReader reader({proc.path(), kFixturePid, disks.probe()});

  const HostReading first = reader.refresh("/srv/panel");
  // Since boot: 13700 of 95200 ticks busy; the process had 400 ticks of a
  // quarter of them.
  EXPECT_NEAR(first.system_cpu_percent, 14.3907, 1e-3);
  EXPECT_NEAR(first.process_cpu_percent, 1.6807, 1e-3);
  EXPECT_EQ(first.memory.total_bytes, 16777216000u);
  EXPECT_EQ(first.memory.available_bytes, 6291456000u);
  EXPECT_EQ(first.disk.total_bytes, 1000u);
  EXPECT_EQ(first.disk.available_bytes, 400u);
  EXPECT_EQ(disks.asked, std::vector<std::string>{"/srv"});

  proc.load("later");
  const HostReading later = reader.refresh("/srv/panel");
  // Between the two readings 4000 ticks passed on four processors, 1000 each. The process used
  // 1500 of them, which is 150 percent of one processor.
  EXPECT_DOUBLE_EQ(later.system_cpu_percent, 75.0);    // 3000 of 4000 ticks busy
  EXPECT_DOUBLE_EQ(later.process_cpu_percent, 150.0);  // 1.5 of 4 processors

  // The files have not changed, so both differences are zero and the loads are not numbers.
  // Comparing with == would fail on NaN, hence isnan.
  const HostReading idle = reader.refresh("/srv/panel");  // no tick passed
  EXPECT_TRUE(std::isnan(idle.system_cpu_percent));
  EXPECT_TRUE(std::isnan(idle.process_cpu_percent));
}

TEST(HostReader, UnreadableFiguresCountAsZero) {
  tests::TempDir empty;
  DiskTable disks;
  HostReader nothing({empty.path(), kFixturePid, disks.probe()});
  const HostReading reading = nothing.refresh("/srv/panel");
  EXPECT_EQ(reading.system_cpu_percent, 0.0);
  EXPECT_EQ(reading.process_cpu_percent, 0.0);
  EXPECT_EQ(reading.memory.total_bytes, 0u);
  EXPECT_EQ(reading.disk.total_bytes, 0u);
  EXPECT_TRUE(disks.asked.empty());

  // The chosen disk's statistics cannot be read: 0 and 0, no other disk.
  ProcFolder proc;
  // The fixtures are readable here, but no process has this number and the size table is empty.
  // The single entry in asked comes from this reader, as the one before found no mounts to ask
  // about.
  HostReader unknown_pid({proc.path(), 99999, disks.probe()});
  const HostReading failed = unknown_pid.refresh("/srv/panel");
  EXPECT_EQ(failed.process_cpu_percent, 0.0);
  EXPECT_EQ(failed.disk.total_bytes, 0u);
  EXPECT_EQ(failed.disk.available_bytes, 0u);
  EXPECT_EQ(disks.asked, std::vector<std::string>{"/srv"});
}

TEST(HostReader, ReadsTheRealHost) {
  HostReader reader;
  const HostReading reading = reader.refresh(std::filesystem::current_path());
  EXPECT_GT(reading.memory.total_bytes, 0u);
  EXPECT_GE(reading.memory.total_bytes, reading.memory.available_bytes);
  EXPECT_GE(reading.disk.total_bytes, reading.disk.available_bytes);

  const auto space = statvfs_disk_space(std::filesystem::current_path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_GE(space->total_bytes, space->available_bytes);
  EXPECT_FALSE(statvfs_disk_space("/no/such/mount/point").has_value());
}

}  // namespace
}  // namespace dravik::server::stats
