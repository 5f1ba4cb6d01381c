// server.properties over HTTP, through the router start-up builds: edits
// that race each other or a start, and values the game could not read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/model/java_properties.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kConcurrentPuts = 30;
constexpr int kRacingWriters = 2;
constexpr int kRacedStarts = 2;
constexpr int kPaddingLines = 20000;

class ServerPropertiesAppTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  std::string properties_path(const std::string& id) { return "/api/instances/" + id + "/server-properties"; }
};

TEST_F(ServerPropertiesAppTest, ConcurrentPutsKeepEveryKey) {
  const std::string id = create_instance("Props");
  std::vector<int> statuses(kConcurrentPuts);
  std::vector<std::thread> writers;
  for (int i = 0; i < kConcurrentPuts; ++i) {
    writers.emplace_back([&, i] {
      statuses[i] = call("PUT", properties_path(id), json{{"properties", {{fmt::format("key-{}", i), "v"}}}}).status;
    });
  }
  for (auto& writer : writers) writer.join();
  for (int status : statuses) EXPECT_EQ(status, 200);

  const auto read = call("GET", properties_path(id));
  ASSERT_EQ(read.status, 200) << read.text;
  for (int i = 0; i < kConcurrentPuts; ++i) {
    EXPECT_EQ(read.body.at("properties").value(fmt::format("key-{}", i), ""), "v") << i;
  }
}

// Edits that read the file before the start's rewrite must not write its
// forced port and address away afterwards. Several starts, each raced by
// writers that edit without pause.
TEST_F(ServerPropertiesAppTest, EditsRacingAStartLeaveTheForcedLines) {
  const std::string id = create_instance("Race");
  place_server(id);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  const int port = state_.instances->get_instance(id)->internal_mc_port;
  // A long file keeps each read-modify-write busy long enough to meet the start's.
  std::string padding;
  for (int i = 0; i < kPaddingLines; ++i) padding += fmt::format("pad-{}=some value to read and write again\n", i);
  dir_.write("data/instances/" + id + "/server/server.properties", padding);

  for (int cycle = 0; cycle < kRacedStarts; ++cycle) {
    std::atomic<bool> starting{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < kRacingWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; starting.load(); ++n) {
          const auto put =
              call("PUT", properties_path(id), json{{"properties", {{fmt::format("filler-{}", w), std::to_string(n)}}}});
          // A writer may be told to try again when the start and the other
          // writer hold the file past the wait limit; losing the forced lines
          // is the fault looked for here.
          EXPECT_TRUE(put.status == 200 || put.status == 409) << put.status << " " << put.text;
        }
      });
    }
    const auto started = call("POST", "/api/instances/" + id + "/start");
    starting.store(false);
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(started.status, 200) << started.text;

    const auto loaded = core::model::load_java_properties(read_file(server_dir(id) / "server.properties"));
    ASSERT_TRUE(loaded);
    const auto read = [&](const char* key) { return loaded->contains(key) ? loaded->find(key)->second : "(none)"; };
    EXPECT_EQ(read("server-port"), std::to_string(port)) << "start " << cycle;
    EXPECT_EQ(read("server-ip"), "127.0.0.1") << "start " << cycle;
    ASSERT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200);
  }
}

TEST_F(ServerPropertiesAppTest, MalformedUnicodeEscapesAreRefusedNamingTheKey) {
  const std::string id = create_instance("Escapes");
  const std::string expected =
      "Property \"motd\" holds a malformed \\uXXXX escape; the game could not read the file.";
  const std::pair<std::string, std::string> requests[] = {
      {"PUT", properties_path(id)},
      {"PATCH", "/api/instances/" + id},
      {"PUT", "/api/config"},
  };
  for (const auto& [method, path] : requests) {
    const json body = path == properties_path(id) ? json{{"properties", {{"motd", "caf\\u00e"}}}}
                                                  : json{{"serverProperties", {{"motd", "caf\\u00e"}}}};
    const auto refused = call(method, path, body);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_NE(refused.text.find(expected), std::string::npos) << path << ": " << refused.text;
  }
  EXPECT_FALSE(std::filesystem::exists(server_dir(id) / "server.properties"));

  // Well-formed escapes and escaped backslashes pass.
  EXPECT_EQ(call("PUT", properties_path(id), json{{"properties", {{"motd", "caf\\u00e9 \\\\u00"}}}}).status, 200);
}

TEST_F(ServerPropertiesAppTest, ANumberTheGameWouldIgnoreIsRefusedNamingTheKey) {
  const std::string id = create_instance("Numbers");
  const std::pair<std::string, std::string> refused_values[] = {
      {"max-players", "lots"}, {"view-distance", "-4"}, {"spawn-protection", "1.5"}, {"max-players", "1234567890"}};
  for (const auto& [key, value] : refused_values) {
    const auto refused = call("POST", properties_path(id), json{{"properties", {{key, value}}}});
    EXPECT_EQ(refused.status, 400) << key << "=" << value;
    EXPECT_EQ(refused.text, key + " must be a whole number, not \"" + value + "\".");
  }
  EXPECT_FALSE(std::filesystem::exists(server_dir(id) / "server.properties"));
  // Whole numbers, the empty default, and other keys' words pass.
  const json accepted{{"properties", {{"max-players", "20"}, {"view-distance", ""}, {"level-name", "lots"}}}};
  EXPECT_EQ(call("POST", properties_path(id), accepted).status, 200);
}

}  // namespace
}  // namespace dravik::tests
