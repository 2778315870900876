#pragma once
// Scripted upstream servers for the tests of this folder: a listener on
// 127.0.0.1 in the test's own event loop whose connections run a coroutine that
// the test writes, with helpers to read a request and to drive coroutines to
// their end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/stream.hpp"

namespace morv_proxy::server::testing {

using namespace morv_proxy::http;

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Drives the loop until `task` has finished and returns its result; an exception
// that ends the task is thrown here. Timers of connections may stay armed, so the
// loop does not run dry by itself.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  // A loop that ran out of work earlier stays stopped until restarted.
  if (io.stopped()) io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await std::move(task);
        out.emplace(std::move(result));
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  while (!done) {
    if (io.run_one() == 0) throw std::runtime_error("the task never finished");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  if (io.stopped()) io.restart();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.run_one() == 0) throw std::runtime_error("the task never finished");
  }
  if (failure) std::rethrow_exception(failure);
}

// Reads one request: the head and a body of its content-length. Empty at the
// end of the stream.
inline asio::awaitable<std::string> read_request(tcp::socket& s, std::string& pending) {
  char buf[8192];
  while (true) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::string head = pending.substr(0, end + 4);
      // The request line is not a status line; look for the length field by hand.
      const auto at = head.find("content-length: ");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        std::string request = pending.substr(0, end + 4 + length);
        pending.erase(0, request.size());
        co_return request;
      }
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) co_return std::string();
    pending.append(buf, n);
  }
}

inline asio::awaitable<void> send(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
}

// A listener whose every connection runs `script`.
class Peer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket)>;

  Peer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~Peer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  morv_ir::SocketAddr addr() const {
    return morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1),
                               acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(acceptor_.get_executor(), script_(std::move(s)), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  Script script_;
  int accepted_ = 0;
};

// The whole body as the client would receive it, and the error that ended it.
struct Drained {
  std::string bytes;
  std::string error;
  std::size_t frames = 0;
};

inline asio::awaitable<Drained> drain(Body& body) {
  Drained out;
  while (true) {
    Body::Frame f = co_await body.next_frame();
    if (f.kind == Body::Frame::Kind::End) co_return out;
    if (f.kind == Body::Frame::Kind::Error) {
      out.error = f.error ? f.error->message() : "error";
      co_return out;
    }
    out.bytes.append(static_cast<const char*>(f.data.data()), f.data.size());
    ++out.frames;
  }
}

// An incoming body that yields scripted frames; a pause stands for a client that
// sends nothing for a while.
class ScriptedBody final : public RequestBody {
 public:
  struct Pause {
    Duration d;
  };
  using Step = std::variant<std::string, morv_core::IoError, Pause>;

  ScriptedBody(std::vector<Step> steps, std::optional<std::uint64_t> length = std::nullopt)
      : steps_(std::move(steps)), length_(length) {}

  std::optional<std::uint64_t> length() const noexcept override { return length_; }
  bool finished() const noexcept override { return next_ == steps_.size(); }
  asio::awaitable<morv_core::IoResult<std::string_view>> read() override {
    while (next_ < steps_.size()) {
      Step& step = steps_[next_++];
      if (auto* p = std::get_if<Pause>(&step)) {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor);
        t.expires_after(p->d);
        co_await t.async_wait(kTuple);
        continue;
      }
      if (auto* e = std::get_if<morv_core::IoError>(&step)) co_return std::unexpected(*e);
      co_return std::string_view(std::get<std::string>(step));
    }
    co_return std::string_view{};
  }

 private:
  std::vector<Step> steps_;
  std::optional<std::uint64_t> length_;
  std::size_t next_ = 0;
};

}  // namespace morv_proxy::server::testing
