#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/update_probe/update_probe.hpp"
#include "tests/server/updater/release_fixture.hpp"

namespace dravik::server::updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeReleaseHost;
using testing::make_zip;
namespace probe = tests::update_probe;

// Generous: the probe loads a CA file and makes two TLS exchanges under the
// sanitizers on a shared machine. These only bound a hung test.
constexpr auto kReplyDeadline = 20s;
constexpr auto kExitDeadline = 10s;

// The released executable: records the descriptors it inherited and how it
// was started, then exits 0.
std::string recording_script(const std::filesystem::path& folder) {
  return fmt::format(
      "#!/bin/sh\n"
      "ls -l /proc/$$/fd > '{0}/descriptors'\n"
      "printf '%s\\n' \"$0\" \"$@\" > '{0}/started.part' && mv '{0}/started.part' '{0}/started'\n",
      folder.string());
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::istringstream text(tests::read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

struct Reply {
  int status = 0;
  std::string body;
};

// Waits for the probe's "<prefix><status> <body>" line.
Reply wait_reply(tests::ChildProcess& child, std::string_view prefix) {
  auto line = child.wait_for_stdout(prefix, kReplyDeadline);
  EXPECT_TRUE(line.has_value()) << line.error();
  if (!line || !line->starts_with(prefix)) return {};
  const std::string rest = line->substr(prefix.size());
  const auto space = rest.find(' ');
  if (space == std::string::npos) return {};
  return {std::atoi(rest.substr(0, space).c_str()), rest.substr(space + 1)};
}

// The panel's update endpoints in a process of their own, started from a
// copy of its executable in a temporary folder: the apply swaps that copy
// and the process execs what was installed.
class UpdateProcessTest : public ::testing::Test {
 protected:
  UpdateProcessTest() : executable_(install_ / "dravik-server"), staging_(work_ / "staging") {
    std::filesystem::copy_file(DRAVIK_UPDATE_PROBE_EXE, executable_);
    ::chmod(executable_.c_str(), 0750);
    std::filesystem::create_directory(staging_);
    script_ = recording_script(records_.path());
  }

  // Offers the script as release 0.4.22, under its real digest unless one is given.
  void publish(std::optional<std::string> digest = std::nullopt) {
    const std::string archive = make_zip({{"dravik-server", script_}});
    host_.set_archive(archive);
    host_.set_manifest(host_.release_manifest("0.4.22", archive, "dravik-server", std::move(digest)));
  }

  std::vector<std::string> probe_arguments() {
    const core::net::HttpClientOptions client = host_.upstream().client_options();
    std::vector<std::string> args{std::string(probe::kBaseUrlOption), fmt::format("https://{}", testing::kUpdateHost),
                                  std::string(probe::kCaFileOption), client.ca_info->string()};
    for (const std::string& entry : client.connect_to) {
      args.push_back(std::string(probe::kConnectToOption));
      args.push_back(entry);
    }
    return args;
  }

  tests::ChildProcess start_probe() {
    tests::ChildProcess::Options options;
    options.folder = work_.path();
    options.program = executable_;
    options.args = probe_arguments();
    options.env = {"TMPDIR=" + staging_.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) options.env.push_back(fmt::format("{}={}", name, value));
    }
    auto child = tests::ChildProcess::start(options);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  FakeReleaseHost host_;
  tests::TempDir install_;
  tests::TempDir work_;
  tests::TempDir records_;
  std::filesystem::path executable_;
  std::filesystem::path staging_;
  std::string script_;
};

TEST_F(UpdateProcessTest, ChecksAppliesAndRestartsIntoTheNewExecutable) {
  publish();
  tests::ChildProcess child = start_probe();

  const Reply check = wait_reply(child, probe::kCheckLine);
  ASSERT_EQ(check.status, 200) << check.body;
  const auto checked = nlohmann::json::parse(check.body, nullptr, false);
  ASSERT_TRUE(checked.is_object()) << check.body;
  EXPECT_EQ(checked["currentVersion"], "0.4.21");
  EXPECT_EQ(checked["updateAvailable"], true);
  EXPECT_EQ(checked["manifest"]["version"], "0.4.22");

  // The servers stop before the reply, the orderly shutdown runs after it.
  EXPECT_TRUE(child.wait_for_stdout(probe::kStopInstancesLine, kReplyDeadline).has_value());
  const Reply apply = wait_reply(child, probe::kApplyLine);
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(apply.body, R"({"message":"Server updated. Restarting...","ok":true})");
  EXPECT_TRUE(child.wait_for_stdout(probe::kShutdownLine, kReplyDeadline).has_value());

  // The exit is the script's: the probe itself never ends with 0.
  const auto exit = child.wait_exit(kExitDeadline);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->signal, std::nullopt);
  EXPECT_EQ(exit->exit_code, 0);

  // Same path, the script's content, the replaced file's permission bits.
  EXPECT_EQ(tests::read_file(executable_), script_);
  EXPECT_EQ(testing::permission_bits(executable_), 0750u);
  EXPECT_EQ(entry_names(install_.path()), std::vector<std::string>{"dravik-server"});
  EXPECT_TRUE(entry_names(staging_).empty());

  // Replaced in place, with the arguments the probe was started with.
  const auto started = records_ / "started";
  ASSERT_TRUE(std::filesystem::exists(started)) << "the new executable did not run";
  std::vector<std::string> expected{std::filesystem::canonical(executable_).string()};
  const auto args = probe_arguments();
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(lines_of(started), expected);

  // Only the standard streams carried over; the listener and connections did not.
  const std::string descriptors = tests::read_file(records_ / "descriptors");
  EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
  EXPECT_NE(descriptors.find(" 2 -> "), std::string::npos) << descriptors;

  EXPECT_NE(tests::read_file(work_ / "audit.log").find("[USER:admin] [SERVER_UPDATE_APPLY] Target version: 0.4.22"),
            std::string::npos);
}

TEST_F(UpdateProcessTest, AMismatchedDigestLeavesTheExecutableInPlace) {
  const ino_t before = inode_of(executable_);
  publish(std::string(64, '0'));
  tests::ChildProcess child = start_probe();

  EXPECT_EQ(wait_reply(child, probe::kCheckLine).status, 200);
  const Reply apply = wait_reply(child, probe::kApplyLine);
  EXPECT_EQ(apply.status, 500);
  EXPECT_TRUE(apply.body.starts_with(fmt::format("Checksum mismatch! Expected {}, got ", std::string(64, '0'))))
      << apply.body;

  const auto exit = child.wait_exit(kExitDeadline);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->exit_code, probe::kNotReplacedStatus);
  for (const std::string& line : child.stdout_lines()) {
    EXPECT_NE(line, probe::kStopInstancesLine);
    EXPECT_NE(line, probe::kShutdownLine);
  }

  EXPECT_EQ(inode_of(executable_), before);
  EXPECT_EQ(testing::permission_bits(executable_), 0750u);
  EXPECT_EQ(entry_names(install_.path()), std::vector<std::string>{"dravik-server"});
  EXPECT_TRUE(entry_names(staging_).empty());
  EXPECT_FALSE(std::filesystem::exists(records_ / "started"));
}

}  // namespace
}  // namespace dravik::server::updater
