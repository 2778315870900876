/*
 * Runs `exchange`, and then `finish` on what it yields, against peers in the same process that
 * send fixed bytes. Most tests go through `once`, which connects, sends one request, drains the
 * client response's body and counts the connections left idle in the pool; tests that need their
 * own timeouts, an abandoned body or several exchanges at a time drive the io_context themselves.
 * The pool is reached through the locals in scope, so tests that loop over cases and count idle
 * connections put fresh locals in scope for each case. A broken answer shows in one of two places:
 * as the exchange's error, or, once a body streams, as the body's error.
 */
#include "morv_proxy/upstream/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "morv_core/event.hpp"
#include "morv_proxy/upstream/relay.hpp"
#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
using namespace morv_proxy::server;
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Long enough that the tests are not meant to reach them. ReadTimeout replaces only the third with
// a short one.
const UpstreamTimeouts kTimeouts{10s, 10s, 10s, 10s};
// The pool key and the idle count must name the same slot, or `pooled` would read 0 whatever
// happened.
constexpr std::uint64_t kSlot = 7;

// The names differ, so that only the number of fields can be at fault: fields(2) is "x-f0: v" and
// "x-f1: v", each with its line end. The empty line that ends a head is left to the caller.
std::string fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "x-f" + std::to_string(i) + ": v\r\n";
  return out;
}

// Answers the request on `s` with `reply`, sent in pieces of `piece` bytes, and then closes when
// `close_after` is set. Its own coroutine with its own copies: it may run on after the test's
// exchange is over and its peer gone.
asio::awaitable<void> answer(tcp::socket s, std::string& request, std::string reply,
                             bool close_after, std::size_t piece) {
  std::string pending;
  // `request` is the one reference into the test's frame. It is written before the first byte of
  // the reply leaves and not touched afterwards, so an exchange that got an answer may end before
  // this coroutine does.
  request = co_await read_request(s, pending);
  // Zero means the whole reply at once; the loop below would not advance with it.
  if (piece == 0) {
    co_await send(s, reply);
  } else {
    asio::steady_timer pause(s.get_executor());
    // `substr` cuts the last piece short: 16 bytes in pieces of 7 leave as 7, 7 and 2.
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      co_await send(s, std::string_view(reply).substr(at, piece));
      // The pause gives the client time to read one piece before the next is sent; without it they
      // could arrive joined.
      pause.expires_after(1ms);
      co_await pause.async_wait(kTuple);
    }
  }
  // Returning destroys `s`, which closes the connection right behind the reply.
  if (close_after) co_return;
  // Hold the connection open until the client closes it.
  char c;
  // The close arrives as an error in the tuple, not as an exception, and is ignored: either way
  // the wait is over.
  co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
}

// One exchange against a peer that answers every request with `reply`.
class ExchangeTest : public ::testing::Test {
 protected:
  // On a failed exchange only `status` is set, to the error; the other fields keep their defaults,
  // so `pooled` is 0 without the pool having been asked.
  struct Result {
    morv_core::IoResult<int> status = 0;
    Response response;
    Drained body;
    std::size_t pooled = 0;
    std::string request;
  };

  // `head` sets only the flag handed to `exchange`; the request line still carries `method`. A
  // content-length is sent only with a non-empty `request_body`.
  Result once(std::string reply, bool head = false, bool close_after = false, std::size_t piece = 0,
              std::string_view method = "GET", std::string_view request_body = {}) {
    // Declared before `peer`, whose handler refers to it, so that it is destroyed after it.
    std::string request;
    Peer peer(io, [&request, reply, close_after, piece](tcp::socket s) {
      return answer(std::move(s), request, reply, close_after, piece);
    });
    Result out;
    std::string head_bytes = std::string(method) + " / HTTP/1.1\r\nhost: b\r\n";
    if (!request_body.empty()) {
      head_bytes += "content-length: " + std::to_string(request_body.size()) + "\r\n";
    }
    // The empty line comes last, since the content-length field may have been added in between.
    head_bytes += "\r\n";
    // The coroutine reaches its captures through the closure, a temporary that lives until `run`
    // has returned with the outcome.
    auto outcome = run(io, [&]() -> asio::awaitable<morv_core::IoResult<BodyOutcome>> {
      auto conn = co_await UpStream::connect(peer.addr(), 10s);
      if (!conn) co_return std::unexpected(conn.error());
      UpstreamBody body = UpstreamBody::buffered(Bytes::copy(request_body));
      co_return co_await exchange(std::move(*conn), kTimeouts, std::move(body), head_bytes, head);
    }());
    if (!outcome) {
      out.status = std::unexpected(outcome.error());
      return out;
    }
    const PoolKey key{kSlot, peer.addr(), std::nullopt};
    out.response = finish(std::move(*outcome), key, 8, {10s, {}}, nullptr);
    out.status = out.response.status;
    // The body has to be read to its end before the pool is counted: a streaming connection may be
    // pooled only then.
    out.body = run(io, drain(out.response.body));
    // A pump hands the connection back after its last chunk was taken.
    for (int i = 0; i < 100; ++i) io.poll();
    // The polls above run what is ready without waiting, so a connection still on its way back has
    // been given its turns before this count.
    out.pooled = local<ConnPool>().idle(kSlot);
    out.request = request;
    return out;
  }

  // Declared first and so destroyed last: a connection still held through `locals` must go before
  // the io_context its socket belongs to.
  asio::io_context io;
  GenerationLocals locals;
  // Puts `locals` in force for `local<...>()`, so it has to follow it in declaration order.
  LocalsScope scope{locals};
};

TEST_F(ExchangeTest, FramingTable) {
  // Above kMaxFullBody (65536), so this body streams instead of being read within the exchange.
  const std::string mb(1000000, 'm');
  struct Case {
    const char* name;
    std::string reply;
    bool head = false;
    bool close_after = false;
    std::string body;
    // Compared with the optional that `header` returns, so nullopt demands that the field is
    // absent.
    std::optional<std::string> length;  // the client response's content-length
    // One where the answer ended exactly at its framing. Zero where the upstream asks to close,
    // where the close is the framing, or where bytes are left over: after length 2, "abXYZ" leaves
    // "XYZ", which must not be taken for the next response.
    std::size_t pooled = 1;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, false,
       "0123456789", "10"},
      {"length, close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       false, false, "ab", "2", 0},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabXYZ", false, false,
       "ab", "2", 0},
      {"HEAD keeps the upstream's length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true,
       false, "", "10"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, false, "", std::nullopt},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, false,
       "", std::nullopt},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;name=value\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n",
       false, false, "Wiki", std::nullopt},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, false, "abc", std::nullopt},
      {"chunked, then surplus bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nHTTP/1.1", false,
       false, "abc", std::nullopt, 0},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, true, "until the end",
       std::nullopt, 0},
      {"interim heads are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, false, "x", "1"},
      {"a large body streams", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + mb, false,
       false, mb, "1000000"},
  };
  for (const Case& c : cases) {
    // With the fixture's locals, idle connections of earlier cases would be counted under the same
    // slot.
    GenerationLocals fresh;
    LocalsScope inner(fresh);
    const Result r = once(c.reply, c.head, c.close_after);
    ASSERT_TRUE(r.status.has_value()) << c.name << ": " << r.status.error().message();
    EXPECT_EQ(r.body.bytes, c.body) << c.name;
    EXPECT_EQ(r.body.error, "") << c.name;
    EXPECT_EQ(r.response.header("content-length"), c.length) << c.name;
    EXPECT_EQ(r.response.header("server"), signature()) << c.name;
    // Both fields describe the upstream connection only, so they must be gone even where the reply
    // carried them.
    EXPECT_FALSE(r.response.header("transfer-encoding")) << c.name;
    EXPECT_FALSE(r.response.header("connection")) << c.name;
    EXPECT_EQ(r.pooled, c.pooled) << c.name;
  }
}

// A small request leaves joined in one buffer, a larger one as head and body: either way the
// upstream reads the head and then the body, byte for byte, at every size around the joining limit.
TEST_F(ExchangeTest, BufferedRequestBodiesReachTheUpstreamWhole) {
  // The head as `once` builds it, up to the digits of the length.
  const std::string head = "POST / HTTP/1.1\r\nhost: b\r\ncontent-length: ";
  const std::size_t limit = 4096;
  // The head is 42 bytes here, and four digits with two line ends add 8. A body of 4096 - 42 - 8 =
  // 4046 thus makes a request of exactly 4096 bytes; its neighbours make 4095 and 4097. Changing
  // the head in `once` means changing `head` too, or these sizes miss the limit.
  const std::size_t sizes[] = {
      1,     100,   limit - head.size() - 9, limit - head.size() - 8, limit - head.size() - 7,
      limit, 300000};
  for (const std::size_t size : sizes) {
    GenerationLocals fresh;
    LocalsScope inner(fresh);
    std::string body(size, 'b');
    // A running alphabet shows bytes that were swapped or shifted, which a single repeated letter
    // would hide.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    const Result r =
        once("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, 0, "POST", body);
    ASSERT_TRUE(r.status.has_value()) << size << ": " << r.status.error().message();
    EXPECT_EQ(r.request, head + std::to_string(size) + "\r\n\r\n" + body) << size;
  }
}

TEST_F(ExchangeTest, Errors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    // The cut-off replies need the close to fail at once; on an open connection the exchange would
    // wait for its read timeout.
    bool close_after = true;
  };
  // The short body of 10 bytes is below kMaxFullBody, so it fails the exchange itself; a longer
  // one would fail later, in the client's body.
  const Case cases[] = {
      {"65 fields", "HTTP/1.1 200 OK\r\n" + fields(65) + "\r\n", "malformed upstream response"},
      {"a head of 70000 bytes", "HTTP/1.1 200 OK\r\nx-big: " + std::string(70000, 'b') + "\r\n\r\n",
       "upstream headers too large"},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", "upstream closed mid-response"},
      {"differing lengths", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab",
       "malformed upstream response"},
      // Guessing where such a body ends could leave part of it to be read as the next response.
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcdefg",
       "malformed upstream response"},
      {"a coding the relay cannot follow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "malformed upstream response"},
      {"status 099", "HTTP/1.1 099 Low\r\n\r\n", "malformed upstream response"},
      {"endless interim heads",
       [] {
         std::string s;
         // Two interim heads pass in FramingTable; twenty must be refused as malformed, not
         // reported as the close that follows them.
         for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       "malformed upstream response"},
      {"a short full body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "upstream closed mid-response"},
  };
  for (const Case& c : cases) {
    // No fresh locals are needed: a failed exchange does not get as far as `finish`, so nothing is
    // pooled between cases.
    const Result r = once(c.reply, false, c.close_after);
    ASSERT_FALSE(r.status.has_value()) << c.name;
    EXPECT_EQ(r.status.error().message(), c.error) << c.name;
  }
}

TEST_F(ExchangeTest, HeadSplitAcrossReadsAndFieldsCopied) {
  // Pieces of 7 bytes cut through names, values and line ends: the first is "HTTP/1.", the second
  // "1 201 C".
  const Result r = once(
      "HTTP/1.1 201 Created\r\nX-One: 1\r\nDate: today\r\nServer: other\r\nX-Pad: p\r\n"
      "Keep-Alive: timeout=5\r\nConnection: x-hop\r\nX-Hop: h\r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\nContent-Length: 3\r\n\r\nabc",
      false, false, 7);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 201);
  // Hop-by-hop fields and those the connection field names stay behind.
  const morv_ir::TextPairs want = {{"x-one", "1"},
                                   {"set-cookie", "a=1"},
                                   {"set-cookie", "b=2"},
                                   {"content-length", "3"},
                                   {"server", std::string(signature())}};
  // The whole list is compared, so this also checks lower-case names, the two cookies kept apart,
  // the upstream's server value replaced, and date and x-pad dropped.
  EXPECT_EQ(r.response.headers, want);
  EXPECT_EQ(r.body.bytes, "abc");
  // A connection field that names only another field does not ask to close, so the connection is
  // kept.
  EXPECT_EQ(r.pooled, 1u);
}

// When a body streams, the status is out before the failure is known. The exchange therefore
// succeeds, and the error comes through the body and a warning.
TEST_F(ExchangeTest, StreamedBodiesThatEndEarlyFail) {
  morv_core::event::Capture capture;
  {
    // 100000 is above kMaxFullBody, so the body streams: the 70000 bytes that came are delivered
    // before the error.
    const Result r = once(
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'x'), false, true);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.body.bytes.size(), 70000u);
    EXPECT_EQ(r.body.error, "upstream closed mid-response");
    EXPECT_EQ(r.pooled, 0u);
  }
  {
    // Chunk sizes are hexadecimal: 10 announces 16 bytes, and only the 9 of "only part" arrive
    // before the close.
    const Result r =
        once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly part", false, true);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.body.error, "upstream closed mid-response");
  }
  {
    const Result r =
        once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true);
    EXPECT_EQ(r.body.error, "bad chunk size");
  }
  EXPECT_EQ(capture.count(morv_core::event::Level::Warn, "morv_proxy::server",
                          "upstream body failed mid-stream"),
            3u);
  const auto record = capture.find("upstream body failed mid-stream");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->field("addr").has_value());
  // The log carries the same text as the client's body error.
  EXPECT_EQ(record->field("err"), "upstream closed mid-response");
}

// The request from `once` has no upgrade field. The 101 and its upgrade fields still reach the
// response, but the connection must not go to the pool, where the tunnel's "hi" would be read as
// an answer.
TEST_F(ExchangeTest, UpgradeWithoutRequestIsClosed) {
  morv_core::event::Capture capture;
  const Result r = once(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhi");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 101);
  EXPECT_EQ(r.response.header("upgrade"), "websocket");
  EXPECT_EQ(r.response.header("connection"), "upgrade");
  EXPECT_EQ(r.pooled, 0u);
  EXPECT_EQ(capture.count(morv_core::event::Level::Warn, "morv_proxy::server",
                          "upstream answered 101 to a request that did not ask to upgrade"),
            1u);
}

TEST_F(ExchangeTest, ReadTimeout) {
  Peer silent(io, [](tcp::socket s) -> asio::awaitable<void> {
    char buf[512];
    // Reading on takes the request without answering it, until the client closes and the read
    // fails.
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
    }
  });
  // Only the third limit is short, so a result within 50ms or so can come from no other.
  const UpstreamTimeouts quick{10s, 10s, 50ms, 10s};
  auto outcome = run(io, [&]() -> asio::awaitable<morv_core::IoResult<BodyOutcome>> {
    auto conn = co_await UpStream::connect(silent.addr(), 10s);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await exchange(std::move(*conn), quick, UpstreamBody(), "GET / HTTP/1.1\r\n\r\n",
                                false);
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), morv_core::ErrorKind::TimedOut);
  EXPECT_EQ(outcome.error().message(), "upstream timed out");
}

TEST_F(ExchangeTest, ClientGoingAwayStopsThePumpSilently) {
  morv_core::event::Capture capture;
  Peer peer(io, [&](tcp::socket s) -> asio::awaitable<void> {
    std::string pending;
    co_await read_request(s, pending);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    const std::string piece(65536, 'p');
    // 150 pieces of 65536 bytes are 9830400, short of the 10000000 announced, so the body cannot
    // complete, however much is taken.
    for (int i = 0; i < 150; ++i) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kTuple);
      // The write fails once the client side has closed the connection, which ends the peer.
      if (ec) co_return;
    }
  });
  auto outcome = run(io, [&]() -> asio::awaitable<morv_core::IoResult<BodyOutcome>> {
    auto conn = co_await UpStream::connect(peer.addr(), 10s);
    co_return co_await exchange(std::move(*conn), kTimeouts, UpstreamBody(),
                                "GET / HTTP/1.1\r\n\r\n", false);
  }());
  ASSERT_TRUE(outcome);
  {
    // Leaving this block destroys the response with most of its body unread, as when the client
    // goes away.
    Response response =
        finish(std::move(*outcome), PoolKey{kSlot, peer.addr(), {}}, 8, {10s, {}}, nullptr);
    // Taking one frame makes sure the body was already flowing when it is dropped.
    auto first = run(io, response.body.next_frame());
    EXPECT_EQ(first.kind, Body::Frame::Kind::Data);
  }
  for (int i = 0; i < 100; ++i) io.poll();
  EXPECT_EQ(local<ConnPool>().idle(kSlot), 0u);
  // A body that the upstream cuts short is warned about; one that the client abandons must leave
  // no record.
  EXPECT_TRUE(capture.records().empty());
}

// Requests started in one pass of the loop wait for each other and leave together: each still
// reaches its own upstream and gets its own answer.
TEST_F(ExchangeTest, RequestsStartedTogetherEachGetTheirOwnAnswer) {
  constexpr std::size_t kCount = 6;
  // Sized up front, as the peers keep references to its elements and growth would move them.
  std::vector<std::string> requests(kCount);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<UpStream> conns;
  for (std::size_t i = 0; i < kCount; ++i) {
    // The length 8 fits "answer " and one digit, so kCount must stay at ten or below.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nanswer " + std::to_string(i);
    peers.push_back(std::make_unique<Peer>(io, [&requests, i, reply](tcp::socket s) {
      return answer(std::move(s), requests[i], reply, false, 0);
    }));
    // All connections are made before the first exchange starts, so that no connect separates the
    // requests.
    auto conn = run(io, UpStream::connect(peers.back()->addr(), 10s));
    ASSERT_TRUE(conn);
    conns.push_back(std::move(*conn));
  }
  std::vector<std::string> heads;
  for (std::size_t i = 0; i < kCount; ++i) {
    // `exchange` takes the head as a view, so the strings are complete before the first start and
    // outlive the exchanges.
    heads.push_back("POST /" + std::to_string(i) + " HTTP/1.1\r\ncontent-length: 1\r\n\r\n");
  }
  std::vector<std::string> bodies(kCount);
  std::size_t left = kCount;
  for (std::size_t i = 0; i < kCount; ++i) {
    // This only queues the start: nothing runs until the loop below, which then finds all of them
    // ready together.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto outcome =
              co_await exchange(std::move(conns[i]), kTimeouts,
                                UpstreamBody::buffered(Bytes::copy("b")), heads[i], false);
          if (outcome) {
            Response response = finish(std::move(*outcome), PoolKey{kSlot, peers[i]->addr(), {}}, 8,
                                       {10s, {}}, nullptr);
            bodies[i] = (co_await drain(response.body)).bytes;
          }
          // Counted down after a failed exchange as well, so the loop ends and the empty body
          // shows which one failed.
          --left;
        },
        asio::detached);
  }
  while (left != 0) ASSERT_NE(io.run_one(), 0u);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(requests[i], heads[i] + "b") << i;
    EXPECT_EQ(bodies[i], "answer " + std::to_string(i)) << i;
  }
}

// An exchange destroyed while its request waits to leave (its loop goes away first) takes the
// request with it: the next exchange on this thread must not send it.
TEST_F(ExchangeTest, AnExchangeDestroyedBeforeItsRequestLeftLeavesNothingBehind) {
  {
    // Declared first in the block, so it is destroyed last and takes the suspended coroutine's
    // frame with it.
    asio::io_context gone;
    // Holds the connection without answering.
    Peer peer(gone, [](tcp::socket s) -> asio::awaitable<void> {
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    });
    auto conn = run(gone, UpStream::connect(peer.addr(), 10s));
    ASSERT_TRUE(conn);
    bool started = false;
    asio::co_spawn(
        gone,
        [&]() -> asio::awaitable<void> {
          // Set in the same handler that goes on into `exchange` until it first waits. When the
          // polling loop sees it, the exchange has therefore begun and is suspended.
          started = true;
          co_await exchange(std::move(*conn), kTimeouts, UpstreamBody::buffered(Bytes::copy("")),
                            "GET / HTTP/1.1\r\n\r\n", false);
        },
        asio::detached);
    while (!started) ASSERT_NE(gone.poll_one(), 0u);
  }
  // Runs on the fixture's loop but on the same thread, so a request left behind in state kept per
  // thread would meet this one.
  const Result r = once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.body.bytes, "ok");
}

}  // namespace
}  // namespace morv_proxy::upstream
