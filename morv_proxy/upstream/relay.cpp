/*
 * Carries a response body from an upstream connection to the client's body channel and settles
 * what becomes of the connection afterwards. Control enters at finish, which pools the connection,
 * starts pump_body as a separate coroutine, or stores a closure that later runs the tunnel. The
 * pump picks one of three loops by framing; each passes on the bytes already buffered, waits for
 * the client's demand, and only then reads more. A true result means the buffer was empty at the
 * end of the framing, which the connection needs before it may be pooled again.
 */
#include "morv_proxy/upstream/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/upstream/chunked.hpp"
#include "morv_proxy/upstream/tunnel.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

namespace tunnel = morv_proxy::upstream::tunnel;

namespace asio = boost::asio;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
using morv_core::event::kv;

// Reads of a streamed body.
constexpr std::size_t kPumpRead = 65536;

// is_client_gone matches this exact text, so the two must change together.
IoError client_gone() { return IoError(ErrorKind::BrokenPipe, "client went away"); }

IoError upstream_truncated() {
  return IoError(ErrorKind::UnexpectedEof, "upstream closed without close_notify");
}

IoError request_timed_out() { return IoError(ErrorKind::TimedOut, "request timed out"); }

// The kind alone is not enough: a broken pipe with another message counts as an upstream failure,
// which pump_body logs and passes on.
bool is_client_gone(const IoError& e) {
  return e.kind() == ErrorKind::BrokenPipe && e.message() == "client went away";
}

// Sends a copy of `bytes` as one chunk.
asio::awaitable<IoResult<void>> send_copy(BodySender& sender, std::string_view bytes) {
  // A pump may come here with nothing buffered, as pump_to_eof does when no body bytes followed
  // the head; no empty item is sent then.
  if (bytes.empty()) co_return IoResult<void>{};
  // g++ 12 miscompiles a co_await on a temporary inside a condition.
  BodyItem item = Bytes::copy(bytes);
  const bool sent = co_await sender.send(std::move(item));
  if (!sent) co_return std::unexpected(client_gone());
  co_return IoResult<void>{};
}

// Waits until the client's end asks for more (see BodySender::wanted), leaving the upstream
// unread meanwhile; the buffer's room goes while it waits. Called only when it is not asking.
asio::awaitable<IoResult<void>> await_demand(UpStream& conn, BodySender& sender) {
  // The pumps call this only after draining the buffer, so no body bytes are waiting in it.
  if (conn.buffer().empty()) conn.buffer().reset();
  const bool wanted = co_await sender.until_wanted();
  if (!wanted) co_return std::unexpected(client_gone());
  co_return IoResult<void>{};
}

// Sends at most `length` bytes, however many are buffered. With length 100 and 120 bytes at hand,
// 100 go out, 20 stay in the buffer and the result is false; a length of 0 returns without
// reading.
asio::awaitable<IoResult<bool>> pump_fixed(UpStream& conn, std::uint64_t length, BodySender& sender,
                                           BodyTimeouts t) {
  ReadBuffer& buffer = conn.buffer();
  std::uint64_t sent = 0;
  while (true) {
    const std::uint64_t left = length - sent;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (take > 0) {
      auto r = co_await send_copy(sender, buffer.data().substr(0, take));
      if (!r) co_return std::unexpected(r.error());
      // Consumed only after the send, because the view handed to send_copy points into this
      // buffer.
      buffer.consume(take);
      sent += take;
    }
    if (sent == length) co_return buffer.empty();
    if (!sender.wanted()) {
      auto asked = co_await await_demand(conn, sender);
      if (!asked) co_return std::unexpected(asked.error());
    }
    // Never asks for more than the body still lacks: 200000 bytes left give a read of 65536, 1000
    // left give 1000.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kPumpRead));
    // Checked after the wait for demand, since a slow client may have used up the request's time
    // meanwhile.
    if (t.deadline.passed()) co_return std::unexpected(request_timed_out());
    auto n = co_await conn.read_more(want, t.deadline.left(t.read));
    if (!n) co_return std::unexpected(n.error());
    // The declared length has not been reached here, so an end of stream is an error and not the
    // end of the body.
    if (*n == 0) co_return std::unexpected(upstream_closed());
  }
}

// Gathers decoded data in `out` across several decoder steps, so that many small upstream chunks
// reach the client as one item. If a step fails, what `out` holds at that moment is dropped
// unsent.
asio::awaitable<IoResult<bool>> pump_chunked(UpStream& conn, BodySender& sender, BodyTimeouts t) {
  ReadBuffer& buffer = conn.buffer();
  ChunkedDecoder decoder;
  std::string out;
  while (true) {
    // Everything decodable from the bytes at hand leaves as one chunk of at most 64 KiB.
    while (!decoder.done() && !buffer.empty() && out.size() < ChunkedDecoder::kMaxPiece) {
      const std::string_view data = buffer.data();
      // The decoder sees no more input than `out` has room for, which keeps the piece within its
      // limit.
      const std::size_t room = ChunkedDecoder::kMaxPiece - out.size();
      auto step = decoder.step(data.substr(0, std::min(data.size(), room)));
      if (!step) co_return std::unexpected(step.error());
      out.append(step->data);
      buffer.consume(step->consumed);
    }
    if (!out.empty()) {
      BodyItem item = Bytes::take(std::move(out));
      // A moved-from string has an unspecified value, and the loop goes on to test the size of
      // `out`.
      out = std::string();
      const bool sent = co_await sender.send(std::move(item));
      if (!sent) co_return std::unexpected(client_gone());
    }
    if (decoder.done()) co_return buffer.empty();
    // When the piece filled up before the buffer ran dry, the loop decodes the rest first, without
    // waiting or reading.
    if (buffer.empty()) {
      if (!sender.wanted()) {
        auto asked = co_await await_demand(conn, sender);
        if (!asked) co_return std::unexpected(asked.error());
      }
      if (t.deadline.passed()) co_return std::unexpected(request_timed_out());
      auto n = co_await conn.read_more(kPumpRead, t.deadline.left(t.read));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(upstream_closed());
    }
  }
}

asio::awaitable<IoResult<bool>> pump_to_eof(UpStream& conn, BodySender& sender, BodyTimeouts t) {
  ReadBuffer& buffer = conn.buffer();
  while (true) {
    auto r = co_await send_copy(sender, buffer.data());
    if (!r) co_return std::unexpected(r.error());
    buffer.consume(buffer.size());
    if (!sender.wanted()) {
      auto asked = co_await await_demand(conn, sender);
      if (!asked) co_return std::unexpected(asked.error());
    }
    if (t.deadline.passed()) co_return std::unexpected(request_timed_out());
    auto n = co_await conn.read_more(kPumpRead, t.deadline.left(t.read));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      // Over TLS only close_notify tells the end of the body from a cut connection.
      if (conn.truncated()) co_return std::unexpected(upstream_truncated());
      // The upstream has closed, so the connection can't be reused even though the body is
      // complete.
      co_return false;
    }
  }
}

// Everything the pump needs, held by value because it runs on after finish has returned. It is
// filled by position there, so the order of the fields matters.
struct PumpTask {
  UpStream conn;
  Framing framing;
  std::uint64_t length;
  BodySender sender;
  bool reusable;
  PoolKey key;
  KeepIdle keep;
  BodyTimeouts timeouts;
};

// Takes the task by value: the coroutine frame then owns the connection and the sender that pump
// uses by reference.
asio::awaitable<void> pump_body(PumpTask task) {
  auto done = co_await pump(task.conn, task.framing, task.length, task.sender, task.timeouts);
  if (done) {
    if (task.reusable && *done) {
      local<ConnPool>().put(std::move(task.key), std::move(task.conn), task.keep);
    }
    co_return;
  }
  // Nobody is left to receive a failure, and the upstream did nothing wrong, so there is neither a
  // warning nor an error item.
  if (is_client_gone(done.error())) co_return;
  server_events().warn("upstream body failed mid-stream", kv("addr", task.key.addr.to_string()),
                       kv("err", done.error().message()));
  // The response has already been handed over, so the failure can only travel through the body
  // channel.
  BodyItem failure = std::unexpected(done.error());
  co_await task.sender.send(std::move(failure));
}

// An upstream connection waiting for the client's side of an upgrade.
struct TunnelState {
  TunnelState(UpStream c, const morv_ir::SocketAddr& a, Duration idle_limit)
      : conn(std::move(c)), addr(a), idle(idle_limit) {}
  // Runs when the last shared owner lets go; `started` tells an upgrade that never happened from a
  // tunnel that ran.
  ~TunnelState() {
    if (!started) {
      server_events().debug(
          "client upgrade did not complete",
          kv("err", std::string_view("the client connection ended before the upgrade")));
    }
  }
  UpStream conn;
  morv_ir::SocketAddr addr;
  Duration idle;
  bool started = false;
};

// The shared pointer is taken by value, so the connection lives as long as the tunnel does.
// `client` is a reference and must outlive the coroutine.
asio::awaitable<void> run_tunnel(std::shared_ptr<TunnelState> state, UpgradedIo& client) {
  state->started = true;
  const tunnel::TunnelEnd end = co_await tunnel::tunnel(client, state->conn, state->idle);
  if (end == tunnel::TunnelEnd::IdleTimeout) {
    server_events().debug("upgraded connection timed out", kv("addr", state->addr.to_string()));
  }
}

}  // namespace

// `length` matters only for Framing::ContentLength; the other loops find the end in the stream
// itself.
asio::awaitable<IoResult<bool>> pump(UpStream& conn, Framing framing, std::uint64_t length,
                                     BodySender& sender, BodyTimeouts timeouts) {
  switch (framing) {
    case Framing::ContentLength:
      co_return co_await pump_fixed(conn, length, sender, timeouts);
    case Framing::Chunked:
      co_return co_await pump_chunked(conn, sender, timeouts);
    case Framing::UntilClose:
      break;
  }
  co_return co_await pump_to_eof(conn, sender, timeouts);
}

Response finish(BodyOutcome&& outcome, const PoolKey& key, KeepIdle keep, BodyTimeouts timeouts,
                PendingUpgrade* upgrade) {
  return std::visit(
      [&](auto& v) -> Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BodyOutcome::CompleteReusable>) {
          local<ConnPool>().put(key, std::move(v.conn), keep);
        } else if constexpr (std::is_same_v<T, BodyOutcome::Stream>) {
          // Fetched before the call, because arguments are evaluated in no fixed order and v.conn
          // is moved from in one of them.
          const auto executor = v.conn.socket().get_executor();
          asio::co_spawn(executor,
                         pump_body(PumpTask{std::move(v.conn), v.framing, v.length,
                                            std::move(v.sender), v.reusable, key, keep, timeouts}),
                         morv_core::task::logged(server_events(), "upstream body pump"));
        } else if constexpr (std::is_same_v<T, BodyOutcome::Upgrade>) {
          if (upgrade != nullptr) {
            // The client connection runs the tunnel once it has written the 101.
            auto state = std::make_shared<TunnelState>(std::move(v.conn), key.addr, timeouts.read);
            // The lambda is not itself a coroutine: run_tunnel copies `state` into its own frame,
            // so the tunnel does not depend on the closure staying alive.
            upgrade->owner = [state](UpgradedIo& client) { return run_tunnel(state, client); };
          } else {
            server_events().warn("upstream answered 101 to a request that did not ask to upgrade",
                                 kv("addr", key.addr.to_string()));
          }
        }
        return std::move(v.response);
      },
      outcome.value);
}

}  // namespace morv_proxy::upstream
