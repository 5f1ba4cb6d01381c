// Upload, copy and move asked not to replace (`replace` false): whatever
// stands at the target, a link included, is refused with 409 and keeps its
// bytes; a free target is written; without the option the target is
// replaced as before.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

constexpr std::string_view kNewBytes = "new bytes";

// One change into the folder "dst" under the name `name`; `replace` is the
// request's option, absent when empty.
struct Operation {
  std::string_view label;
  bool folder;  // the change writes a folder
  std::function<void(FilesWorld&)> source;
  std::function<Answer(FilesWorld&, const std::string& name, std::optional<bool> replace)> send;
};

nlohmann::json copy_move_body(std::string_view from, const std::string& name, std::optional<bool> replace) {
  nlohmann::json body{{"from", from}, {"to", "dst/" + name}};
  if (replace) body["replace"] = *replace;
  return body;
}

std::string replace_query(std::optional<bool> replace) {
  if (!replace) return {};
  return *replace ? "&replace=true" : "&replace=false";
}

std::vector<Operation> operations() {
  const auto file_source = [](FilesWorld& world) { world.write("src.txt", kNewBytes); };
  const auto folder_source = [](FilesWorld& world) { world.write("srcdir/a.txt", kNewBytes); };
  return {
      {"upload", false, [](FilesWorld&) {},
       [](FilesWorld& world, const std::string& name, std::optional<bool> replace) {
         return world.send("POST", "/upload?path=dst" + replace_query(replace),
                           multipart({{name, std::string(kNewBytes)}}), kMultipartType);
       }},
      {"copy file", false, file_source,
       [](FilesWorld& world, const std::string& name, std::optional<bool> replace) {
         return world.post_json("/copy", copy_move_body("src.txt", name, replace));
       }},
      {"copy folder", true, folder_source,
       [](FilesWorld& world, const std::string& name, std::optional<bool> replace) {
         return world.post_json("/copy", copy_move_body("srcdir", name, replace));
       }},
      {"move file", false, file_source,
       [](FilesWorld& world, const std::string& name, std::optional<bool> replace) {
         return world.post_json("/move", copy_move_body("src.txt", name, replace));
       }},
      {"move folder", true, folder_source,
       [](FilesWorld& world, const std::string& name, std::optional<bool> replace) {
         return world.post_json("/move", copy_move_body("srcdir", name, replace));
       }},
  };
}

// What may stand at the target name "dst/taken" before the change.
struct Occupant {
  std::string_view label;
  std::function<void(FilesWorld&)> plant;
};

std::vector<Occupant> occupants() {
  return {
      {"file", [](FilesWorld& world) { world.write("dst/taken", "old bytes"); }},
      {"folder", [](FilesWorld& world) { world.write("dst/taken/inner.txt", "old inner"); }},
      {"empty folder", [](FilesWorld& world) { fs::create_directories(world.server_dir() / "dst/taken"); }},
      {"link to a file inside",
       [](FilesWorld& world) {
         world.write("victim.txt", "victim bytes");
         fs::create_symlink("../victim.txt", world.server_dir() / "dst/taken");
       }},
      {"link to a folder inside",
       [](FilesWorld& world) {
         world.write("victimdir/kept.txt", "kept");
         fs::create_symlink("../victimdir", world.server_dir() / "dst/taken");
       }},
      {"link out of the server folder",
       [](FilesWorld& world) { fs::create_symlink(world.outside() / "secret.txt", world.server_dir() / "dst/taken"); }},
      {"dangling link", [](FilesWorld& world) { fs::create_symlink("nowhere", world.server_dir() / "dst/taken"); }},
  };
}

// Every entry of the server folder and of the folder outside it, with its bytes.
std::vector<std::pair<std::string, std::string>> everything(const FilesWorld& world) {
  auto all = FilesWorld::tree(world.server_dir());
  for (auto& entry : FilesWorld::tree(world.outside())) all.emplace_back("outside/" + entry.first, entry.second);
  return all;
}

// Whatever stands at the target is refused and kept whole; a free name
// beside it is then written.
TEST(FileNoReplaceTest, AnythingAtTheTargetIsRefusedAndKeptWhole) {
  for (const auto& operation : operations()) {
    for (const auto& occupant : occupants()) {
      SCOPED_TRACE(fmt::format("{} onto a {}", operation.label, occupant.label));
      FilesWorld world;
      operation.source(world);
      fs::create_directories(world.server_dir() / "dst");
      occupant.plant(world);
      const auto before = everything(world);
      const auto answer = operation.send(world, "taken", false);
      EXPECT_EQ(answer.status, 409) << answer.body;
      EXPECT_EQ(answer.body, "dst/taken already exists.");
      EXPECT_EQ(everything(world), before) << "nothing changed, no temporary file left";
      const auto written = operation.send(world, "free", false);
      EXPECT_EQ(written.status, 200) << "a free name is written: " << written.body;
      EXPECT_EQ(read_file(world.server_dir() / (operation.folder ? "dst/free/a.txt" : "dst/free")), kNewBytes);
    }
  }
}

// Without the option, or with it true, a file at the target is replaced and
// a link there is replaced itself, never written through.
TEST(FileNoReplaceTest, WithoutTheOptionAFileOrLinkAtTheTargetIsReplaced) {
  for (const auto& operation : operations()) {
    if (operation.folder) continue;
    for (const std::optional<bool> replace : {std::optional<bool>(), std::optional<bool>(true)}) {
      for (const auto& occupant : occupants()) {
        if (occupant.label.find("folder") != std::string_view::npos) continue;
        SCOPED_TRACE(fmt::format("{} onto a {}, replace {}", operation.label, occupant.label,
                                 replace ? "true" : "absent"));
        FilesWorld world;
        operation.source(world);
        fs::create_directories(world.server_dir() / "dst");
        occupant.plant(world);
        const auto answer = operation.send(world, "taken", replace);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_FALSE(fs::is_symlink(world.server_dir() / "dst/taken"));
        EXPECT_EQ(read_file(world.server_dir() / "dst/taken"), kNewBytes);
        if (fs::exists(world.server_dir() / "victim.txt")) {
          EXPECT_EQ(read_file(world.server_dir() / "victim.txt"), "victim bytes");
        }
        EXPECT_EQ(read_file(world.outside() / "secret.txt"), "secret\n");
      }
    }
  }
}

// A refused move leaves the manifest row where it was; a move to a free
// name takes the row along as before.
// An upload of several files asked not to replace is written whole or not
// at all: a taken name anywhere among its parts (on disk, or an earlier part
// of the same upload) is refused with that name's 409 and no part is left,
// nor any temporary file; with every name free all are written.
TEST(FileNoReplaceTest, AMultiPartUploadWithOneTakenNameWritesNoPart) {
  struct Case {
    std::string_view label;
    std::vector<std::string> parts;  // file names, in order
    std::string refused;             // the 409's name; empty: written
    std::size_t taken_bytes = 0;     // the taken part's size, when not its short text
  };
  const Case cases[] = {
      {"taken in the middle", {"fresh1.txt", "taken.txt", "fresh2.txt"}, "taken.txt"},
      {"taken last", {"fresh1.txt", "fresh2.txt", "taken.txt"}, "taken.txt"},
      {"taken first", {"taken.txt", "fresh1.txt"}, "taken.txt"},
      {"two taken: the first named", {"fresh1.txt", "taken.txt", "other-taken.txt"}, "taken.txt"},
      {"one name twice", {"fresh1.txt", "twice.txt", "twice.txt"}, "twice.txt"},
      {"all free", {"fresh1.txt", "fresh2.txt", "fresh3.txt"}, ""},
      // Still read to its end: a client cut off while sending sees no answer.
      {"a large part taken", {"taken.txt", "fresh1.txt"}, "taken.txt", 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FilesWorld world;
    world.write("dst/taken.txt", "old");
    world.write("dst/other-taken.txt", "other old");
    const auto before = everything(world);
    std::vector<std::pair<std::optional<std::string>, std::string>> parts;
    for (const auto& name : c.parts) {
      const bool large = name == c.refused && c.taken_bytes > 0;
      parts.emplace_back(name, large ? std::string(c.taken_bytes, 'x') : "new " + name);
    }
    const auto answer = world.send("POST", "/upload?path=dst&replace=false", multipart(parts), kMultipartType);
    if (!c.refused.empty()) {
      EXPECT_EQ(answer.status, 409) << answer.body;
      EXPECT_EQ(answer.body, fmt::format("dst/{} already exists.", c.refused));
      EXPECT_EQ(everything(world), before) << "no part written, no temporary file left";
      continue;
    }
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["uploaded"], nlohmann::json(c.parts));
    for (const auto& name : c.parts) EXPECT_EQ(read_file(world.server_dir() / "dst" / name), "new " + name);
    EXPECT_EQ(everything(world).size(), before.size() + c.parts.size()) << "no temporary file left";
  }
}

TEST(FileNoReplaceTest, TheManifestRowFollowsOnlyAMoveThatHappened) {
  FilesWorld world;
  world.write("config/a.toml", "a");
  world.write("config/b.toml", "b");
  auto store = server::services::instance_bom_store(*world.state().bom_stores, *world.state().instances, world.id());
  ASSERT_TRUE(store->update([](core::export_::BillOfMaterials& bom) {
    bom.configs.push_back({.path = "a.toml", .sha1 = "1", .file_size = 1, .download_url = std::nullopt});
    return true;
  }));
  const auto row_paths = [&] {
    std::vector<std::string> out;
    const auto bom = store->current();
    for (const auto& row : bom->configs) out.push_back(row.path);
    return out;
  };
  const auto refused = world.post_json("/move", {{"from", "config/a.toml"}, {"to", "config/b.toml"}, {"replace", false}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body, "config/b.toml already exists.");
  EXPECT_EQ(row_paths(), std::vector<std::string>{"a.toml"});
  EXPECT_EQ(read_file(world.server_dir() / "config/b.toml"), "b");
  const auto moved = world.post_json("/move", {{"from", "config/a.toml"}, {"to", "config/c.toml"}, {"replace", false}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(row_paths(), std::vector<std::string>{"c.toml"});
}

TEST(FileNoReplaceTest, AnOptionThatIsNoBooleanIsRefused) {
  FilesWorld world;
  world.write("src.txt", kNewBytes);
  EXPECT_EQ(world.post_json("/copy", {{"from", "src.txt"}, {"to", "x"}, {"replace", "no"}}).status, 422);
  const auto upload = world.send("POST", "/upload?replace=maybe", multipart({{"x", "x"}}), kMultipartType);
  EXPECT_EQ(upload.status, 400) << upload.body;
  EXPECT_FALSE(fs::exists(world.server_dir() / "x"));
}

// Two uploads of one name, both streaming their part at once: the one whose
// part ends first takes the name, the other is refused, whatever the order.
TEST(FileNoReplaceTest, OfTwoUploadsOfOneNameAtOnceExactlyOneIsWritten) {
  FilesWorld world;
  const std::string open_part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"race.txt\"\r\n\r\n";
  const std::string close_part = "\r\n--XyZ--\r\n";
  const std::vector<std::string> contents = {"first upload", "second upload"};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& content : contents) {
    clients.push_back(std::make_unique<RawClient>(world.port()));
    const std::string head = fmt::format(
        "POST /api/instances/{}/files/upload?replace=false HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: {}\r\nContent-Length: {}\r\n\r\n",
        world.id(), kToken, kMultipartType, open_part.size() + content.size() + close_part.size());
    ASSERT_TRUE(clients.back()->send(head + open_part + content));
  }
  // Both parts are being written before either ends.
  const auto temporaries = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(world.server_dir())) {
      count += entry.path().filename().string().starts_with(".tmp.") ? 1 : 0;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (temporaries() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(temporaries(), 2u);
  for (auto& client : clients) ASSERT_TRUE(client->send(close_part));
  std::vector<Answer> answers;
  for (auto& client : clients) answers.push_back(parse_answer(client->read_response()));
  const int written = answers[0].status == 200 ? 0 : 1;
  EXPECT_EQ(answers[written].status, 200) << answers[written].body;
  EXPECT_EQ(answers[1 - written].status, 409) << answers[1 - written].body;
  EXPECT_EQ(answers[1 - written].body, "race.txt already exists.");
  EXPECT_EQ(read_file(world.server_dir() / "race.txt"), contents[written]);
  EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
}  // namespace dravik::tests::files_test
