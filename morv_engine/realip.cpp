#include "morv_engine/realip.hpp"

#include <algorithm>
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

}  // namespace morv_engine::realip
