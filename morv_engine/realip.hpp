#pragma once
// The client address the rest of a request sees when a trusted proxy names
// the real client in a request header.
#include <optional>
#include <span>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"

namespace morv_engine::realip {

// True when any block contains the address.
bool trusted(std::span<const morv_ir::IpCidr> blocks, const morv_ir::IpAddr& addr);

// The client address: the peer itself unless the peer is trusted and the
// header value (the first value of the configured header, when it is visible
// ASCII) names a usable address. The port always stays the peer's.
morv_ir::IpAddr resolve(const morv_ir::RealIp& settings, const morv_ir::IpAddr& peer,
                        std::optional<std::string_view> header_value);

// The client of a request from `peer` on listener `listener`, as the listener's settings (else
// the process-wide ones) say; the peer itself without any. A listener's header is read whole:
// every field line of it, as one list.
morv_ir::SocketAddr client(const morv_ir::IrConfig& config, std::uint64_t listener,
                           const morv_ir::SocketAddr& peer, const headers::HeaderMap& request);

}  // namespace morv_engine::realip
