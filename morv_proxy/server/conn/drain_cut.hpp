#pragma once
// The end of a connection that outlived its listener's drain limit.
#include <boost/asio/ip/tcp.hpp>

#include "morv_proxy/server/drain.hpp"

namespace morv_proxy::server::conn {

// Shuts both directions of the connection's socket when the drain limit passes: what the
// connection waits on or writes next fails, and it ends by its own paths, releasing what it holds
// as on any client's going away.
class DrainCut final : public Drain::Member {
 public:
  DrainCut(Drain* drain, boost::asio::ip::tcp::socket& socket) noexcept
      : Member(drain), socket_(socket) {}
  void on_drain() override {}
  void on_cut() override {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace morv_proxy::server::conn
