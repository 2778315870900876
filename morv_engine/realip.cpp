/*
 * Works out the client address of a request from the connection's peer and a forwarding header.
 * The client function picks the settings and gathers the header lines, then resolve walks the
 * entries from right to left, reading each with parse_hop and testing it with trusted. The walk
 * holds one current address, which starts as the peer and moves only to entries that parse, so
 * stopping at any point leaves a usable answer.
 */
#include "morv_engine/realip.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "morv_engine/headers.hpp"

namespace morv_engine::realip {

namespace {

// A port as forwarding lists write it: 1 to 5 digits.
bool port(std::string_view text) {
  // The cap of five digits also keeps value at 99999 or less, so the 32-bit sum cannot overflow
  // before the range check.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

// An empty block list matches nothing, which makes resolve return the peer without reading the
// header.
bool trusted(std::span<const morv_ir::IpCidr> blocks, const morv_ir::IpAddr& addr) {
  return std::ranges::any_of(blocks, [&](const morv_ir::IpCidr& b) { return b.contains(addr); });
}

std::optional<morv_ir::IpAddr> parse_hop(std::string_view entry) {
  std::string_view address = entry;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = entry.substr(1, close - 1);
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty() && !(after.starts_with(':') && port(after.substr(1)))) return std::nullopt;
    const auto ip = morv_ir::IpAddr::parse(address);
    if (!ip || !ip->is_v6()) return std::nullopt;
    return ip->unmapped();
  }
  // One colon: IPv4 with a port; more: a bare IPv6 address.
  const std::size_t colon = entry.find(':');
  // With two or more colons the last group cannot be told from a port, so "2001:db8::1:80" is read
  // whole as an address.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (!port(entry.substr(colon + 1))) return std::nullopt;
    address = entry.substr(0, colon);
    const auto ip = morv_ir::IpAddr::parse(address);
    if (!ip || !ip->is_v4()) return std::nullopt;
    return ip;
  }
  const auto ip = morv_ir::IpAddr::parse(address);
  if (!ip) return std::nullopt;
  return ip->unmapped();
}

morv_ir::IpAddr resolve(const morv_ir::RealIp& settings, const morv_ir::IpAddr& peer,
                        std::span<const std::string_view> lines) {
  morv_ir::IpAddr client = peer.unmapped();
  if (!trusted(settings.trusted, client)) return client;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          headers::trim_ascii(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        const std::optional<morv_ir::IpAddr> hop = parse_hop(entry);
        if (!hop) return client;
        client = *hop;
        if (!settings.recursive || !trusted(settings.trusted, client)) return client;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Reached when the lines held no entry, leaving the peer, or when recursive is on and each hop
  // was trusted, leaving the leftmost.
  return client;
}

morv_ir::SocketAddr client(const morv_ir::IrConfig& config, std::uint64_t listener,
                           const morv_ir::SocketAddr& peer, const headers::HeaderMap& request) {
  const morv_ir::Listener* const taken_by = config.find_listener(listener);
  if (taken_by != nullptr && taken_by->real_ip) {
    // A proxy in front may have added its entry on a line of its own after the client's. A line
    // is never passed over whole, bytes that are not ASCII included: what a proxy wrote right of
    // an entry that cannot be read still names the hop that wrote it.
    constexpr std::size_t kInline = 8;
    std::array<std::string_view, kInline> inline_lines;
    std::vector<std::string_view> more_lines;
    std::size_t count = 0;
    for (std::string_view v : request.get_all(taken_by->real_ip->header)) {
      if (count < kInline) {
        inline_lines[count] = v;
      } else {
        // On the ninth line the first eight are copied over, so the vector holds all lines in
        // order and can be passed as one contiguous span.
        if (more_lines.empty()) more_lines.assign(inline_lines.begin(), inline_lines.end());
        more_lines.push_back(v);
      }
      ++count;
    }
    const std::span<const std::string_view> lines =
        count <= kInline ? std::span<const std::string_view>(inline_lines.data(), count)
                         : std::span<const std::string_view>(more_lines);
    // The port stays the peer's, even when the chosen entry carried its own.
    return {resolve(*taken_by->real_ip, peer.ip(), lines), peer.port()};
  }
  // Also reached when the listener exists but has no real_ip settings of its own.
  if (const auto& real_ip = config.globals.real_ip) {
    const auto value = headers::first_visible(request, real_ip->header);
    return {resolve(*real_ip, peer.ip(), value), peer.port()};
  }
  return peer;
}

}  // namespace morv_engine::realip
