/*
 * Sizes and sends a request body that is held whole in memory, so its length is known before the
 * first byte goes out.
 */
#include "morv_proxy/server/request_body.hpp"

#include <boost/asio/buffer.hpp>

namespace morv_proxy::server {

namespace asio = boost::asio;
using morv_core::IoResult;

std::uint64_t UpstreamBody::len() const noexcept { return std::get<Bytes>(form_).size(); }

std::optional<std::uint64_t> UpstreamBody::framed_length() const noexcept { return len(); }

asio::awaitable<IoResult<void>> UpstreamBody::write_to(UpStream& conn, Duration send,
                                                       Duration client_body) {
  (void)client_body;
  const Bytes& b = std::get<Bytes>(form_);
  // An empty body counts as sent without a write on the connection.
  if (b.empty()) co_return IoResult<void>{};
  co_return co_await conn.write(asio::buffer(b.view()), send);
}

}  // namespace morv_proxy::server
