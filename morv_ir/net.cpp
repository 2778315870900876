/*
 * Converts address text and socket-layer structures into IpAddr, SocketAddr and IpCidr values and
 * back, and tests addresses against blocks. The parsers give an empty optional for malformed
 * input. Octets stay in network order throughout, while ports and flow information are swapped at
 * the sockaddr border. Block tests first reduce mapped addresses to IPv4 and then compare leading
 * bits; hashing folds in the same fields that equality compares. No mutable state is shared, so
 * calls may come in any order.
 */
#include "morv_ir/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "morv_ir/authority.hpp"

namespace morv_ir {

namespace {

// inet_pton needs a terminated string; addresses are short, so a stack buffer does.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> pton(std::string_view text) {
  char buf[64];
  // An embedded NUL would end the C string early and let trailing bytes pass.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, N> out{};
  if (::inet_pton(Family, buf, out.data()) != 1) return std::nullopt;
  return out;
}

// Leading zeros are accepted, so "08" reads as 8. A value above 4294967295 is reported by
// from_chars as out of range and gives nothing; narrower limits are left to the caller.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto o = pton<AF_INET, 4>(text)) return IpAddr::v4(*o);
    return std::nullopt;
  }
  if (auto o = pton<AF_INET6, 16>(text)) return IpAddr::v6(*o);
  return std::nullopt;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop;
}

bool IpAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddr::is_unspecified() const {
  for (auto b : octets())
    if (b != 0) return false;
  return true;
}

std::string IpAddr::to_string() const {
  std::string out;
  out.reserve(is_v4() ? 15 : 39);
  auto dotted = [&out](const std::uint8_t* o) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string(o[i]);
    }
  };
  if (is_v4()) {
    dotted(bytes.data());
    return out;
  }
  std::array<unsigned, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) w[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
  // (the first of equal runs) written as "::". The dotted tail is kept for IPv4-mapped
  // addresses only; the deprecated IPv4-compatible range is written in plain hex, so that
  // "::1:2" does not turn into "::0.1.0.2".
  const bool mapped =
      w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
  // In the mapped case the last 32 bits are left to the dotted tail, so neither the run search nor
  // the hex loop may enter them.
  const std::size_t groups = mapped ? 6 : 8;
  // A best equal to groups means that no run was found, as no index in the loops reaches it.
  std::size_t best = groups, best_len = 0;
  for (std::size_t i = 0; i < groups;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups && w[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 settles on best 2
    // with length 2, and the run at 5 does not replace it.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = groups;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < groups;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // After a compressed run the "::" already separates, so 2001:db8::1 gets no third colon.
    if (i > 0 && i != best + best_len) out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (w[i] >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is always written: 0x0db8 gives "db8" and a
      // zero group gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    ++i;
  }
  if (mapped) {
    if (best + best_len != groups) out.push_back(':');
    dotted(bytes.data() + 12);
  }
  return out;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before the index, or text ending in "]" would be read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal_u32(inside.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto ip = pton<AF_INET6, 16>(inside);
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddr(IpAddr::v6(*ip), *port, 0, scope);
  }
  // Splitting at the last colon leaves "::1" from "::1:80", which the IPv4 converter refuses, so
  // IPv6 needs brackets.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = pton<AF_INET, 4>(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddr(IpAddr::v4(*ip), *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const ::sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ::sockaddr_in in;
    // Copying into a typed local avoids alignment and aliasing trouble. No length is passed, so
    // the caller must supply the full structure for the family.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &in.sin_addr, 4);
    return SocketAddr(IpAddr::v4(o), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    ::sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), &in6.sin6_addr, 16);
    return SocketAddr(IpAddr::v6(o), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo),
                      in6.sin6_scope_id);
  }
  return std::nullopt;
}

std::size_t SocketAddr::to_sockaddr(::sockaddr_storage& out) const {
  // Clears the bytes beyond the shorter structure too, so the storage holds no leftovers.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    ::sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_number);
    std::memcpy(&in.sin_addr, address.octets().data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  ::sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_number);
  in6.sin6_flowinfo = htonl(flow);
  in6.sin6_scope_id = scope;
  std::memcpy(&in6.sin6_addr, address.octets().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (is_v4()) {
    out = address.to_string();
  } else {
    out.push_back('[');
    out += address.to_string();
    if (scope != 0) {
      out.push_back('%');
      out += std::to_string(scope);
    }
    out.push_back(']');
  }
  out.push_back(':');
  out += std::to_string(port_number);
  return out;
}

// Compares whole octets first, then the top r bits of the next one. For n = 25, k is 3 and r is 1:
// last octets 128 and 130 differ by 2, which shifts to 0 and matches; 128 and 127 differ by 255,
// which shifts to 1 and does not.
bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t n) {
  std::size_t bits = n;
  const std::size_t width = 8 * std::min(a.size(), b.size());
  if (bits > width) bits = width;
  const std::size_t k = bits / 8;
  const unsigned r = bits % 8;
  if (k > 0 && std::memcmp(a.data(), b.data(), k) != 0) return false;
  // Must return before a[k] is read: a 32-bit prefix on four octets has k = 4, one past the end.
  if (r == 0) return true;
  return ((a[k] ^ b[k]) >> (8 - r)) == 0;
}

std::optional<IpCidr> IpCidr::parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const unsigned width = ip->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return IpCidr{*ip, static_cast<std::uint8_t>(width)};
  auto len = parse_decimal_u32(text.substr(slash + 1));
  if (!len || *len > width) return std::nullopt;
  return IpCidr{*ip, static_cast<std::uint8_t>(*len)};
}

bool IpCidr::contains(const IpAddr& ip) const {
  // A block of IPv4-mapped addresses is the IPv4 block they stand for; one that reaches beyond
  // them keeps its IPv6 form and so takes no IPv4 address.
  IpAddr block = addr;
  std::uint8_t bits = prefix_len;
  if (addr.is_v4_mapped() && prefix_len >= 96) {
    block = addr.unmapped();
    // The 96 fixed leading bits drop out, so /104 becomes /8. An over-long 255 becomes 159, which
    // prefix_eq cuts to 32.
    bits = static_cast<std::uint8_t>(prefix_len - 96);
  }
  const IpAddr candidate = ip.unmapped();
  // Without this test a zero-length prefix would match addresses of the other family.
  if (candidate.family() != block.family()) return false;
  return prefix_eq(block.octets(), candidate.octets(), bits);
}

std::string IpCidr::to_string() const {
  return addr.to_string() + "/" + std::to_string(prefix_len);
}

}  // namespace morv_ir

namespace {
// The running hash is shifted into each step, so the result depends on the order of the values.
std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
}  // namespace

std::size_t std::hash<morv_ir::IpAddr>::operator()(const morv_ir::IpAddr& a) const noexcept {
  std::size_t h = static_cast<std::size_t>(a.family());
  for (auto b : a.octets()) h = mix(h, b);
  return h;
}

// Equal values must hash equally, so whatever is mixed in here has to take part in equality as
// well.
std::size_t std::hash<morv_ir::SocketAddr>::operator()(
    const morv_ir::SocketAddr& a) const noexcept {
  std::size_t h = std::hash<morv_ir::IpAddr>{}(a.ip());
  h = mix(h, a.port());
  h = mix(h, a.flowinfo());
  return mix(h, a.scope_id());
}
