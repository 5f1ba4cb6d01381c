/*
 * Checks how acceptance of the Minecraft EULA is parsed, written and read back. Parsing is tried
 * on plain text; the file tests go through a registry opened on a scratch folder, because the path
 * is built from the instances folder and an id. Reading has two forms: is_eula_accepted answers no
 * when it cannot read, while read_eula_accepted hands the error back.
 */
#include "server/instance/eula.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

TEST(EulaTextTest, AcceptsOnlyAnExactTrueValue) {
  // White space around the line and the value is dropped and the value's letter case ignored, but
  // the key must be exactly eula with the equals sign right after it: "  eula=  True  " passes,
  // "eula =true" does not. A false line does not stop a later true one from counting.
  const std::pair<std::string_view, bool> cases[] = {
      {"eula=true\n", true},
      {"eula=TRUE", true},
      {"  eula=  True  \r\n", true},
      {"#comment\r\neula=false\r\neula=true\r\n", true},
      {"EULA=true", false},
      {"eula =true", false},
      {"eula=true #yes", false},
      {"eula=false", false},
      {"eula=truee", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(eula_text_accepts(text), accepted) << text;
}

TEST(EulaFileTest, WritesTheFileAndReadsItBack) {
  tests::LogCapture log;
  tests::RegistryFixture fixture;
  fixture.write_record("alpha", R"({"id": "alpha", "internalMcPort": 25700, "externalMcPort": 25570})");
  auto manager = fixture.open();
  EXPECT_FALSE(is_eula_accepted(manager->instances_dir(), "alpha"));
  // With no file yet the answer is an ordinary no, not a failed read worth a warning.
  EXPECT_EQ(log.lines().find("Could not read"), std::string::npos);

  ASSERT_TRUE(write_eula_accepted(*manager, "alpha"));
  const auto path = fixture.instances() / "alpha" / "server" / "eula.txt";
  const std::string expected =
      "#By changing the settings below to TRUE you are indicating your agreement to our EULA "
      "(https://aka.ms/MinecraftEULA).\neula=true\n";
  EXPECT_EQ(tests::read_file(path), expected);
  EXPECT_TRUE(is_eula_accepted(manager->instances_dir(), "alpha"));
  // Accepting twice must replace the text, not append to it.
  ASSERT_TRUE(write_eula_accepted(*manager, "alpha"));
  EXPECT_EQ(tests::read_file(path), expected);
  EXPECT_NE(log.lines().find("INFO dravik_server::instance: EULA accepted for instance alpha\n"), std::string::npos);

  auto missing = write_eula_accepted(*manager, "gamma");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Instance not found: gamma");
  // Joined to the folder, this id would lead back to the instance just accepted, so a no shows
  // that it is refused as an id.
  EXPECT_FALSE(is_eula_accepted(manager->instances_dir(), "../instances/alpha"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(is_eula_accepted(manager->instances_dir(), "alpha"));
  EXPECT_NE(log.lines().find("WARN dravik_server::instance: Could not read "), std::string::npos);
}

TEST(EulaFileTest, WhatStandsInTheFilesPlaceIsNamedAndNeverReadThrough) {
  tests::RegistryFixture fixture;
  fixture.write_record("alpha", R"({"id": "alpha", "internalMcPort": 25700, "externalMcPort": 25570})");
  auto manager = fixture.open();
  const auto server = fixture.instances() / "alpha" / "server";
  std::filesystem::create_directories(server);
  const auto outside = fixture.instances() / "accepting.txt";
  // Holds an accepting line, so following the link below would give true instead of an error.
  std::ofstream(outside) << "eula=true\n";
  const auto path = server / "eula.txt";
  const struct {
    const char* name;
    std::function<void()> plant;
    std::errc code;
  } cases[] = {
      {"folder", [&] { std::filesystem::create_directory(path); }, std::errc::is_a_directory},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::errc::invalid_argument},
      {"link", [&] { std::filesystem::create_symlink(outside, path); }, std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& c : cases) {
    // The cases share one path; for a link this removes the link alone, not its target.
    std::filesystem::remove_all(path);
    c.plant();
    const auto read = read_eula_accepted(manager->instances_dir(), "alpha");
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().code == c.code) << c.name << ": " << read.error().code.message();
  }
}

}  // namespace
}  // namespace dravik::server::instance
