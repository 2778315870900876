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

// One entry of a forwarding list: an address alone, with a port (`192.0.2.1:8080`), or an IPv6
// address in brackets with or without one (`[2001:db8::1]:8080`); nothing for anything else
// (`unknown`, an obfuscated name, bytes that are not ASCII). An IPv4-mapped address is read as the
// IPv4 address it stands for.
std::optional<morv_ir::IpAddr> parse_hop(std::string_view entry);

// The client address: the peer itself unless the peer is trusted and the header's lines (in the
// order they came, read as one comma-separated list) name one. The list is read from its right,
// each hop added by the one to its right: an untrusted hop, or with `recursive` off the first one,
// is the client; so is the last one read when an entry cannot be read (whoever wrote it is not a
// proxy the operator trusts, and what lies left of it is the client's own writing) or the list
// ends. Empty entries are passed over. The result is never an IPv4-mapped address.
morv_ir::IpAddr resolve(const morv_ir::RealIp& settings, const morv_ir::IpAddr& peer,
                        std::span<const std::string_view> lines);
inline morv_ir::IpAddr resolve(const morv_ir::RealIp& settings, const morv_ir::IpAddr& peer,
                               std::optional<std::string_view> header_value) {
  if (!header_value) return resolve(settings, peer, std::span<const std::string_view>{});
  return resolve(settings, peer, std::span<const std::string_view>(&*header_value, 1));
}

// The client of a request from `peer` on listener `listener`, as the listener's settings (else
// the process-wide ones) say; the peer itself without any. A listener's header is read whole:
// every field line of it, as one list; the process-wide setting reads its first visible line.
morv_ir::SocketAddr client(const morv_ir::IrConfig& config, std::uint64_t listener,
                           const morv_ir::SocketAddr& peer, const headers::HeaderMap& request);

}  // namespace morv_engine::realip
