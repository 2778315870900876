#pragma once
// The client's request body as an upstream receives it: held whole in memory and
// sent again on a retry by sharing the bytes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "morv_core/error.hpp"
#include "morv_proxy/server/body.hpp"
#include "morv_proxy/upstream/stream.hpp"

namespace morv_proxy::server {

// Named apart from the connection's incoming `RequestBody`.
class UpstreamBody {
 public:
  // An empty buffered body.
  UpstreamBody() = default;
  static UpstreamBody buffered(Bytes bytes) { return UpstreamBody(std::move(bytes)); }
  std::uint64_t len() const noexcept;
  // What the upstream request head announces.
  std::optional<std::uint64_t> framed_length() const noexcept;
  bool is_streaming() const noexcept { return false; }
  // The bytes of a buffered body; null for a stream.
  const Bytes* bytes() const noexcept { return std::get_if<Bytes>(&form_); }

  // Sends the body under one `send` period. Errors: "upstream timed out" and the
  // connection's own.
  boost::asio::awaitable<morv_core::IoResult<void>> write_to(UpStream& conn, Duration send,
                                                             Duration client_body);

 private:
  explicit UpstreamBody(Bytes bytes) : form_(std::move(bytes)) {}
  std::variant<Bytes> form_;
};

}  // namespace morv_proxy::server
