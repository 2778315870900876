#pragma once
// The request path of a generation on its own thread, for tests with a client socket in front:
// accepted connections on 127.0.0.1 served by HTTP/1.x with the request flow behind them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "testing/process.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server::test_support {

using namespace morv_proxy::http;

class Front {
 public:
  explicit Front(std::shared_ptr<const morv_ir::IrConfig> config) {
    Prepared prepared;
    prepared.listeners.resize(config->listeners.size());
    server_ = *ProxyServer::create(0, start_runtime(config), prepared);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      GenerationLocals locals;
      {
        LocalsScope scope(locals);
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        io_.run();
      }
    });
  }
  ~Front() {
    io_.stop();
    thread_.join();
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    std::uint64_t serial = 0;
    while (true) {
      tcp::socket socket(io_);
      auto [ec] = co_await acceptor_.async_accept(
          socket, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket), ++serial), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(tcp::socket socket, std::uint64_t serial) {
    const auto peer = socket.remote_endpoint();
    server::conn::ConnFacts facts;
    facts.serial = serial;
    facts.client = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), peer.port());
    ConnTimer timer(socket);
    SendTimeout wire(socket, timer, std::chrono::seconds(60), nullptr);
    server::conn::ConnService service(server_, facts);
    const server::conn::Http1Settings settings;
    co_await server::conn::serve_http1(wire, timer, settings, service);
  }

  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  ProxyServer::Ptr server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A Python peer started from a script, with the port it printed on a line "port N".
struct PyPeer {
  PyPeer(const morv_testing::TempDir& dir, const char* name, std::string_view script,
         std::vector<std::string> args = {})
      : child(spawn(dir, name, script, std::move(args))) {
    const auto line = child.wait_line("port ");
    if (line) port = static_cast<std::uint16_t>(std::stoi(*line));
  }
  morv_testing::Child child;
  std::uint16_t port = 0;

 private:
  static morv_testing::Child spawn(const morv_testing::TempDir& dir, const char* name,
                                   std::string_view script, std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(morv_testing::kPython),
                                     dir.write(name, script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return morv_testing::Child::spawn(argv);
  }
};

}  // namespace morv_proxy::server::test_support
