// Uploads asked not to replace wait for their whole form before any part is
// put in place, and a client may keep its closing boundary back as long as
// it likes: the parts received meanwhile hold no descriptor, so the panel's
// open descriptors do not grow with the parts of uploads in flight. Each
// upload still ends all or nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

// Every descriptor of this process, the panel under test's among them.
std::size_t descriptors_open() {
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

std::size_t temporaries_below(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = fs::directory_iterator(folder, ignored); !ignored && it != fs::directory_iterator(); ++it) {
    count += it->path().filename().string().starts_with(".tmp.") ? 1 : 0;
  }
  return count;
}

std::string held_part_name(std::size_t index) { return fmt::format("part-{:04}.txt", index); }

TEST(FileUploadDescriptorsTest, HeldUploadsOfManyPartsHoldNoDescriptorPerPart) {
  constexpr std::size_t kUploads = 3;
  constexpr std::size_t kParts = 1000;  // as many as a form may hold
  constexpr std::size_t kMostNewDescriptors = 100;
  constexpr std::string_view kClosing = "--XyZ--\r\n";
  FilesWorld world;
  const std::size_t before = descriptors_open();

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> closings;
  for (std::size_t upload = 0; upload < kUploads; ++upload) {
    std::vector<std::pair<std::optional<std::string>, std::string>> parts;
    for (std::size_t i = 0; i < kParts; ++i) parts.emplace_back(held_part_name(i), fmt::format("{}:{}", upload, i));
    const std::string body = multipart(parts);
    ASSERT_TRUE(body.ends_with(kClosing));
    const std::string target = fmt::format("/upload?path=up{}&replace=false", upload);
    std::string request = world.request_text("POST", target, body, kMultipartType);
    request.resize(request.size() - kClosing.size());  // the closing boundary kept back
    clients.push_back(std::make_unique<RawClient>(world.port(), std::chrono::seconds(120)));
    ASSERT_TRUE(clients.back()->send(request));
  }
  // Every part received: each waits in its temporary file (the last one too,
  // its end not yet told from a boundary that goes on).
  const auto all_received = [&] {
    for (std::size_t upload = 0; upload < kUploads; ++upload) {
      if (temporaries_below(world.server_dir() / fmt::format("up{}", upload)) < kParts) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!all_received() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_received()) << "the uploads did not arrive";
  const std::size_t during = descriptors_open();
  EXPECT_LE(during, before + kMostNewDescriptors) << "from " << before << " to " << during << " descriptors";

  // Meanwhile another request takes a name of the last upload: that one is
  // refused whole, the others are written whole.
  const std::string taken = held_part_name(kParts / 2);
  world.write(fmt::format("up{}/{}", kUploads - 1, taken), "someone else's");
  std::vector<Answer> answers;
  for (auto& client : clients) ASSERT_TRUE(client->send(kClosing));
  for (auto& client : clients) answers.push_back(parse_answer(client->read_response()));
  for (std::size_t upload = 0; upload + 1 < kUploads; ++upload) {
    SCOPED_TRACE(upload);
    ASSERT_EQ(answers[upload].status, 200) << answers[upload].body.substr(0, 200);
    EXPECT_EQ(answers[upload].json()["uploaded"].size(), kParts);
    const fs::path folder = world.server_dir() / fmt::format("up{}", upload);
    for (std::size_t i = 0; i < kParts; ++i) {
      ASSERT_EQ(read_file(folder / held_part_name(i)), fmt::format("{}:{}", upload, i)) << i;
    }
    EXPECT_EQ(FilesWorld::tree(folder).size(), kParts) << "no temporary file left";
  }
  EXPECT_EQ(answers.back().status, 409) << answers.back().body;
  EXPECT_EQ(answers.back().body, fmt::format("up{}/{} already exists.", kUploads - 1, taken));
  EXPECT_EQ(FilesWorld::tree(world.server_dir() / fmt::format("up{}", kUploads - 1)),
            (std::vector<std::pair<std::string, std::string>>{{taken, "someone else's"}}))
      << "no part written, no temporary file left";
}

}  // namespace
}  // namespace dravik::tests::files_test
