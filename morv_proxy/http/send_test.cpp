/*
 * Drives the wire and its sendfile queue over a real loopback connection and compares what the
 * client receives with the files on disk. A file body queues its region and yields placeholder
 * frames; the writer coroutine passes them to the wire, which moves the file bytes in their place.
 * Writer and reader share one single-threaded event loop, so a test's outcome is complete once
 * that loop runs dry. The tests build the socket pair first, then the timer, then the wire,
 * because the later ones refer to the earlier ones.
 */
#include "morv_proxy/http/send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "morv_proxy/http/body.hpp"
#include "testing/process.hpp"

namespace morv_proxy::http {

namespace {

using boost::asio::ip::tcp;
using morv_core::ErrorKind;

// Two ends of one loopback TCP connection.
struct Pair {
  // Declared first so that it is built before the sockets that use it and destroyed after them.
  boost::asio::io_context io{1};
  tcp::socket server{io};
  tcp::socket client{io};

  // Port 0 lets the kernel pick a free port, which the client reads back from the acceptor. The
  // blocking connect can finish before accept is called because the kernel completes the handshake
  // for a listening socket.
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// The length is taken as given and not compared with the file, which lets a test promise more
// bytes than the file holds. The region owns the descriptor opened here.
sendfile::Region region_of(const std::filesystem::path& path, std::uint64_t offset,
                           std::uint64_t len) {
  sendfile::Region r;
  r.offset = offset;
  r.len = len;
  r.file = morv_core::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return r;
}

// Writes the bodies through the wire as the HTTP/1 writer does, frame by frame after a head.
boost::asio::awaitable<morv_core::IoResult<void>> write_bodies(SendTimeout& wire,
                                                               std::vector<Body>& bodies) {
  for (Body& body : bodies) {
    // Lives in the coroutine frame, so its bytes stay valid while the write is suspended.
    const std::string head = "HEAD\n";
    const boost::asio::const_buffer h = boost::asio::buffer(head);
    auto r = co_await wire.write_all(std::span(&h, 1));
    if (!r) co_return r;
    while (true) {
      Body::Frame f = co_await body.next_frame();
      if (f.kind != Body::Frame::Kind::Data) break;
      r = co_await wire.write_all(std::span(&f.data, 1));
      // The first failure ends the whole run; later bodies are not started.
      if (!r) co_return r;
    }
  }
  co_return morv_core::IoResult<void>{};
}

// Runs the writer while the client reads everything until the server closes.
struct Outcome {
  // Empty when every body was written in full.
  std::optional<morv_core::IoError> error;
  std::string received;
};

Outcome run_writer(Pair& p, SendTimeout& wire, std::vector<Body>& bodies) {
  Outcome out;
  boost::asio::co_spawn(
      p.io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await write_bodies(wire, bodies);
        if (!r) out.error = r.error();
        // Closes on success and on failure alike: the reader's loop ends only on an error or end
        // of stream, and without it the event loop would not finish.
        p.server.close();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      p.io,
      [&]() -> boost::asio::awaitable<void> {
        char buf[65536];
        while (true) {
          auto [ec, n] = co_await p.client.async_read_some(
              boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
          // Appended before the error check; at the end of the stream n is 0 and nothing is added.
          out.received.append(buf, n);
          if (ec) break;
        }
      },
      boost::asio::detached);
  // Returns once both coroutines are done, so the references they hold to the locals here stay
  // valid throughout.
  p.io.run();
  return out;
}

TEST(SendFile, RegionGoesOutInPlaceholderPieces) {
  morv_testing::TempDir dir;
  const std::string content = morv_testing::varied_letters(300000);
  const auto path = dir.write("f", content);
  Pair p;
  ConnTimer timer(p.server);
  auto queue = std::make_shared<sendfile::Queue>();
  SendTimeout wire(p.server, timer, std::chrono::seconds(60), queue);

  Body body = Body::file(queue, region_of(path, 0, content.size()));
  EXPECT_EQ(body.size_hint(), 300000u);
  std::vector<std::size_t> frames;
  // The body's frames are prefixes of the placeholder block, never copies.
  Body probe = Body::file(queue, region_of(path, 0, content.size()));
  while (true) {
    Body::Frame f = probe.poll_frame();
    if (f.kind != Body::Frame::Kind::Data) break;
    EXPECT_TRUE(sendfile::is_placeholder(f.data));
    frames.push_back(f.data.size());
  }
  // 300000 bytes are four full blocks of 65536, which make 262144, and a rest of 37856.
  EXPECT_EQ(frames, (std::vector<std::size_t>{65536, 65536, 65536, 65536, 37856}));
  EXPECT_TRUE(probe.is_end_stream());
  // The probe's frames were not written, so its region still waits. Left there, it would be used
  // up by the other body's placeholder bytes, and that body's own region would remain, failing the
  // final check for an empty queue.
  queue->clear();

  std::vector<Body> bodies;
  bodies.push_back(std::move(body));
  const Outcome out = run_writer(p, wire, bodies);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.received, "HEAD\n" + content);
  EXPECT_TRUE(queue->empty());
}

TEST(SendFile, BackToBackRegionsAndCopyFallback) {
  morv_testing::TempDir dir;
  const std::string a = morv_testing::varied_letters(150000);
  const std::string b = morv_testing::varied_letters(70001).substr(1);
  const auto pa = dir.write("a", a);
  const auto pb = dir.write("b", b);
  // Each round opens the files again, since the regions and their descriptors are moved into the
  // bodies.
  for (bool fallback : {false, true}) {
    Pair p;
    ConnTimer timer(p.server);
    auto queue = std::make_shared<sendfile::Queue>();
    SendTimeout wire(p.server, timer, std::chrono::seconds(60), queue);
    // Starting at 100 leaves 149900 bytes and shows that the transfer honours the region's offset
    // on both paths.
    auto ra = region_of(pa, 100, a.size() - 100);
    auto rb = region_of(pb, 0, b.size());
    // Set in advance, this takes the read-and-send path without needing a file that sendfile(2)
    // refuses.
    ra.fallback = fallback;
    rb.fallback = fallback;
    std::vector<Body> bodies;
    bodies.push_back(Body::file(queue, std::move(ra)));
    bodies.push_back(Body::file(queue, std::move(rb)));
    const Outcome out = run_writer(p, wire, bodies);
    EXPECT_FALSE(out.error) << fallback;
    EXPECT_EQ(out.received, "HEAD\n" + a.substr(100) + "HEAD\n" + b) << fallback;
  }
}

TEST(SendFile, ShrunkFileEndsTheConnection) {
  morv_testing::TempDir dir;
  const std::string content = morv_testing::varied_letters(100000);
  const auto path = dir.write("f", content);
  Pair p;
  ConnTimer timer(p.server);
  auto queue = std::make_shared<sendfile::Queue>();
  SendTimeout wire(p.server, timer, std::chrono::seconds(60), queue);
  std::vector<Body> bodies;
  // The region promises 200000 bytes of a 100000-byte file. The first frame of 65536 is covered in
  // full, the second runs out after 34464, and the wire must then report an error.
  bodies.push_back(Body::file(queue, region_of(path, 0, 200000)));
  const Outcome out = run_writer(p, wire, bodies);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(out.error->message(), "file shrank while it was being sent");
  // The bytes that did exist still reach the client ahead of the close.
  EXPECT_EQ(out.received, "HEAD\n" + content);
}

TEST(SendFile, PlaceholdersWithoutRegionOrQueue) {
  Pair p;
  ConnTimer timer(p.server);
  auto queue = std::make_shared<sendfile::Queue>();
  SendTimeout wire(p.server, timer, std::chrono::seconds(60), queue);
  // Built directly rather than through a body, so no region stands behind these 10 bytes.
  const boost::asio::const_buffer slices[] = {sendfile::placeholder(10)};
  auto r = wire.try_write(slices);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sendfile placeholder with no pending file region");

  SendTimeout plain(p.server, timer, std::chrono::seconds(60), nullptr);
  r = plain.try_transfer(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sendfile placeholder on a connection with no queue");
}

TEST(SendFile, OrdinaryAndPlaceholderBytesNeverShareAWrite) {
  const std::string text = "abc";
  const boost::asio::const_buffer slices[] = {boost::asio::buffer(text), sendfile::placeholder(5),
                                              sendfile::placeholder(7), boost::asio::buffer(text)};
  // The ordinary bytes before index 1 form a write of their own.
  EXPECT_EQ(sendfile::split_at(slices), 1u);
  EXPECT_EQ(sendfile::leading_run(slices), std::nullopt);
  // From index 1 on, the two placeholder slices add up to 5 + 7 = 12, and the run stops at the
  // text after them.
  EXPECT_EQ(sendfile::leading_run(std::span(slices).subspan(1)), 12u);
  EXPECT_FALSE(sendfile::is_placeholder(boost::asio::buffer(text)));
}

TEST(SendTimeoutTest, ClientThatStopsReadingTimesOut) {
  Pair p;
  // Small buffers so that the socket fills at once.
  p.server.set_option(boost::asio::socket_base::send_buffer_size(4096));
  p.client.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  ConnTimer timer(p.server);
  SendTimeout wire(p.server, timer, std::chrono::seconds(1), nullptr);
  // 8 MiB is far more than the two shrunken buffers take, so the write must stall with bytes left
  // over.
  const std::string big(8 << 20, 'x');
  std::optional<morv_core::IoError> error;
  boost::asio::co_spawn(
      p.io,
      [&]() -> boost::asio::awaitable<void> {
        const boost::asio::const_buffer b = boost::asio::buffer(big);
        auto r = co_await wire.write_all(std::span(&b, 1));
        if (!r) error = r.error();
      },
      boost::asio::detached);
  // No coroutine reads on the client side, so this returns only because the stall timer ends the
  // wait after one second.
  p.io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::TimedOut);
  EXPECT_EQ(error->message(), "send_timeout: client stopped reading the response");
}

}  // namespace
}  // namespace morv_proxy::http
