#pragma once
// A stored asynchronous completion that another thread finishes later: the
// waiter's handler, kept with a work guard on its executor, is run there by
// post, never inline in the thread that completes it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace morv_k8s::kube::detail {

template <class Arg>
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Posts the handler with `arg` to its executor; call once.
  virtual void complete(Arg arg) = 0;
};

template <class Arg, class Handler>
class HandlerOp final : public PendingOp<Arg> {
 public:
  explicit HandlerOp(Handler h)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))),
        handler_(std::move(h)) {}

  void complete(Arg arg) override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), arg, work = std::move(work_)]() mutable {
      std::move(h)(arg);
    });
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

template <class Arg, class Handler>
std::unique_ptr<PendingOp<Arg>> make_pending(Handler&& h) {
  return std::make_unique<HandlerOp<Arg, std::decay_t<Handler>>>(std::forward<Handler>(h));
}

}  // namespace morv_k8s::kube::detail
