/*
 * Checks which frames a Body hands out, its size hint and its end when the bytes come from memory,
 * a file region or a channel. Memory and file bodies are polled synchronously until End. The
 * channel tests run a sending and a receiving coroutine on one io_context driven by a single
 * thread, so the variables they capture by reference need no lock, and the collected results are
 * checked after run() returns. Lifetime drives both: a destroyed sender ends the body, a destroyed
 * receiver makes sends fail.
 */
#include "morv_proxy/http/body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "testing/process.hpp"

namespace morv_proxy::http {

namespace {

using Kind = Body::Frame::Kind;

TEST(BodyTest, FullAndFileFrames) {
  Body empty = Body::full("");
  EXPECT_TRUE(empty.is_end_stream());
  EXPECT_EQ(empty.size_hint(), 0u);
  EXPECT_EQ(empty.poll_frame().kind, Kind::End);

  Body full = Body::full("hello");
  EXPECT_FALSE(full.is_end_stream());
  EXPECT_EQ(full.size_hint(), 5u);
  const Body::Frame f = full.poll_frame();
  ASSERT_EQ(f.kind, Kind::Data);
  EXPECT_EQ(std::string_view(static_cast<const char*>(f.data.data()), f.data.size()), "hello");
  EXPECT_EQ(full.size_hint(), 0u);
  EXPECT_EQ(full.poll_frame().kind, Kind::End);

  // Shared bytes go out as one frame pointing into their owner; a null owner is an empty body.
  const auto owner = std::make_shared<const std::string>("stored");
  Body shared = Body::full(owner);
  EXPECT_EQ(shared.size_hint(), 6u);
  // Compares addresses, not text: equal text would not show that the bytes were left uncopied.
  EXPECT_EQ(shared.full_bytes().data(), owner->data());
  const Body::Frame sf = shared.poll_frame();
  ASSERT_EQ(sf.kind, Kind::Data);
  EXPECT_EQ(sf.data.data(), owner->data());
  EXPECT_EQ(sf.data.size(), 6u);
  EXPECT_TRUE(shared.is_end_stream());
  EXPECT_EQ(shared.poll_frame().kind, Kind::End);
  Body none = Body::full(std::shared_ptr<const std::string>());
  EXPECT_TRUE(none.is_end_stream());
  EXPECT_EQ(none.poll_frame().kind, Kind::End);

  morv_testing::TempDir dir;
  const auto path = dir.write("f", std::string(150000, 'x'));
  struct Case {
    std::uint64_t len;
    std::vector<std::size_t> frames;
  };
  // 150000 bytes split as 65536 + 65536 + 18928, so the size hint before each poll is 150000,
  // 84464, 18928 and 0. The empty region gives End at once.
  for (const Case& c : {Case{0, {}}, Case{150000, {65536, 65536, 18928}}}) {
    auto queue = std::make_shared<sendfile::Queue>();
    sendfile::Region region;
    region.len = c.len;
    region.file = morv_core::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Body body = Body::file(queue, std::move(region));
    EXPECT_TRUE(queue->empty());
    std::vector<std::size_t> frames;
    std::uint64_t hint = c.len;
    while (true) {
      EXPECT_EQ(body.size_hint(), hint);
      const Body::Frame frame = body.poll_frame();
      // The region is queued by the first request for a frame, even an empty one.
      EXPECT_EQ(queue->size(), 1u);
      if (frame.kind != Kind::Data) break;
      EXPECT_TRUE(sendfile::is_placeholder(frame.data));
      frames.push_back(frame.data.size());
      hint -= frame.data.size();
    }
    EXPECT_EQ(frames, c.frames) << c.len;
    EXPECT_TRUE(body.is_end_stream());
  }
}

TEST(BodyTest, StreamingEndsWithItsSender) {
  boost::asio::io_context io(1);
  auto [tx, rx] = body_channel(io.get_executor());
  // 6 is the total length of the three chunks sent below. Unlike the hints of the other bodies,
  // this one stays the same while frames are taken.
  Body body = Body::streaming(std::move(rx), 6);
  std::vector<std::string> got;
  bool error_seen = false;
  boost::asio::co_spawn(
      io,
      [&, sender = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        // More than the channel holds: the later sends wait for the consumer.
        for (const char* chunk : {"ab", "cd", "ef"}) {
          const bool sent = co_await sender.send(Bytes::copy(chunk));
          EXPECT_TRUE(sent);
        }
        // The error travels through the channel like a chunk, so `true` here means only that it
        // was accepted.
        const bool failed = co_await sender.send(
            std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, "broken")));
        EXPECT_TRUE(failed);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (true) {
          EXPECT_FALSE(body.is_end_stream());
          EXPECT_EQ(body.size_hint(), 6u);
          Body::Frame f = co_await body.next_frame();
          if (f.kind == Kind::Error) {
            error_seen = f.error->message() == "broken";
            // An error frame does not end the stream: reading goes on until the End that follows
            // once the sending coroutine finishes and `sender` is destroyed.
            continue;
          }
          if (f.kind != Kind::Data) break;
          got.emplace_back(static_cast<const char*>(f.data.data()), f.data.size());
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_TRUE(error_seen);
}

TEST(BodyTest, DroppedReceiverStopsTheSender) {
  boost::asio::io_context io(1);
  auto [tx, rx] = body_channel(io.get_executor(), 1);
  std::vector<bool> sent;
  boost::asio::co_spawn(
      io,
      [&, sender = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          const bool ok = co_await sender.send(Bytes::copy("x"));
          sent.push_back(ok);
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&, receiver = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        auto first = co_await receiver.receive();
        EXPECT_TRUE(first.has_value());
        // Destroyed on leaving this coroutine, after one chunk was taken, while the sender may
        // still have chunks to send.
        BodyReceiver gone = std::move(receiver);
      },
      boost::asio::detached);
  io.run();
  // How many sends succeed before the receiver goes depends on scheduling, so only the last result
  // is checked; back() needs a non-empty vector.
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back());
}

}  // namespace
}  // namespace morv_proxy::http
