// A load target for static files: one generation thread serves, over plain HTTP/1.1 on
// 127.0.0.1 and through the whole request pipeline (engine, verdict dispatch, static-file
// handler, sendfile), the files of a document root under "/" and the built-in answer of
// "return 200" under "/ret", so that a static file can be measured against the cheapest answer
// of the same server in one run (bench/static_load.sh drives it).
//
//   bench_static_serve <document root>
//
// prints "port <port>" once it accepts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/static_site.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"

namespace {

using boost::asio::ip::tcp;
using namespace morv_proxy::server;
using namespace morv_proxy::http;
using namespace morv_proxy::server::conn;

boost::asio::awaitable<void> serve(tcp::socket socket, ProxyServer::Ptr server,
                                   std::uint64_t serial) {
  socket.set_option(tcp::no_delay(true));
  const auto peer = socket.remote_endpoint();
  ConnFacts facts;
  facts.serial = serial;
  facts.client =
      morv_ir::SocketAddr(*morv_ir::IpAddr::parse(peer.address().to_string()), peer.port());
  ConnTimer timer(socket);
  auto queue = std::make_shared<sendfile::Queue>();
  SendTimeout wire(socket, timer, std::chrono::seconds(60), queue);
  ConnService service(std::move(server), std::move(facts), queue);
  const Http1Settings settings;
  co_await serve_http1(wire, timer, settings, service);
}

boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ProxyServer::Ptr server) {
  std::uint64_t serial = 0;
  while (true) {
    tcp::socket socket(acceptor.get_executor());
    auto [ec] =
        co_await acceptor.async_accept(socket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) continue;
    boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), server, ++serial),
                          boost::asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <document root>\n", argv[0]);
    return 2;
  }
  const auto config = bench_support::static_site(argv[1]);
  auto prepared = Prepared::load(*config);
  if (!prepared) {
    std::fprintf(stderr, "config: %s\n", prepared.error().message().c_str());
    return 1;
  }
  auto state = std::make_shared<RuntimeState>(build_limits(config->limit_req_zones),
                                              build_cache(config->cache_zones),
                                              cache_limits(config->cache_zones));
  auto runtime = std::make_shared<Runtime>(std::move(state), Routing::initial(config));
  auto server = ProxyServer::create(0, std::move(runtime), *prepared);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  GenerationLocals locals;
  LocalsScope scope(locals);
  boost::asio::io_context io(1);
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1024);
  boost::asio::co_spawn(io, accept_loop(acceptor, *server), boost::asio::detached);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
}
