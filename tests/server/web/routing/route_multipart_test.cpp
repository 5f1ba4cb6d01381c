// A multipart upload read in the slices the route reads: a delimiter cut by
// a slice edge, or a body ending on one, changes nothing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "server/web/routing/route_multipart.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {
namespace {

namespace asio = boost::asio;
namespace web = server::web;

constexpr std::size_t kSlice = web::routing::kMultipartSliceBytes;
const std::string kPartHead = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
const std::string kDelimiter = "\r\n--XyZ";
const std::string kClose = kDelimiter + "--\r\n";

// Hands the body out a whole buffer at a time, as a client faster than the
// server delivers it.
class FullSlices final : public web::http::BodyReader {
 public:
  explicit FullSlices(std::string_view body) : rest_(body), size_(body.size()) {}
  asio::awaitable<std::expected<std::size_t, web::http::BodyError>> read_some(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), rest_.size());
    std::memcpy(out.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    co_return n;
  }
  std::optional<std::uint64_t> announced_length() const override { return size_; }
  bool finished() const override { return rest_.empty(); }

 private:
  std::string_view rest_;
  std::uint64_t size_;
};

// Part data of `size` bytes ending in most of a delimiter, so a false start
// sits right before the real one.
std::string data_of(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  const std::string near_miss = kDelimiter.substr(0, kDelimiter.size() - 1);
  if (size >= near_miss.size()) data.replace(size - near_miss.size(), near_miss.size(), near_miss);
  return data;
}

// The file parts read from `body`: "name filename content" each, or the refusal's body.
std::vector<std::string> read_files(const std::string& body, const std::filesystem::path& folder) {
  web::http::Request message{boost::beast::http::verb::post, "/upload", 11};
  message.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=XyZ");
  const web::http::ConnectionInfo info;
  FullSlices slices(body);
  web::http::LimitedBody limited(slices, web::routing::kNoBodyLimit);
  web::routing::RouteRequest request{message, info, "/upload", "", {}, {}, limited};
  web::routing::FormOptions options;
  options.folder = folder;
  asio::io_context io;
  auto result = asio::co_spawn(io, web::routing::read_form(request, options), asio::use_future);
  io.run();
  auto form = result.get();
  if (!form) return {form.error().body()};
  std::vector<std::string> files;
  for (const auto& part : *form) {
    files.push_back(part.head.name + " " + part.head.filename.value_or("-") + " " +
                    (part.file ? read_file(part.file->path()) : part.text));
  }
  return files;
}

TEST(MultipartSlices, DelimitersOnSliceEdgesAreFound) {
  struct Case {
    const char* name;
    std::size_t data_size;
  };
  const std::size_t first_edge = kSlice - kPartHead.size();
  const Case cases[] = {
      {"delimiter starts on the edge", first_edge},
      {"delimiter cut after its first byte", first_edge - 1},
      {"delimiter cut in its middle", first_edge - kDelimiter.size() / 2},
      {"delimiter ends on the edge", first_edge - kDelimiter.size()},
      {"body ends on the edge", 2 * kSlice - kPartHead.size() - kClose.size()},
      {"body ends one byte past the edge", 2 * kSlice - kPartHead.size() - kClose.size() + 1},
      {"part smaller than a delimiter", 3},
  };
  TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = data_of(c.data_size);
    EXPECT_EQ(read_files(kPartHead + data + kClose, folder.path()), std::vector<std::string>{"file f.bin " + data});
  }
}

TEST(MultipartSlices, PartHeadsAcrossAnEdgeAreRead) {
  // The second part's head starts a few bytes before the edge.
  const std::string first = data_of(kSlice - kPartHead.size() - kDelimiter.size() - 5);
  const std::string second = "second part";
  const std::string body = kPartHead + first + "\r\n" + kPartHead + second + kClose;
  TempDir folder;
  EXPECT_EQ(read_files(body, folder.path()), (std::vector<std::string>{"file f.bin " + first, "file f.bin " + second}));
}

}  // namespace
}  // namespace dravik::tests
