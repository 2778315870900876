#pragma once
// IP addresses, socket addresses and address blocks of the configuration.
// Kept free of socket headers so that every component can include it cheaply.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace morv_ir {

enum class IpFamily : std::uint8_t { V4 = 0, V6 = 1 };

// An IPv4 or IPv6 address. Ordered by family (IPv4 first), then by octets.
class IpAddr {
 public:
  // 0.0.0.0
  constexpr IpAddr() = default;

  static constexpr IpAddr v4(std::array<std::uint8_t, 4> octets) {
    IpAddr a;
    a.fam = IpFamily::V4;
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = octets[i];
    return a;
  }
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
  }
  static constexpr IpAddr v6(std::array<std::uint8_t, 16> octets) {
    IpAddr a;
    a.fam = IpFamily::V6;
    a.bytes = octets;
    return a;
  }
  static constexpr IpAddr v4_unspecified() { return IpAddr{}; }
  static constexpr IpAddr v6_unspecified() { return v6({}); }

  // Dotted IPv4 or IPv6 text (no brackets, no scope); nothing when the text is not an address.
  static std::optional<IpAddr> parse(std::string_view text);

  constexpr IpFamily family() const { return fam; }
  constexpr bool is_v4() const { return fam == IpFamily::V4; }
  constexpr bool is_v6() const { return fam == IpFamily::V6; }
  // The address octets in network order: 4 for IPv4, 16 for IPv6.
  constexpr std::span<const std::uint8_t> octets() const {
    return {bytes.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
  }
  bool is_loopback() const;
  bool is_unspecified() const;
  // Whether this is an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which a dual-stack socket or
  // balancer writes for an IPv4 peer.
  bool is_v4_mapped() const;
  // The IPv4 address an IPv4-mapped IPv6 address stands for; any other address as it is.
  IpAddr unmapped() const;

  // Dotted quad for IPv4, RFC 5952 form for IPv6 (no brackets).
  std::string to_string() const;

  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;
  friend constexpr std::strong_ordering operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  IpFamily fam = IpFamily::V4;
  // Unused octets of an IPv4 address stay zero so that the defaulted comparisons hold.
  std::array<std::uint8_t, 16> bytes{};
};

// An IP address and a port; IPv6 addresses also carry flow information and a scope id.
// Equality and ordering take all four into account (both extra fields are always 0 for IPv4).
class SocketAddr {
 public:
  constexpr SocketAddr() = default;
  constexpr SocketAddr(IpAddr ip, std::uint16_t port) : address(ip), port_number(port) {}
  // flowinfo and scope_id are dropped for an IPv4 address.
  constexpr SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo,
                       std::uint32_t scope_id)
      : address(ip),
        port_number(port),
        flow(ip.is_v6() ? flowinfo : 0),
        scope(ip.is_v6() ? scope_id : 0) {}

  // "1.2.3.4:80", "[2001:db8::1]:443" or "[fe80::1%3]:80" (numeric scope only).
  static std::optional<SocketAddr> parse(std::string_view text);
  // From a socket-layer address of family AF_INET or AF_INET6; nothing for any other family.
  static std::optional<SocketAddr> from_sockaddr(const ::sockaddr* sa);
  // Fills the storage and returns the length of the socket-layer address.
  std::size_t to_sockaddr(::sockaddr_storage& out) const;

  constexpr const IpAddr& ip() const { return address; }
  constexpr std::uint16_t port() const { return port_number; }
  constexpr std::uint32_t flowinfo() const { return flow; }
  constexpr std::uint32_t scope_id() const { return scope; }
  constexpr bool is_v4() const { return address.is_v4(); }
  constexpr bool is_v6() const { return address.is_v6(); }
  constexpr void set_port(std::uint16_t p) { port_number = p; }

  // "10.0.0.5:8080", "[2001:db8::1]:8443", "[fe80::1%3]:80"; flow information is not written.
  std::string to_string() const;

  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend constexpr std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr address;
  std::uint16_t port_number = 0;
  std::uint32_t flow = 0;
  std::uint32_t scope = 0;
};

// True when the first n bits of a and b are equal. Never reads past either span: a bit count
// beyond the shorter span compares the whole of it.
bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t n);

// An address block: `addr` and the number of leading bits that count.
struct IpCidr {
  IpAddr addr;
  std::uint8_t prefix_len = 0;

  // "10.0.0.0/8", "2001:db8::/32"; a bare address is a full-width block. Refuses a prefix
  // longer than the address width.
  static std::optional<IpCidr> parse(std::string_view text);

  // Same family and the first prefix_len bits equal; an over-long prefix_len counts as the
  // full address width. An IPv4-mapped IPv6 address is the IPv4 address it stands for, on either
  // side: ::ffff:10.9.9.9 is within 10.0.0.0/8, and ::ffff:10.0.0.0/104 is that block; an IPv6
  // block wider than ::ffff:0:0/96 (::/0, say) holds no IPv4 address, mapped or not.
  bool contains(const IpAddr& ip) const;
  // Whether prefix_len fits the address width.
  bool is_valid() const { return prefix_len <= (addr.is_v4() ? 32 : 128); }

  // "addr/prefix_len"
  std::string to_string() const;

  friend bool operator==(const IpCidr&, const IpCidr&) = default;
};

}  // namespace morv_ir

template <>
struct std::hash<morv_ir::IpAddr> {
  std::size_t operator()(const morv_ir::IpAddr& a) const noexcept;
};

template <>
struct std::hash<morv_ir::SocketAddr> {
  std::size_t operator()(const morv_ir::SocketAddr& a) const noexcept;
};
