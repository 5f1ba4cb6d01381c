// What the disk does while an upload waits for the end of its form (the
// client keeps the closing boundary back): the instance deleted, a held
// part's temporary file removed, the upload's folder swapped for a link.
// Each is answered with a sentence that names no host path and no
// temporary name, nothing is put anywhere it was not asked for, and no
// temporary file is left anywhere in the server folder.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/process/process_fixture.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

constexpr std::string_view kFormEnd = "--XyZ--\r\n";

// The panel's temporary files anywhere below `folder`, links not followed.
std::vector<fs::path> temporaries_anywhere(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); !ignored && it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->path().filename().string().starts_with(".tmp.")) found.push_back(it->path());
  }
  return found;
}

struct Change {
  std::string_view label;
  bool replace;
  std::function<void(FilesWorld&)> meanwhile;  // once every part has begun
  int status;
  std::string says;
  std::function<void(FilesWorld&)> after;  // besides: no temporary file anywhere
};

void delete_instance(FilesWorld& world) {
  ASSERT_TRUE(world.state().instances->remove_instance(world.id()));
  fs::remove_all(world.server_dir().parent_path());
}

// The temporary file of the part holding `bytes` goes.
void remove_temporary_of(FilesWorld& world, const std::string& bytes) {
  for (const auto& temp : temporaries_anywhere(world.server_dir())) {
    if (read_file(temp) == bytes) {
      fs::remove(temp);
      return;
    }
  }
  FAIL() << "no temporary file holds " << bytes;
}

// The upload's folder moved aside, a link to another folder in its place.
void swap_for_link(FilesWorld& world) {
  fs::rename(world.server_dir() / "dst", world.server_dir() / "moved");
  fs::create_directory_symlink("other", world.server_dir() / "dst");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : FilesWorld::tree(folder)) names.push_back(entry.first);
  return names;
}

void nothing_through_the_link(FilesWorld& world) {
  EXPECT_TRUE(fs::is_empty(world.server_dir() / "other")) << "nothing put through the link";
}

TEST(FileUploadTest, WhatTheDiskDoesBeforeTheFormEndsIsAnsweredAndLeavesNoTemporaryFile) {
  const std::string swapped = "Cannot write into dst: the folder was moved or replaced while the upload was received";
  const std::vector<Change> changes = {
      {"instance deleted, no replace", false, delete_instance, 404, "Instance not found: its server folder is gone",
       [](FilesWorld&) {}},
      {"instance deleted, replace", true, delete_instance, 404,
       "Instance not found: its server folder is gone. Written before that: dst/a.txt, dst/b.txt.", [](FilesWorld&) {}},
      {"a held part's temporary file removed", false,
       [](FilesWorld& world) { remove_temporary_of(world, "new b.txt"); }, 409,
       "Cannot write dst/b.txt: its temporary file was replaced before it was put in place",
       [](FilesWorld& world) { EXPECT_TRUE(fs::is_empty(world.server_dir() / "dst")) << "no part placed"; }},
      {"folder swapped for a link, no replace", false, swap_for_link, 409, swapped,
       [](FilesWorld& world) {
         nothing_through_the_link(world);
         EXPECT_TRUE(fs::is_empty(world.server_dir() / "moved")) << "no part placed";
       }},
      // The parts that ended before the swap were put in place then, and the answer says so.
      {"folder swapped for a link, replace", true, swap_for_link, 409,
       swapped + ". Written before that: dst/a.txt, dst/b.txt.",
       [](FilesWorld& world) {
         nothing_through_the_link(world);
         EXPECT_EQ(names_in(world.server_dir() / "moved"), (std::vector<std::string>{"a.txt", "b.txt"}));
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.label);
    FilesWorld world;
    fs::create_directories(world.server_dir() / "dst");
    fs::create_directories(world.server_dir() / "other");
    const std::string body = multipart({{"a.txt", "new a.txt"}, {"b.txt", "new b.txt"}, {"c.txt", "new c.txt"}});
    std::string request = world.request_text(
        "POST", fmt::format("/upload?path=dst&replace={}", change.replace ? "true" : "false"), body, kMultipartType);
    request.resize(request.size() - kFormEnd.size());
    RawClient client(world.port(), std::chrono::seconds(60));
    ASSERT_TRUE(client.send(request));
    // Every part has begun: held back, each waits in its temporary file;
    // replaced, the earlier ones are in place and the last one is written.
    const std::size_t waiting = change.replace ? 1 : 3;
    ASSERT_TRUE(tests::eventually(
        [&] {
          const bool placed = !change.replace || fs::exists(world.server_dir() / "dst" / "b.txt");
          return placed && temporaries_anywhere(world.server_dir() / "dst").size() == waiting;
        },
        std::chrono::seconds(60)));
    change.meanwhile(world);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client.send(kFormEnd));
    const Answer answer = parse_answer(client.read_response());
    EXPECT_EQ(answer.status, change.status) << answer.body;
    EXPECT_EQ(answer.body, change.says);
    const fs::path data = world.server_dir().parent_path().parent_path().parent_path();
    EXPECT_EQ(answer.body.find(data.string()), std::string::npos) << "no host path";
    if (fs::exists(world.server_dir())) {
      EXPECT_EQ(temporaries_anywhere(world.server_dir()), std::vector<fs::path>{}) << "no temporary file left";
    }
    change.after(world);
  }
}

// Parts put in place as they ended stay written wherever their folder goes
// afterwards: an answer never calls them unwritten.
TEST(FileUploadTest, PartsPutInPlaceAreNamedInTheAnswerWhateverComesAfterThem) {
  struct Case {
    std::string_view label;
    std::vector<std::pair<std::optional<std::string>, std::string>> parts;
    std::string_view epilogue;  // after the closing boundary
    std::size_t held_back;      // the body's last bytes, sent once both parts are in place
    std::function<void(FilesWorld&)> meanwhile;
    int status;
    std::string says;
    std::string_view placed_in;
  };
  const auto move_and_remake = [](FilesWorld& world) {
    fs::rename(world.server_dir() / "dst", world.server_dir() / "dst.moved");
    fs::create_directory(world.server_dir() / "dst");
  };
  const std::vector<Case> cases = {
      // Multipart allows text after the closing boundary: the parts ended before it.
      {"folder moved during the epilogue", {{"a.txt", "new a"}, {"b.txt", "new b"}}, "an epilogue\r\n", 13,
       move_and_remake, 200, R"({"uploaded":["a.txt","b.txt"]})", "dst.moved"},
      {"folder moved before the form's last line ends", {{"a.txt", "new a"}, {"b.txt", "new b"}}, "", 2,
       move_and_remake, 200, R"({"uploaded":["a.txt","b.txt"]})", "dst.moved"},
      {"a reserved name after two parts",
       {{"a.txt", "new a"}, {"b.txt", "new b"}, {".tmp.bad", "bad"}},
       "",
       kFormEnd.size(),
       [](FilesWorld&) {},
       400,
       "Names starting with \".tmp.\" are reserved for the panel's temporary files: .tmp.bad. "
       "Written before that: dst/a.txt, dst/b.txt.",
       "dst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FilesWorld world;
    fs::create_directories(world.server_dir() / "dst");
    const std::string request =
        world.request_text("POST", "/upload?path=dst&replace=true", multipart(c.parts) + std::string(c.epilogue),
                           kMultipartType);
    const std::string held_back = request.substr(request.size() - c.held_back);
    RawClient client(world.port(), std::chrono::seconds(60));
    ASSERT_TRUE(client.send(std::string_view(request).substr(0, request.size() - c.held_back)));
    ASSERT_TRUE(tests::eventually(
        [&] {
          return fs::exists(world.server_dir() / "dst" / "b.txt") &&
                 temporaries_anywhere(world.server_dir() / "dst").empty();
        },
        std::chrono::seconds(60)));
    c.meanwhile(world);
    ASSERT_TRUE(client.send(held_back));
    const Answer answer = parse_answer(client.read_response());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, c.says);
    EXPECT_EQ(names_in(world.server_dir() / c.placed_in), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(temporaries_anywhere(world.server_dir()), std::vector<fs::path>{}) << "no temporary file left";
  }
}

}  // namespace
}  // namespace dravik::tests::files_test
