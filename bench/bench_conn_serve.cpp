// A load target for the client connection code: one thread serves a fixed response on
// 127.0.0.1 over HTTP/1.1 and HTTP/2, with and without TLS, so that wrk and h2load can measure
// the two protocols of the same server in one run (bench/conn_load.sh drives it).
//
//   bench_conn_serve <cert.pem> <key.pem>
//
// prints "ports <http1> <h2c> <tls>" once it accepts: plain HTTP/1.1, plain HTTP/2 with prior
// knowledge, and TLS offering "h2" and "http/1.1" in ALPN.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "morv_proxy/server/conn/tls_wire.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace {

using boost::asio::ip::tcp;
using namespace morv_proxy::server;
using namespace morv_proxy::http;
using namespace morv_proxy::server::conn;

class Fixed final : public RequestService {
 public:
  boost::asio::awaitable<Response> respond(Request&) override {
    Response r;
    r.status = 200;
    r.headers.emplace_back("server", "morv");
    r.headers.emplace_back("content-type", "text/plain");
    r.body = Body::full(std::string("hello from backend\n"));
    co_return r;
  }
};

enum class Mode { Http1, H2c, Tls };

boost::asio::awaitable<void> serve(tcp::socket socket, Mode mode,
                                   std::shared_ptr<const morv_proxy::tls::Acceptor> tls) {
  socket.set_option(tcp::no_delay(true));
  ConnTimer timer(socket);
  SendTimeout wire(socket, timer, std::chrono::seconds(60), nullptr);
  Fixed service;
  Http1Settings h1;
  const Http2Settings h2 = http2_settings(75, 60);
  if (mode == Mode::Http1) {
    co_await serve_http1(wire, timer, h1, service);
  } else if (mode == Mode::H2c) {
    StreamIo<SendTimeout> io(wire);
    co_await serve_http2(io, timer, h2, service);
  } else {
    TlsWire stream(wire, tls->context().native_handle());
    const boost::system::error_code ec = co_await stream.handshake();
    if (ec) co_return;
    if (morv_proxy::tls::negotiated(stream.native_handle()).h2()) {
      co_await serve_http2(stream, timer, h2, service);
    } else {
      co_await serve_http1(stream, timer, h1, service);
    }
  }
}

boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Mode mode,
                                         std::shared_ptr<const morv_proxy::tls::Acceptor> tls) {
  while (true) {
    tcp::socket socket(acceptor.get_executor());
    auto [ec] =
        co_await acceptor.async_accept(socket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) continue;
    boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), mode, tls),
                          boost::asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  morv_proxy::tls::install_default_provider();
  morv_ir::TlsConfig config;
  config.certificates = {{argv[1], argv[2]}};
  config.alpn = {"h2", "http/1.1"};
  auto tls = morv_proxy::tls::acceptor(config);
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().message().c_str());
    return 1;
  }
  boost::asio::io_context io(1);
  const auto listen = [&io] {
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    a.listen(1024);
    return a;
  };
  tcp::acceptor http1 = listen();
  tcp::acceptor h2c = listen();
  tcp::acceptor secure = listen();
  boost::asio::co_spawn(io, accept_loop(http1, Mode::Http1, nullptr), boost::asio::detached);
  boost::asio::co_spawn(io, accept_loop(h2c, Mode::H2c, nullptr), boost::asio::detached);
  boost::asio::co_spawn(io, accept_loop(secure, Mode::Tls, *tls), boost::asio::detached);
  std::printf("ports %u %u %u\n", http1.local_endpoint().port(), h2c.local_endpoint().port(),
              secure.local_endpoint().port());
  std::fflush(stdout);
  io.run();
}
