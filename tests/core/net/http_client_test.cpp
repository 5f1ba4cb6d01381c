/*
 * Drives HttpClient against a local upstream server and checks three things: what the caller gets
 * back, what lands in the destination folder, and what the server saw. The fixture registers the
 * shared routes, tests add their own before sending, and the options taken from the upstream lead
 * requests for public host names to that local server. Two entry points are compared throughout:
 * download_to_file, which writes a file and limits the hosts it will contact, and request, which
 * returns the body in memory. Handlers run on server threads, so the fixture records what they see
 * under a mutex or in an atomic.
 */
#include "core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fixtures/fake_upstream.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::net {
namespace {

using namespace std::chrono_literals;
using tests::FakeUpstream;

constexpr std::string_view kJarBytes = "PK\x03\x04 fake jar \x00\x01\x02 end";
constexpr std::size_t kMiB = 1024 * 1024;

// Lists every name in the folder, so comparing the whole list with one expected name also catches
// a temporary or partial file left beside the destination. The sort is needed because
// directory_iterator gives no fixed order.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Holds the upstream, a temporary folder and the records of what the server received. Only the
// /data/x.jar route writes to seen_hosts_ and seen_agents_, so requests to other routes never show
// up there.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    upstream_.server().Get("/data/x.jar",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             seen_hosts_.push_back(req.get_header_value("Host"));
                             seen_agents_.push_back(req.get_header_value("User-Agent"));
                             res.set_content(std::string(kJarBytes), "application/java-archive");
                           });
    // Target for URLs that a download must refuse. The hit counter proves whether the client
    // really made contact, which an error result alone could not show.
    upstream_.server().Get("/never", [this](const httplib::Request&, httplib::Response& res) {
      ++never_hits_;
      res.set_content("should not be fetched", "text/plain");
    });
  }

  // Builds a new client from the upstream's options on each call, so no client object is carried
  // from one request to the next. Tests that need other settings copy the options and construct
  // HttpClient themselves.
  HttpClient client() const { return HttpClient(upstream_.client_options()); }

  // Registers a GET route that answers with the given status and Location. Both values are
  // captured by copy because the handler runs later, after this call and its arguments are gone.
  // The small body shows up in a result only if the client fails to follow the redirect.
  void redirect(const std::string& path, std::string location, int status = 302) {
    upstream_.server().Get(path,
                           [location, status](const httplib::Request&, httplib::Response& res) {
                             res.status = status;
                             res.set_header("Location", location);
                             res.set_content("moved", "text/plain");
                           });
  }

  FakeUpstream upstream_;
  tests::TempDir folder_;
  std::mutex mutex_;
  std::vector<std::string> seen_hosts_;
  std::vector<std::string> seen_agents_;
  std::atomic<int> never_hits_ = 0;
};

TEST_F(HttpClientTest, DownloadsFromATrustedHostWithCertificateChecksOn) {
  const auto destination = folder_ / "x.jar";
  auto result = client().download_to_file("https://cdn.modrinth.com/data/x.jar", destination, kMiB);

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->bytes, kJarBytes.size());
  EXPECT_EQ(result->url, "https://cdn.modrinth.com/data/x.jar");
  EXPECT_EQ(tests::read_file(destination), kJarBytes);
  // The folder holds the finished file and nothing else, so whatever the client used while writing
  // has been removed or renamed by now.
  EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"x.jar"});
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_hosts_, std::vector<std::string>{"cdn.modrinth.com"});
  EXPECT_EQ(seen_agents_, std::vector<std::string>{"dravik-tests"});
}

// Tab is a control character, yet it is allowed inside a header value, so the check that rejects
// 0x01 and 0x7f must let it through. The value arriving unchanged also shows that a User-Agent in
// the request takes the place of the default dravik-tests.
TEST_F(HttpClientTest, AHeaderValueMayHoldATab) {
  HttpRequest request{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"User-Agent", "a\tb"}}};
  auto response = client().request(request, kMiB);
  ASSERT_TRUE(response) << response.error().message;
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_agents_, std::vector<std::string>{"a\tb"});
}

TEST_F(HttpClientTest, CertificateNotSignedByATrustedAuthorityIsRefused) {
  HttpClientOptions options = upstream_.client_options();
  options.ca_info.reset();  // the system's authorities do not know the test one
  auto result = HttpClient(options).download_to_file("https://cdn.modrinth.com/data/x.jar",
                                                     folder_ / "x.jar", kMiB);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Tls) << result.error().message;
  EXPECT_TRUE(folder_entries(folder_.path()).empty());
  std::lock_guard lock(mutex_);
  // The TLS handshake fails before any HTTP request is sent, so the route, which would have
  // recorded the Host header, never runs.
  EXPECT_TRUE(seen_hosts_.empty());
}

// Covers an absolute and a relative Location in one chain. The first hop moves from
// cdn.modrinth.com to edge.forgecdn.net, and the second gives only a path, which must resolve
// against the host that answered. The final URL is therefore on edge.forgecdn.net, not on the host
// first asked.
TEST_F(HttpClientTest, FollowsRedirectsBetweenTrustedHosts) {
  redirect("/start", "https://edge.forgecdn.net/hop");
  redirect("/hop", "/data/x.jar", 307);
  auto result =
      client().download_to_file("https://cdn.modrinth.com/start", folder_ / "x.jar", kMiB);

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->url, "https://edge.forgecdn.net/data/x.jar");
  EXPECT_EQ(tests::read_file(folder_ / "x.jar"), kJarBytes);
  std::lock_guard lock(mutex_);
  // Three requests are made but one host is recorded, since the two redirect routes do not write
  // to seen_hosts_.
  EXPECT_EQ(seen_hosts_, std::vector<std::string>{"edge.forgecdn.net"});
}

TEST_F(HttpClientTest, RedirectToAnUntrustedHostIsRefusedBeforeContactingIt) {
  redirect("/start", "https://untrusted.example/never");
  // Puts an older file at the destination first, so the test can show that a refused download
  // leaves existing content untouched rather than truncating or deleting it.
  const auto destination = folder_.write("x.jar", "previous version");
  auto result = client().download_to_file("https://cdn.modrinth.com/start", destination, kMiB);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::UntrustedUrl);
  EXPECT_EQ(result.error().url, "https://untrusted.example/never");
  EXPECT_EQ(never_hits_, 0);
  EXPECT_EQ(tests::read_file(destination), "previous version");
  EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"x.jar"});

  // Under TrustPolicy::Any the same host is reachable, which shows the
  // refusal above came from the policy and not from the route.
  HttpRequest request{.url = "https://cdn.modrinth.com/start"};
  auto anything = client().request(request, kMiB);
  ASSERT_TRUE(anything) << anything.error().message;
  EXPECT_EQ(anything->body, "should not be fetched");
  // The count moves from 0 to exactly 1, so the earlier download never reached the route and this
  // request reached it once.
  EXPECT_EQ(never_hits_, 1);
}

TEST_F(HttpClientTest, PlainHttpIsRefusedUnderTrustedHostsOnly) {
  redirect("/downgrade", "http://cdn.modrinth.com/data/x.jar");
  // Pairs the URL asked for with the one the error must name. They differ only for /downgrade,
  // where the first URL is acceptable and the redirect target is refused, so the error has to
  // report the hop that broke the rule.
  struct Case {
    std::string url;
    std::string refused;
  };
  // Each entry breaks the rule in its own way: plain http at the start, plain http after a
  // redirect, an unlisted host, and a listed host on port 8443. The last shows that a matching
  // host name is not enough when the port differs.
  for (const Case& c :
       {Case{"http://cdn.modrinth.com/data/x.jar", "http://cdn.modrinth.com/data/x.jar"},
        Case{"https://cdn.modrinth.com/downgrade", "http://cdn.modrinth.com/data/x.jar"},
        Case{"https://untrusted.example/never", "https://untrusted.example/never"},
        Case{"https://cdn.modrinth.com:8443/data/x.jar",
             "https://cdn.modrinth.com:8443/data/x.jar"}}) {
    auto result = client().download_to_file(c.url, folder_ / "x.jar", kMiB);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, HttpErrorKind::UntrustedUrl) << c.url;
    EXPECT_EQ(result.error().url, c.refused);
    EXPECT_EQ(result.error().message,
              "Refused a URL outside the trusted download hosts: " + c.refused);
  }
  EXPECT_EQ(never_hits_, 0);
  EXPECT_TRUE(folder_entries(folder_.path()).empty());
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  // /chain/N/K redirects to /chain/N/K+1 until K reaches N: N redirects in all.
  upstream_.server().Get(R"(/chain/(\d+)/(\d+))",
                         [](const httplib::Request& req, httplib::Response& res) {
                           const int length = std::stoi(req.matches[1]);
                           const int step = std::stoi(req.matches[2]);
                           if (step == length) {
                             res.set_content("end of chain", "text/plain");
                             return;
                           }
                           res.status = 302;
                           // The Location is a bare number, which replaces the last path segment:
                           // from /chain/10/0 the value 1 resolves to /chain/10/1.
                           res.set_header("Location", std::to_string(step + 1));
                         });

  // Ten redirects is the largest number still followed. /chain/10/0 reaches /chain/10/10 after
  // exactly ten hops, while /chain/11/0 is still being redirected at /chain/11/10, and that
  // eleventh redirect becomes the error.
  auto ten = client().request({.url = "https://meta.fabricmc.net/chain/10/0"}, kMiB);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end of chain");
  EXPECT_EQ(ten->url, "https://meta.fabricmc.net/chain/10/10");

  auto eleven = client().request({.url = "https://meta.fabricmc.net/chain/11/0"}, kMiB);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpErrorKind::TooManyRedirects);
  EXPECT_EQ(eleven.error().message, "Too many redirects");
}

// Sends the same 65536 bytes in two ways. /sized announces its length up front, while /chunked has
// no Content-Length, so there the excess can only be noticed by counting bytes as they arrive.
// Both must end in the same error.
TEST_F(HttpClientTest, BodyOverTheCapIsAnErrorAndLeavesNoFile) {
  const std::string big(64 * 1024, 'b');
  upstream_.server().Get("/sized", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  upstream_.server().Get("/chunked", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&big](size_t, httplib::DataSink& sink) {
                                       sink.write(big.data(), big.size());
                                       sink.done();
                                       return true;
                                     });
  });

  for (const std::string path : {"/sized", "/chunked"}) {
    const std::string url = "https://cdn.modrinth.com" + path;
    // The cap is one byte below the body size, 65536 - 1 = 65535, which is the number the message
    // must quote.
    auto download = client().download_to_file(url, folder_ / "x.bin", big.size() - 1);
    ASSERT_FALSE(download) << path;
    EXPECT_EQ(download.error().kind, HttpErrorKind::BodyTooLarge) << path;
    EXPECT_EQ(download.error().message,
              "The response from " + url + " is larger than the limit of 65535 bytes.");
    EXPECT_TRUE(folder_entries(folder_.path()).empty()) << path;

    auto in_memory = client().request({.url = url}, 1000);
    ASSERT_FALSE(in_memory) << path;
    EXPECT_EQ(in_memory.error().kind, HttpErrorKind::BodyTooLarge) << path;

    // The cap is inclusive: a body of exactly 65536 bytes under a limit of 65536 is accepted in
    // full.
    auto exactly = client().request({.url = url}, big.size());
    ASSERT_TRUE(exactly) << path << ": " << exactly.error().message;
    EXPECT_EQ(exactly->body, big);
  }
}

// Checks that the client ends the transfer instead of reading to the end and complaining
// afterwards. The stream would be 64 KiB * 1024 = 64 MiB, the cap is 1 MiB, and the server must
// have handed over less than half the stream, 32 MiB. The wide margin allows for data already
// sitting in socket buffers.
TEST_F(HttpClientTest, TransferStopsSoonAfterTheCapIsPassed) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1024;  // 64 MiB if nobody stops it
  std::atomic<std::size_t> sent = 0;
  upstream_.server().Get("/endless", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&sent](size_t, httplib::DataSink& sink) {
                                       const std::string chunk(kChunk, 'e');
                                       for (std::size_t i = 0; i < kChunks; ++i) {
                                         // A failed write means the connection is gone, so the
                                         // provider gives up. Only chunks that were accepted are
                                         // added to sent.
                                         if (!sink.write(chunk.data(), chunk.size())) {
                                           return false;
                                         }
                                         sent += chunk.size();
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  auto result =
      client().download_to_file("https://cdn.modrinth.com/endless", folder_ / "e.bin", kMiB);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::BodyTooLarge);
  // Whatever socket buffers absorbed, far less than the whole stream went out.
  EXPECT_LT(sent.load(), kChunk * kChunks / 2);
}

TEST_F(HttpClientTest, StalledUpstreamIsAbandonedByTheLowSpeedRule) {
  std::promise<void> release;
  // The future is shared because httplib stores handlers in a copyable std::function, and a plain
  // std::future cannot be copied. The 8 second bound keeps the server thread from waiting forever,
  // and if the client did not give up first it would receive a normal response and the test would
  // fail.
  upstream_.server().Get("/stall", [held = release.get_future().share()](const httplib::Request&,
                                                                         httplib::Response& res) {
    held.wait_for(8s);
    res.set_content("too late", "text/plain");
  });
  HttpClientOptions options = upstream_.client_options();
  options.low_speed_limit = 1;
  options.low_speed_time = 1s;
  options.total_timeout.reset();  // only the low-speed rule can end this

  auto result = HttpClient(options).request({.url = "https://cdn.modrinth.com/stall"}, kMiB);
  // Wakes the handler so that its server thread can finish without waiting out the rest of the 8
  // seconds.
  release.set_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << result.error().message;
}

// The same 404 is read differently by the two entry points. A download has no use for an error
// page, so it fails and writes no file, whereas request hands over status, headers and body for
// the caller to judge.
TEST_F(HttpClientTest, FailedStatusIsADownloadErrorButARequestResponse) {
  upstream_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"not_found"})", "application/json");
  });
  auto download =
      client().download_to_file("https://cdn.modrinth.com/missing", folder_ / "m.jar", kMiB);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().kind, HttpErrorKind::Status);
  EXPECT_EQ(download.error().status, 404);
  EXPECT_EQ(download.error().message,
            "The download from https://cdn.modrinth.com/missing failed with status 404 Not Found.");
  EXPECT_TRUE(folder_entries(folder_.path()).empty());

  auto response = client().request({.url = "https://cdn.modrinth.com/missing"}, kMiB);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->status_text(), "404 Not Found");
  EXPECT_EQ(response->body, R"({"error":"not_found"})");
  // The server sent the name as Content-Type, so finding it in capitals shows that header lookup
  // ignores case.
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
}

// After a 303 the client must fetch the target with GET and no body. X-Token is kept because the
// relative Location stays on the same origin.
TEST_F(HttpClientTest, PostSendsBodyAndHeadersAndSeeOtherTurnsIntoGet) {
  std::vector<std::string> seen;
  upstream_.server().Post("/submit", [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.method + " " + req.get_header_value("X-Token") + " " + req.body);
    res.status = 303;
    res.set_header("Location", "/result");
  });
  upstream_.server().Get("/result", [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.method + " " + req.get_header_value("X-Token") + " " + req.body);
    res.set_content("accepted", "text/plain");
  });

  HttpRequest request{.method = "POST",
                      .url = "https://api.adoptium.net/submit",
                      .headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}},
                      .body = R"({"n":1})"};
  auto response = client().request(request, kMiB);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "accepted");
  // Each entry is method, token and body joined by spaces, so the trailing space in the second one
  // stands for an empty body.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(POST abc {"n":1})", "GET abc "}));
}

// Each request is refused by checks on the URL, method or headers. The CR LF case matters most:
// sent as is, the value would end its line and X-B would arrive as a header of its own.
TEST_F(HttpClientTest, MalformedRequestsAreRefusedWithoutTraffic) {
  struct Case {
    HttpRequest request;
    std::string message;
  };
  // The NUL case passes an explicit length of 3, because building the string from the literal
  // alone would stop at the NUL and leave a harmless "a".
  const Case cases[] = {
      {{.url = "cdn.modrinth.com/data/x.jar"}, "'cdn.modrinth.com/data/x.jar' is not a valid URL."},
      {{.url = "file:///etc/passwd"},
       "Only http and https URLs can be fetched: file:///etc/passwd"},
      {{.method = "get", .url = "https://cdn.modrinth.com/data/x.jar"},
       "The HTTP method 'get' is not valid."},
      {{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"X-A", "1\r\nX-B: 2"}}},
       "The value of the HTTP header 'X-A' contains a control character."},
      {{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"X-A", "1\x01"}}},
       "The value of the HTTP header 'X-A' contains a control character."},
      {{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"X-A", "a\x7f"}}},
       "The value of the HTTP header 'X-A' contains a control character."},
      {{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"X-A", std::string("a\0b", 3)}}},
       "The value of the HTTP header 'X-A' contains a control character."},
      {{.url = "https://cdn.modrinth.com/data/x.jar", .headers = {{"Bad Name", "1"}}},
       "The HTTP header name 'Bad Name' is not valid."},
  };
  for (const Case& c : cases) {
    auto result = client().request(c.request, kMiB);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, HttpErrorKind::InvalidRequest);
    EXPECT_EQ(result.error().message, c.message);
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_hosts_.empty());
}

}  // namespace
}  // namespace dravik::core::net
