#include "morv_proxy/upstream/tls_connect.hpp"

#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::server {

boost::asio::awaitable<morv_core::IoResult<void>> tls_handshake(
    UpStream& conn, const TlsIdentity& identity, const morv_ir::UpstreamTls& settings,
    Duration period) {
  std::shared_ptr<const tls::Connector> connector;
  {
    auto& cache = local<Connectors>().by_identity;
    if (const auto it = cache.find(identity); it != cache.end()) {
      connector = it->second;
    } else {
      auto built = tls::upstream_connector(settings);
      // A connector that failed to build is tried again by the next request.
      if (!built) co_return std::unexpected(std::move(built.error()));
      connector = *built;
      cache.emplace(identity, connector);
    }
  }
  UpstreamTlsStream& stream = conn.start_tls(connector->context());
  if (auto prepared = connector->prepare(stream.native_handle(), identity.name); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto done = co_await conn.handshake(period);
  if (!done) {
    if (done.error().kind() == morv_core::ErrorKind::TimedOut) co_return done;
    co_return std::unexpected(
        tls::Connector::handshake_error(stream.native_handle(), done.error()));
  }
  co_return done;
}

}  // namespace morv_proxy::server
