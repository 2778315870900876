#include "morv_engine/realip.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "morv_engine/headers.hpp"

namespace morv_engine::realip {
bool trusted(std::span<const morv_ir::IpCidr> blocks, const morv_ir::IpAddr& addr) {
  return std::ranges::any_of(blocks, [&](const morv_ir::IpCidr& b) { return b.contains(addr); });
}

morv_ir::IpAddr resolve(const morv_ir::RealIp& settings, const morv_ir::IpAddr& peer,
                        std::optional<std::string_view> header_value) {
  if (!trusted(settings.trusted, peer) || !header_value) return peer;
  std::vector<morv_ir::IpAddr> hops;
  std::string_view rest = *header_value;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (auto ip = morv_ir::IpAddr::parse(headers::trim_ascii(rest.substr(0, comma))))
      hops.push_back(*ip);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (hops.empty()) return peer;
  if (!settings.recursive) return hops.back();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted(settings.trusted, *it)) return *it;
  }
  return hops.front();
}

morv_ir::SocketAddr client(const morv_ir::IrConfig& config, std::uint64_t listener,
                           const morv_ir::SocketAddr& peer, const headers::HeaderMap& request) {
  const morv_ir::Listener* const taken_by = config.find_listener(listener);
  if (taken_by != nullptr && taken_by->real_ip) {
    // A proxy in front may have added its entry on a line of its own after the client's, and
    // the first line alone is the client's to write.
    std::string joined;
    for (std::string_view v : request.get_all(taken_by->real_ip->header)) {
      if (!headers::visible_ascii(v)) continue;
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    const std::optional<std::string_view> value =
        joined.empty() ? std::nullopt : std::optional<std::string_view>(joined);
    return {resolve(*taken_by->real_ip, peer.ip(), value), peer.port()};
  }
  if (const auto& real_ip = config.globals.real_ip) {
    const auto value = headers::first_visible(request, real_ip->header);
    return {resolve(*real_ip, peer.ip(), value), peer.port()};
  }
  return peer;
}

}  // namespace morv_engine::realip
