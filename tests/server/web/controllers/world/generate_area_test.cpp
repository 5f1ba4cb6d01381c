// Generate-area against the fake game server: its console sees the
// forceloads, the flush and the release of exactly the call's own chunks,
// each step when the moved clock says so.
#include "server/web/controllers/world/generate_area.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tests/server/web/controllers/world/live_map_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ms = std::chrono::milliseconds;

// Begins with an instance whose fake server is installed but not running, so tests that need it
// live call boot first. Delays run on calls_, while what the fake server records arrives in real
// time and has to be polled.
class GenerateAreaTest : public LiveMapFixture {
 protected:
  void SetUp() override {
    start_live_map();
    // A fatal assertion inside a helper leaves only that helper, so SetUp must stop by itself
    // before it uses an application that did not start.
    if (HasFatalFailure()) return;
    id_ = placed_instance("Explored");
  }

  Reply generate(const json& body) { return post_map(id_, "generate-area", body); }

  void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "png";
  }

  std::string id_;
};

// Blocks -384 to 383 are 768 per axis, cut into three strips of 256, which gives nine commands of
// 16 by 16 chunks. x is the outer step and z the inner one, and both ends of a range are included.
const std::vector<std::string> kWorkedExample{
    "forceload add -384 -384 -129 -129", "forceload add -384 -128 -129 127", "forceload add -384 128 -129 383",
    "forceload add -128 -384 127 -129",  "forceload add -128 -128 127 127",  "forceload add -128 128 127 383",
    "forceload add 128 -384 383 -129",   "forceload add 128 -128 383 127",   "forceload add 128 128 383 383"};

// Works on a copy, so the shared list keeps its adds. The 5 is the length of the word with both
// its spaces; a line without it would make replace throw.
std::vector<std::string> as_removes(std::vector<std::string> adds) {
  for (auto& line : adds) line.replace(line.find(" add "), 5, " remove ");
  return adds;
}

// Stops the clock 1 ms short of the flush and of the release to show that neither runs early. The
// release is put on the clock once the flush is due, 3 s after it, so one step is pending at a
// time.
TEST_F(GenerateAreaTest, ARectangleIsForcedFlushedAndReleasedOnTime) {
  boot(id_);
  const auto tiles = instance_dir(id_) / ".cache/world-tiles";
  // At 512 blocks a region, the area touches regions -1 and 0 on each axis: r.-1.-1 and the nested
  // r.0.0 must go, and r.5.5 lies outside.
  touch(tiles / "r.-1.-1.png");
  touch(tiles / "r.5.5.png");
  touch(tiles / "s-abc/r.0.0.png");
  const auto outside = dir_ / "outside";
  touch(outside / "r.0.0.png");
  std::filesystem::create_directory_symlink(outside, tiles / "linked");
  // Counted after the boot, so that earlier console lines are skipped: the adds begin here, the
  // flush is 9 lines on and the removes 10.
  const std::size_t start = console_size(id_);

  const auto reply = generate(json{{"minX", -384}, {"min_z", -384}, {"maxX", 383}, {"maxZ", 383}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.text,
            R"j({"batches":9,"message":"Chunk generation scheduled for bounds (-384, -384) to (383, 383)","ok":true,)j"
            R"j("regions":[{"rx":-1,"rz":-1},{"rx":-1,"rz":0},{"rx":0,"rz":-1},{"rx":0,"rz":0}]})j");
  EXPECT_FALSE(std::filesystem::exists(tiles / "r.-1.-1.png"));
  EXPECT_FALSE(std::filesystem::exists(tiles / "s-abc/r.0.0.png"));
  EXPECT_TRUE(std::filesystem::exists(tiles / "r.5.5.png"));
  EXPECT_TRUE(std::filesystem::exists(outside / "r.0.0.png")) << "a link in the cache is not followed";

  EXPECT_EQ(wait_console(id_, start, 9), kWorkedExample);
  EXPECT_EQ(wait_forced(id_, [](const auto& forced) { return forced.size() == 48 * 48; }).size(), 48U * 48U);

  EXPECT_EQ(calls_->pending(), std::vector<Ms>{2500ms});
  calls_->advance(2499ms);
  EXPECT_EQ(calls_->pending(), std::vector<Ms>{1ms});
  calls_->advance(1ms);
  EXPECT_EQ(wait_console(id_, start + 9, 1), std::vector<std::string>{"save-all flush"});
  EXPECT_EQ(calls_->pending(), std::vector<Ms>{3000ms});
  calls_->advance(2999ms);
  EXPECT_EQ(calls_->pending(), std::vector<Ms>{1ms});
  EXPECT_EQ(recorded_forced_chunks(server_dir(id_)).size(), 48U * 48U);
  calls_->advance(1ms);
  EXPECT_TRUE(wait_forced(id_, [](const auto& forced) { return forced.empty(); }).empty());
  EXPECT_EQ(wait_console(id_, start + 10, 9), as_removes(kWorkedExample));
  EXPECT_TRUE(calls_->pending().empty());
}

// A painted list replaces the bounds, so minX has no effect. Each entry becomes one command at
// chunk times 16: cx -1 gives block -16. The repeated chunk counts among the 4 batches, though
// only 3 chunks end up forced. Regions are listed once, in order of first use, and chunk -1 rounds
// down to region -1.
TEST_F(GenerateAreaTest, PaintedChunksAreSentOneByOne) {
  boot(id_);
  const std::size_t start = console_size(id_);
  const auto reply = generate(json{{"minX", 1000},
                                   {"chunks", json::array({json{{"cx", 0}, {"cz", 0}}, json{{"cx", 1}, {"cz", 0}},
                                                           json{{"cx", 0}, {"cz", 0}}, json{{"cx", -1}, {"cz", 0}}})}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.text, R"j({"batches":4,"message":"Chunk generation scheduled for 4 painted chunks","ok":true,)j"
                        R"j("regions":[{"rx":0,"rz":0},{"rx":-1,"rz":0}]})j");
  EXPECT_EQ(wait_console(id_, start, 4),
            (std::vector<std::string>{"forceload add 0 0", "forceload add 16 0", "forceload add 0 0",
                                      "forceload add -16 0"}));
  EXPECT_EQ(wait_forced(id_, [](const auto& forced) { return forced.size() == 3; }),
            (std::vector<std::string>{"-1 0", "0 0", "1 0"}));
  calls_->advance(2500ms);
  EXPECT_EQ(wait_console(id_, start + 4, 1), std::vector<std::string>{"save-all flush"});
  calls_->advance(3000ms);
  EXPECT_TRUE(wait_forced(id_, [](const auto& forced) { return forced.empty(); }).empty());
  // The chunk painted twice is released once, with its last copy.
  EXPECT_EQ(wait_console(id_, start + 5, 3),
            (std::vector<std::string>{"forceload remove 16 0", "forceload remove 0 0", "forceload remove -16 0"}));
}

// The calls cover chunks 0 to 1 and 1 to 2 on each axis: four each with 1 1 in common, hence 7
// forced. The second call comes 1 s later, and so do its steps.
TEST_F(GenerateAreaTest, OverlappingCallsReleaseOnlyTheirOwnChunks) {
  boot(id_);
  const std::size_t start = console_size(id_);
  ASSERT_EQ(generate(json{{"minX", 0}, {"minZ", 0}, {"maxX", 31}, {"maxZ", 31}}).status, 200);
  calls_->advance(1000ms);
  ASSERT_EQ(generate(json{{"minX", 16}, {"minZ", 16}, {"maxX", 47}, {"maxZ", 47}}).status, 200);
  EXPECT_EQ(wait_forced(id_, [](const auto& forced) { return forced.size() == 7; }).size(), 7U);

  calls_->advance(2500ms);  // the first flush at 2.5 s, the second at 3.5 s
  // Due steps go out from the workers: both flushes are written before the
  // clock moves on, as two real seconds would see to.
  ASSERT_EQ(wait_console(id_, start, 4).size(), 4U);
  calls_->advance(2000ms);  // the first release at 5.5 s: the shared chunk stays
  const std::vector<std::string> second_only{"1 1", "1 2", "2 1", "2 2"};
  EXPECT_EQ(wait_forced(id_, [&](const auto& forced) { return forced == second_only; }), second_only);
  calls_->advance(1000ms);  // the second release at 6.5 s
  EXPECT_TRUE(wait_forced(id_, [](const auto& forced) { return forced.empty(); }).empty());

  // Without chunk 1 1 the first release is no longer a square, so it goes out as two strips: z 0
  // to 15 across both columns, then the single chunk 0 1. The second call still holds 1 1 and
  // releases its whole rectangle.
  const auto console = wait_console(id_, start, 7);
  EXPECT_EQ(console, (std::vector<std::string>{"forceload add 0 0 31 31", "forceload add 16 16 47 47",
                                                "save-all flush", "save-all flush", "forceload remove 0 0 31 15",
                                                "forceload remove 0 16 15 31", "forceload remove 16 16 47 47"}));
  EXPECT_EQ(std::count(console.begin(), console.end(), "forceload remove all"), 0);
}

// The server stays off, so the 400 and 422 replies also show that the body and its size are
// checked before the running state. The limit equals 128 by 128 chunks; blocks 0 to 2047 by 0 to
// 2063 make 128 times 129, or 16512. Painted copies count too, as 16385 equal entries are refused.
TEST_F(GenerateAreaTest, RefusalsSendAndDeleteNothing) {
  const auto tile = instance_dir(id_) / ".cache/world-tiles/r.0.0.png";
  touch(tile);
  const struct {
    std::string id;
    json body;
    int status;
    std::string text;
  } cases[] = {
      {id_, json::object(), 409, "Server is offline. Boot the server first to explore terrain."},
      {"0000beef", json::object(), 404, "Instance not found: 0000beef"},
      {id_, json{{"chunks", json::array()}, {"minX", 0}}, 409,
       "Server is offline. Boot the server first to explore terrain."},
      {id_, json{{"maxX", 2047}, {"maxZ", 2063}}, 400, "Area too large: 16512 chunks (at most 16384)"},
      {id_, json{{"chunks", std::vector<json>(16385, json{{"cx", 0}, {"cz", 0}})}}, 400,
       "Area too large: 16385 chunks (at most 16384)"},
      {id_, json{{"chunks", json::array({json{{"cx", 0}}})}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    const auto reply = post_map(c.id, "generate-area", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text, c.text);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(tile));
  EXPECT_TRUE(calls_->pending().empty());
  EXPECT_TRUE(recorded_stdin(server_dir(id_)).empty());
}

}  // namespace
}  // namespace dravik::tests
