#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/http_options.hpp"
#include "tests/fixtures/fake_upstream.hpp"

namespace dravik::core::api::testing {

inline constexpr std::string_view kCurseForgeHost = "api.curseforge.com";
inline constexpr std::string_view kModrinthHost = "api.modrinth.com";

struct Recorded {
  std::string method;
  std::string host;
  std::string target;  // path and query exactly as sent
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::vector<std::string> header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) values.push_back(it->second);
    return values;
  }
};

// Both platforms' API hosts on a fake HTTPS server that records every request
// and answers each path (query left out) with what the test set; other paths
// get 404 "no such path". The path "/stall" holds its answer until the stub is
// released or destroyed.
class PlatformStub {
 public:
  PlatformStub() : upstream_({std::string(kCurseForgeHost), std::string(kModrinthHost)}) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    upstream_.server().Get(".*", handle);
    upstream_.server().Post(".*", handle);
  }
  ~PlatformStub() { release(); }

  void answer_with(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_signal_.notify_all();
  }

  // The platform clients' own options, routed here and trusting the test authority.
  core::net::HttpClientOptions routed(core::net::HttpClientOptions options,
                                      std::chrono::seconds low_speed_time = std::chrono::seconds(5)) const {
    const auto test = upstream_.client_options();
    options.proxy = test.proxy;
    options.ca_info = test.ca_info;
    options.connect_to = test.connect_to;
    options.low_speed_limit = 1;
    options.low_speed_time = low_speed_time;
    return options;
  }

 private:
  struct Answer {
    int status = 404;
    std::string body = "no such path";
  };

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    requests_.push_back({req.method, req.get_header_value("Host"), req.target,
                         {req.headers.begin(), req.headers.end()}, req.body});
    if (req.path == "/stall") {
      // Bounded, so a test that forgets to release cannot hang the run.
      released_signal_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
      return;
    }
    const auto found = answers_.find(req.path);
    const Answer reply = found == answers_.end() ? Answer{} : found->second;
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  mutable std::mutex mutex_;
  std::condition_variable released_signal_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Recorded> requests_;
  tests::FakeUpstream upstream_;  // last: its threads stop before the state they use goes
};

}  // namespace dravik::core::api::testing
