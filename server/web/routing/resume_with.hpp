#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <utility>

namespace dravik::server::web::routing {

// Resumes `handler` with `value` on the event loop of `work`, an executor
// that tracks outstanding work: it kept the loop running while the result was
// computed on another thread. The work travels inside the posted call and
// ends on the loop's own thread, after the handler ran. Let go on the calling
// thread once the call is queued, it could reach into a loop that the resumed
// request had meanwhile let end and that was destroyed (a use after free on a
// busy machine).
template <class Handler, class Value>
void resume_with(boost::asio::any_io_executor work, Handler handler, Value value) {
  namespace asio = boost::asio;
  const asio::any_io_executor loop = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(loop, [handler = std::move(handler), value = std::move(value), work = std::move(work)]() mutable {
    std::move(handler)(std::move(value));
  });
}

}  // namespace dravik::server::web::routing
