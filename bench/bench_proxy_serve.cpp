// A load target for the proxy path: one thread serves HTTP/1.1 on 127.0.0.1 and hands every
// request to the proxy hand-off towards one upstream endpoint, with keep-alive towards the
// upstream and the connection pool of a generation (bench/proxy_load.sh drives it).
//
//   bench_proxy_serve <upstream port> [idle connections kept (64)]
//
// prints "port <port>" once it accepts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "morv_proxy/server/conn_http1.hpp"
#include "morv_proxy/server/locals.hpp"
#include "morv_proxy/server/proxy.hpp"
#include "morv_proxy/server/send.hpp"

namespace {

using boost::asio::ip::tcp;
using namespace morv_proxy::server;
namespace phases = morv_engine::phases;

struct NoFiles final : phases::FileSystem {
  phases::Task<phases::Stat> stat(std::string_view) override { co_return phases::Stat::missing(); }
};
struct NoCreds final : phases::Credentials {
  std::uint8_t verify(std::string_view, std::optional<std::string_view>) override { return 0; }
};
struct Quiet final : DiagSink {
  void diag(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
};

// What a proxy location towards "backend" gives for every request.
phases::Proxy verdict_template() {
  phases::Proxy v;
  v.destination.value = phases::ProxyDestination::Upstream{morv_ir::UpstreamRef{0}};
  v.target = "/";
  v.http_version_11 = true;
  v.pass_request_body = true;
  // Keeps the upstream connection open for the pool.
  v.request_headers.push_back(phases::HeaderEdit{phases::HeaderEdit::Set{"connection", ""}});
  v.limits.proxy_connect_timeout_secs = 60;
  v.limits.proxy_send_timeout_secs = 60;
  v.limits.proxy_read_timeout_secs = 60;
  v.limits.proxy_next_upstream.error = true;
  v.limits.proxy_next_upstream.timeout = true;
  return v;
}

struct Shared {
  RoutingPtr routing;
  NoFiles fs;
  NoCreds creds;
  phases::NoLimits limits;
  Quiet diag;
  morv_proxy::fileio::FileIo file_io{0, 0};
  phases::Proxy verdict = verdict_template();
  morv_engine::response::Presentation presentation;
};

class Proxying final : public RequestService {
 public:
  explicit Proxying(Shared& shared) : shared_(shared) {}
  boost::asio::awaitable<Response> respond(Request& request) override {
    const ProxyEnv env{*shared_.routing, shared_.diag, shared_.fs, shared_.creds, shared_.limits, 0,
                       shared_.file_io};
    const RequestMeter meter;
    const ProxiedRequest in{request, morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 1),
                            "http", meter, shared_.presentation};
    phases::Proxy verdict = shared_.verdict;
    Response r = co_await proxy_hand_off(env, in, std::move(verdict));
    co_return r;
  }

 private:
  Shared& shared_;
};

boost::asio::awaitable<void> serve(tcp::socket socket, Shared& shared) {
  socket.set_option(tcp::no_delay(true));
  ConnTimer timer(socket);
  SendTimeout wire(socket, timer, std::chrono::seconds(60), nullptr);
  Proxying service(shared);
  Http1Settings h1;
  co_await serve_http1(wire, timer, h1, service);
}

boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  while (true) {
    tcp::socket socket(acceptor.get_executor());
    auto [ec] =
        co_await acceptor.async_accept(socket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) continue;
    boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), shared),
                          boost::asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <upstream port> [idle connections kept]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::uint64_t keep = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;

  morv_ir::IrConfig config = morv_ir::IrConfig::empty();
  morv_ir::Upstream up;
  up.id = 0;
  up.name = "backend";
  up.keepalive_idle = keep;
  up.endpoints.push_back(
      morv_ir::Endpoint{.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                        .weight = 1,
                        .max_fails = 1,
                        .fail_timeout_secs = 10});
  config.upstreams.push_back(std::move(up));

  Shared shared;
  shared.routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(std::move(config)));
  shared.presentation.host = "127.0.0.1";
  shared.presentation.scheme = "http";
  shared.presentation.signature = "morv";

  boost::asio::io_context io(1);
  {
    GenerationLocals locals;
    LocalsScope scope(locals);
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(1024);
    boost::asio::co_spawn(io, accept_loop(acceptor, shared), boost::asio::detached);
    std::printf("port %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    io.run();
  }
}
