/*
 * Checks the collecting and streaming of request bodies against scripted frames, pauses and read
 * errors that stand in for a client. The collecting tests look at the size limit, the timeout of
 * each wait and the bound. The streaming test writes to a peer over a socket and compares the raw
 * bytes received as well as the error text. The coroutines of a test run on the fixture's
 * io_context.
 */
#include "morv_proxy/http/request_body.hpp"

#include <gtest/gtest.h>

#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::http {

using namespace morv_proxy::server;
namespace {

using namespace std::chrono_literals;
using namespace testing;
using morv_core::IoError;
using morv_core::IoResult;

// Cuts `total` bytes into frames of `piece`, the last one taking the rest: 1001 by 300 gives 300,
// 300, 300 and 101. A total of 0 gives no frames. `piece` must not be 0, or the loop would not
// end.
std::vector<ScriptedBody::Step> pieces(std::size_t total, std::size_t piece) {
  std::vector<ScriptedBody::Step> out;
  for (std::size_t at = 0; at < total; at += piece) {
    out.emplace_back(std::string(std::min(piece, total - at), 'b'));
  }
  return out;
}

class RequestBodyTest : public ::testing::Test {
 protected:
  std::expected<Bytes, CollectError> collect(ScriptedBody& body, std::uint64_t limit,
                                             Duration timeout = 10s) {
    return run(io, collect_limited(body, limit, timeout));
  }
  asio::io_context io;
};

TEST_F(RequestBodyTest, CollectsUnderTheLimit) {
  struct Case {
    const char* name;
    std::size_t total;
    std::uint64_t limit;
    std::optional<CollectError> error;
  };
  // The cases sit on both sides of the boundary: after three frames 900 bytes are held, so a last
  // frame of 101 breaks the limit of 1000 and one of 100 meets it exactly.
  const Case cases[] = {
      {"1001 bytes against 1000", 1001, 1000, CollectError::TooLarge},
      {"1001 bytes without a limit", 1001, 0, std::nullopt},
      {"exactly the limit", 1000, 1000, std::nullopt},
      {"empty body", 0, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedBody body(pieces(c.total, 300));
    const auto got = collect(body, c.limit);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
      EXPECT_EQ(status_of(got.error()), 413) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->size(), c.total) << c.name;
    }
  }
}

TEST_F(RequestBodyTest, EachFrameHasItsOwnTimeout) {
  // A slow body passes as long as no single wait is too long.
  ScriptedBody slow({std::string("a"), ScriptedBody::Pause{30ms}, std::string("b"),
                     ScriptedBody::Pause{30ms}, std::string("c")});
  const auto whole = collect(slow, 0, 10s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->view(), "abc");

  // The frame already read does not help: the second wait alone outlasts 50ms, and the whole
  // collection fails.
  ScriptedBody stalled({std::string("a"), ScriptedBody::Pause{10s}, std::string("b")});
  const auto late = collect(stalled, 0, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CollectError::TimedOut);
  EXPECT_EQ(status_of(late.error()), 408);

  ScriptedBody broken({std::string("a"), IoError(morv_core::ErrorKind::ConnectionReset, "reset")});
  const auto failed = collect(broken, 0);
  ASSERT_FALSE(failed);
  // The client's fault, never the upstream's.
  EXPECT_EQ(status_of(failed.error()), 400);
}

TEST_F(RequestBodyTest, CollectUpToStopsPastTheBound) {
  // The frames are 40000, 40000 and 20000 bytes. The second brings the total to 80000, past 65536,
  // so reading stops with the last frame still in the body.
  ScriptedBody big(pieces(100000, 40000));
  const auto first = run(io, collect_up_to(big, 65536, 10s));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(first->bytes.size(), 80000u);
  EXPECT_FALSE(big.finished());

  // 40000 and 25536 bytes add up to exactly the bound, which still counts as complete.
  ScriptedBody small(pieces(65536, 40000));
  const auto all = run(io, collect_up_to(small, 65536, 10s));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->complete);
  EXPECT_EQ(all->bytes.size(), 65536u);
}

TEST_F(RequestBodyTest, StreamsToTheUpstream) {
  struct Case {
    const char* name;
    std::vector<ScriptedBody::Step> steps;
    std::optional<std::uint64_t> length;
    std::string prefix;
    std::string want;   // bytes the upstream receives
    std::string error;  // the write's error
    Duration client_body = 10s;
    std::uint64_t limit = 0;
  };
  // For a failing case `want` is what went out before the failure, and the chunked ones show no
  // closing "0" chunk. Under the limit of 8, "hello" is sent with 5 bytes counted, then " world"
  // would make 11 and is refused.
  const Case cases[] = {
      {"declared length", {std::string("hello "), std::string("world")}, 11, "", "hello world", ""},
      {"prefix first", {std::string("world")}, 11, "hello ", "hello world", ""},
      {"chunked without a length",
       {std::string("hello"), std::string(" world")},
       std::nullopt,
       "ab",
       "2\r\nab\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       ""},
      {"longer than declared",
       {std::string("0123456789"), std::string("x")},
       10,
       "",
       "0123456789",
       "client body exceeded its declared length"},
      {"client body fails",
       {std::string("ab"), IoError(morv_core::ErrorKind::ConnectionReset, "reset")},
       4,
       "",
       "ab",
       "client body failed"},
      {"client body malformed",
       {std::string("ab"),
        IoError(morv_core::ErrorKind::InvalidData, "invalid chunked request body")},
       std::nullopt,
       "",
       "2\r\nab\r\n",
       "invalid client body"},
      {"client stops sending",
       {std::string("ab"), ScriptedBody::Pause{10s}},
       4,
       "",
       "ab",
       "client body timed out",
       50ms},
      {"longer than the limit",
       {std::string("hello"), std::string(" world")},
       std::nullopt,
       "",
       "5\r\nhello\r\n",
       "client body too large",
       10s,
       8},
  };
  for (const Case& c : cases) {
    std::string received;
    bool closed = false;
    // The peer reads until the connection ends, then sets `closed`; the bytes are compared only
    // after that, so none are still on the way.
    Peer peer(io, [&](tcp::socket s) -> asio::awaitable<void> {
      char buf[4096];
      while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        received.append(buf, n);
      }
      closed = true;
    });
    ScriptedBody incoming(c.steps, c.length);
    // `incoming` is declared before `body` and so outlives it, as streaming requires.
    UpstreamBody body =
        UpstreamBody::streaming(incoming, c.length, Bytes::copy(c.prefix), {}, c.limit);
    EXPECT_TRUE(body.is_streaming());
    EXPECT_EQ(body.framed_length(), c.length) << c.name;
    if (c.length) {
      EXPECT_EQ(body.len(), *c.length) << c.name;
    }
    // The connection belongs to this coroutine and goes away with it, which lets the peer's read
    // loop finish. An empty string stands for a successful write.
    const std::string error = run(io, [&]() -> asio::awaitable<std::string> {
      auto conn = co_await UpStream::connect(peer.addr(), 10s);
      auto done = co_await body.write_to(*conn, 10s, c.client_body);
      co_return done ? std::string() : done.error().message();
    }());
    while (!closed) io.run_one();
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(received, c.want) << c.name;
  }
}

}  // namespace
}  // namespace morv_proxy::http
