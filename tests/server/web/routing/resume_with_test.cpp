#include "server/web/routing/resume_with.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace dravik::server::web::routing {
namespace {

namespace asio = boost::asio;

// A result computed on another thread resumes its request on the event loop,
// which may be stopped and destroyed as soon as the request has resumed (a
// test's server, the panel at shutdown). Nothing of the call may reach the
// loop after that: AddressSanitizer reports a use after free when the work
// tracking is let go on the computing thread after the resumed request, which
// a few rounds out of fifty did.
TEST(ResumeWith, TheValueArrivesOnTheLoopWhichMayEndRightAfter) {
  for (int round = 0; round < 500; ++round) {
    auto io = std::make_unique<asio::io_context>();
    asio::any_io_executor work = asio::prefer(io->get_executor(), asio::execution::outstanding_work.tracked);
    std::promise<std::thread::id> resumed_on;
    std::string received;
    auto handler = [&](std::string value) {
      received = std::move(value);
      resumed_on.set_value(std::this_thread::get_id());
    };
    std::thread loop([&] { io->run(); });
    std::thread computing([&, work = std::move(work)]() mutable {
      resume_with(std::move(work), std::move(handler), std::string("result"));
    });
    const std::thread::id on = resumed_on.get_future().get();
    io->stop();
    const std::thread::id loop_id = loop.get_id();
    loop.join();
    io.reset();
    computing.join();
    ASSERT_EQ(on, loop_id) << "round " << round;
    ASSERT_EQ(received, "result") << "round " << round;
  }
}

}  // namespace
}  // namespace dravik::server::web::routing
