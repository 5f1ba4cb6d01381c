#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <utility>

namespace dravik::server::web::routing {

// Resumes `handler` with `value` on the event loop of `work`, an executor
// that tracks outstanding work: it kept the loop running while the result was
// computed on another thread. The work travels inside the posted call and
// ends on the loop's own thread, after the handler ran. The calling thread (a
// worker) keeps nothing of the request's strand once the call is queued: a
// strand's copies share its state, and the last one let go on the worker
// after the resumed request had let its loop end and be destroyed would
// reach into the destroyed loop (a use after free on a busy machine). So the
// call is queued on the loop itself, through an untracked copy of its
// executor (a pointer, nothing shared), and moves onto the strand from the
// loop's thread. The worker must still end before the loop is destroyed: the
// pools are drained first.
template <class Handler, class Value>
void resume_with(boost::asio::any_io_executor work, Handler handler, Value value) {
  namespace asio = boost::asio;
  std::optional<asio::any_io_executor> loop;
  if (const auto* strand = work.target<asio::strand<asio::any_io_executor>>()) {
    loop.emplace(asio::prefer(strand->get_inner_executor(), asio::execution::outstanding_work.untracked));
  }
  auto resume = [handler = std::move(handler), value = std::move(value), work = std::move(work)]() mutable {
    const asio::any_io_executor own = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(own, [handler = std::move(handler), value = std::move(value), work = std::move(work)]() mutable {
      std::move(handler)(std::move(value));
    });
  };
  // A loop's executor that is no strand shares nothing with its copies.
  if (!loop) return resume();
  asio::post(*loop, std::move(resume));
}

}  // namespace dravik::server::web::routing
