/*
 * Turns a connected plain stream into a TLS one for a given identity. The connector comes from the
 * thread's cache or is built and stored, then the stream is wrapped, prepared with the identity's
 * name, offered a protocol if one is asked for, and handshaken. After an error past the wrapping,
 * conn stays a TLS stream and cannot be used as a plain one again.
 */
#include "morv_proxy/upstream/tls_connect.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <string>

#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

boost::asio::awaitable<morv_core::IoResult<void>> tls_handshake(
    UpStream& conn, const TlsIdentity& identity, const morv_ir::UpstreamTls& settings,
    Duration period, std::string_view alpn) {
  // Shared ownership keeps the connector alive across the handshake's wait, whatever happens to
  // its cache entry meanwhile.
  std::shared_ptr<const tls::Connector> connector;
  {
    // Nothing in this block suspends on success, so no other coroutine of the thread can change
    // the cache between the search and the insertion.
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
  if (!alpn.empty()) {
    // The protocol list on the wire: each name after its length byte.
    std::string wire(1, static_cast<char>(alpn.size()));
    // For "h2" the list is three bytes: 2, 'h', '2'.
    wire += alpn;
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_set_alpn_protos(stream.native_handle(),
                            reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      co_return std::unexpected(
          morv_core::IoError(morv_core::ErrorKind::InvalidInput, "invalid ALPN protocol"));
    }
  }
  auto done = co_await conn.handshake(period);
  if (!done) {
    // A timeout passes unchanged; other failures are reworded from the TLS handle, which knows
    // more than the error code.
    if (done.error().kind() == morv_core::ErrorKind::TimedOut) co_return done;
    co_return std::unexpected(
        tls::Connector::handshake_error(stream.native_handle(), done.error()));
  }
  if (!alpn.empty()) {
    // An upstream that ignores the offer would read the next bytes as another protocol.
    const unsigned char* selected = nullptr;
    // Stays 0 when the upstream selected nothing, which then differs from the non-empty alpn.
    unsigned length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &selected, &length);
    if (std::string_view(reinterpret_cast<const char*>(selected), length) != alpn) {
      co_return std::unexpected(
          morv_core::IoError(morv_core::ErrorKind::InvalidData,
                             fmt::format("upstream did not select {} by ALPN", alpn)));
    }
  }
  co_return done;
}

}  // namespace morv_proxy::upstream
