/*
 * Checks the client's connecting and its error texts without a FastCGI application: the sockets
 * are plain listeners in the same process, and no request is sent. connect_now drives the connect
 * coroutine to its end on the test's io_context, so the tests read as ordinary sequential code.
 */
#include "morv_proxy/fastcgi/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "testing/process.hpp"

namespace morv_proxy::fastcgi::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// run returns once the coroutine has finished and no work is left, which leaves the context
// stopped. Without restart the next call's run would return at once and out would still be empty.
std::expected<Conn, Error> connect_now(asio::io_context& io, const Target& t) {
  std::optional<std::expected<Conn, Error>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await connect(t, 10s); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*out);
}

TEST(FastCgiTarget, Texts) {
  EXPECT_EQ((Target{Target::Tcp{*morv_ir::SocketAddr::parse("127.0.0.1:9000")}}.text()),
            "fastcgi://127.0.0.1:9000");
  EXPECT_EQ((Target{Target::Tcp{*morv_ir::SocketAddr::parse("[::1]:9000")}}.text()),
            "fastcgi://[::1]:9000");
  EXPECT_EQ((Target{Target::Unix{"/run/php.sock"}}.text()), "fastcgi://unix:/run/php.sock");
}

// Nothing calls accept: the kernel completes a connection as soon as the socket listens and has
// room in its queue.
TEST(FastCgiConnect, UnixPathAbstractNameAndRefusedTcp) {
  asio::io_context io;
  morv_testing::TempDir dir;
  std::string path = (dir.path() / "app.sock").string();
  asio::local::stream_protocol::acceptor file_acceptor(
      io, asio::local::stream_protocol::endpoint(path));
  EXPECT_TRUE(connect_now(io, Target{Target::Unix{path}}).has_value());

  // The NUL is added as a string of length one, since a literal beginning with it would convert to
  // an empty string. The process id keeps parallel runs from binding the same name.
  std::string abstract = std::string(1, '\0') + "morv-test-" + std::to_string(::getpid());
  asio::local::stream_protocol::acceptor abstract_acceptor(
      io, asio::local::stream_protocol::endpoint(abstract));
  EXPECT_TRUE(connect_now(io, Target{Target::Unix{abstract}}).has_value());

  auto missing = connect_now(io, Target{Target::Unix{path + ".missing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().form, Error::Form::Connect);
  EXPECT_EQ(missing.error().status(), 502);

  // A port bound without listening refuses the connection.
  const morv_testing::RefusingPort port;
  auto refused = connect_now(
      io,
      Target{Target::Tcp{morv_ir::SocketAddr(*morv_ir::IpAddr::parse("127.0.0.1"), port.port())}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "connect() to upstream failed (Connection refused)");
}

TEST(FastCgiError, TextsAndStatuses) {
  Error timeout{.form = Error::Form::Timeout, .detail = "sending request to upstream"};
  EXPECT_EQ(timeout.text(), "upstream timed out while sending request to upstream");
  EXPECT_EQ(timeout.status(), 504);
  Error bad{.form = Error::Form::BadType, .type = 8};
  EXPECT_EQ(bad.text(), "upstream sent invalid FastCGI record type: 8");
  EXPECT_EQ(bad.status(), 502);
  // A default Error has the form NoResponse.
  EXPECT_EQ(Error{}.text(), "upstream sent no FastCGI response");
}

}  // namespace
}  // namespace morv_proxy::fastcgi::client
