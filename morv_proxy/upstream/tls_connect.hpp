#pragma once
// The TLS handshake towards an upstream, with the generation thread's cache of
// client configurations: one connector per TLS identity, built on first use and
// kept only when it built.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <unordered_map>

#include "morv_core/error.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/http/stream.hpp"
#include "morv_proxy/tls/upstream_tls.hpp"
#include "morv_proxy/upstream/pool.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// The connectors of one generation thread (a generation-local state).
struct Connectors {
  std::unordered_map<TlsIdentity, std::shared_ptr<const tls::Connector>> by_identity;
};

// Wraps a fresh TCP connection in TLS for `identity` (made from `settings`) and
// runs the client handshake under `period`. A non-empty `alpn` is the one
// application protocol offered, and the upstream must select it. Errors: the
// connector's build error, "invalid dns name", "upstream timed out", the
// verifier's "invalid peer certificate: ...", "upstream did not select {alpn}
// by ALPN" and the TLS library's texts.
boost::asio::awaitable<morv_core::IoResult<void>> tls_handshake(
    UpStream& conn, const TlsIdentity& identity, const morv_ir::UpstreamTls& settings,
    Duration period, std::string_view alpn = {});

}  // namespace morv_proxy::upstream
