#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/process/docker_driver/engine_stream.hpp"

namespace dravik::server::process::docker {

// One Engine answer, whatever its status.
struct EngineAnswer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> api_version;  // the Api-Version header
};

struct EngineRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // path and query
  std::optional<std::string> json_body;
};

// Where an attach failed: the three steps have sentences of their own.
struct AttachError {
  enum class Step { attach, write, flush };
  Step step = Step::attach;
  std::string text;
};

// What a followed log stream reports back. `line` answers false once its
// receiver has gone, which ends the stream; `failed` gets the reason a stream
// ended early. Both run on the client's own thread.
struct LogFollow {
  std::function<bool(std::string line)> line;
  std::function<void(const std::string& why)> failed;
};

// 200 to 299, 304 and 101: what the Engine answers when a call did its work
// (stopping a stopped container is 304).
bool is_success_status(unsigned status);

// The Docker Engine API over its Unix socket, one connection per request,
// on one event-loop thread of its own. Every call but follow() blocks its
// caller until the answer is read or `timeout` has passed (the exchange is
// then abandoned); a followed log holds no thread while it waits for output.
// Errors are the transport's text; an Engine error answer is an answer.
class EngineClient {
 public:
  explicit EngineClient(std::filesystem::path socket);
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  std::expected<EngineAnswer, std::string> call(EngineRequest request, std::chrono::milliseconds timeout);

  // POSTs `target` upgraded to a raw connection, writes `bytes` to the
  // container's input, ends it and closes without reading any output.
  std::expected<void, AttachError> attach(std::string target, std::string bytes, std::chrono::milliseconds timeout);

  // GETs `target` and hands its lines to `follow` until the stream ends.
  // `timeout` bounds only the wait for the answer's head: a quiet server may
  // write nothing for hours. `tty` tells the log's form when the answer does
  // not say. Returns at once.
  void follow(std::string target, bool tty, std::chrono::milliseconds timeout, LogFollow follow);

 private:
  struct Loop;
  std::filesystem::path socket_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace dravik::server::process::docker
