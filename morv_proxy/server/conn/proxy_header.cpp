/*
 * Decodes PROXY headers, reads them from a fresh connection, and keeps the counts of open
 * connections. `read` loops over `parse`: each round judges the bytes taken so far, and an
 * incomplete header leads to another read, under one deadline for the whole header. The parsers
 * hold no state, so every round starts again from the first byte. The counts are separate from the
 * parsing: a `Hold` adds one to a listener's total or to one client's number, and takes it back
 * when it is released, destroyed or assigned over.
 */
#include "morv_proxy/server/conn/proxy_header.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv_proxy::server::conn::proxy_header {
namespace {

using morv_ir::IpAddr;
using morv_ir::ProxyProtocol;
using morv_ir::SocketAddr;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;

// A port as version 1 writes it: decimal, no sign, no leading zero.
std::optional<std::uint16_t> v1_port(std::string_view text) {
  // A lone `0` passes, `080` does not. Five digits at most keep `n` at 99999 or less, so the sum
  // cannot overflow before the range check.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

Parsed parse_v1(std::span<const std::uint8_t> bytes) {
  // The view stops at kV1Max, so a line break further on does not count and a longer line is
  // malformed.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kV1Max));
  // Compares as much of the prefix as has arrived, so a wrong first byte is refused without
  // waiting for the rest. Once a line break is found, the first word is known to be `PROXY`.
  const std::size_t shown = std::min(text.size(), kV1Prefix.size());
  if (text.substr(0, shown) != kV1Prefix.substr(0, shown)) return Malformed{};
  const std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (text.size() >= kV1Max) return Malformed{};
    return Incomplete{1};
  }
  // Splits at every single space, so a doubled space yields an empty word and fails the count of
  // six: prefix, family, two addresses, two ports.
  std::vector<std::string_view> words;
  std::string_view line = text.substr(0, end);
  while (true) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  // A balancer that cannot tell the client's address says UNKNOWN, with anything after it.
  if (words.size() >= 2 && words[1] == "UNKNOWN") return Header{end + 2, std::nullopt};
  if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) return Malformed{};
  const bool v4 = words[1] == "TCP4";
  const std::optional<IpAddr> source = IpAddr::parse(words[2]);
  const std::optional<IpAddr> destination = IpAddr::parse(words[3]);
  const std::optional<std::uint16_t> port = v1_port(words[4]);
  // The destination is checked but not returned. Families are compared before unmapping, as an
  // IPv4-mapped source under `TCP6` would no longer fit its word afterwards.
  if (!source || !destination || !port || !v1_port(words[5]) || source->is_v4() != v4 ||
      destination->is_v4() != v4) {
    return Malformed{};
  }
  // A dual-stack balancer names an IPv4 client by its IPv4-mapped form: the client is the IPv4
  // address, for rules, counts and logs alike.
  return Header{end + 2, SocketAddr(source->unmapped(), *port)};
}

// The high byte comes first: 0x01 0xBB gives 256 + 187 = 443.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

Parsed parse_v2(std::span<const std::uint8_t> bytes) {
  const std::size_t shown = std::min(bytes.size(), kV2Signature.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(shown),
                  kV2Signature.begin())) {
    return Malformed{};
  }
  if (bytes.size() < kV2Fixed) return Incomplete{kV2Fixed - bytes.size()};
  const std::uint8_t version = bytes[12] >> 4;
  const std::uint8_t command = bytes[12] & 0x0F;
  const std::uint8_t family = bytes[13] >> 4;
  const std::uint8_t transport = bytes[13] & 0x0F;
  const std::size_t body = be16(&bytes[14]);
  // The body limit has to be checked before more bytes are asked for: `read` has room for kV2Fixed
  // + kV2MaxBody bytes and reads as many as it is told.
  if (version != 2 || command > 1 || family > 3 || transport > 2 || body > kV2MaxBody) {
    return Malformed{};
  }
  // With the 16 fixed bytes in hand and a body of 12, this asks for 16 + 12 - 16 = 12 more.
  if (bytes.size() < kV2Fixed + body) return Incomplete{kV2Fixed + body - bytes.size()};
  const Header whole{kV2Fixed + body, std::nullopt};
  // LOCAL: the balancer's own connection, a health check; UNSPEC and UNIX name no TCP client.
  if (command == 0 || family == 0 || family == 3) return whole;
  const std::uint8_t* p = bytes.data() + kV2Fixed;
  // The body holds source address, destination address, source port, destination port: 4 + 4 + 2 +
  // 2 = 12 bytes for IPv4, with the source port at 8, and 16 + 16 + 2 + 2 = 36 for IPv6, with it
  // at 32. Anything after that is extensions, skipped but counted in the length.
  if (family == 1) {
    if (body < 12) return Malformed{};
    return Header{whole.length, SocketAddr(IpAddr::v4(p[0], p[1], p[2], p[3]), be16(p + 8))};
  }
  if (body < 36) return Malformed{};
  std::array<std::uint8_t, 16> octets{};
  std::copy_n(p, 16, octets.begin());
  return Header{whole.length, SocketAddr(IpAddr::v6(octets).unmapped(), be16(p + 32))};
}

}  // namespace

Parsed parse(ProxyProtocol version, std::span<const std::uint8_t> bytes) {
  return version == ProxyProtocol::V2 ? parse_v2(bytes) : parse_v1(bytes);
}

boost::asio::awaitable<std::optional<std::optional<SocketAddr>>> read(
    boost::asio::ip::tcp::socket& socket, ProxyProtocol version,
    std::chrono::steady_clock::duration limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The deadline cancels the wait or read under way; the header is then not whole. A deadline
  // whose handler comes after the read has ended finds the socket gone from `reading`.
  const auto reading = std::make_shared<boost::asio::ip::tcp::socket*>(&socket);
  boost::asio::steady_timer timer(executor);
  // Set once and not renewed per read, so a peer that sends byte by byte gains no time.
  timer.expires_after(limit);
  timer.async_wait([weak = std::weak_ptr(reading)](const boost::system::error_code& ec) {
    const auto still = weak.lock();
    if (ec || !still) return;
    boost::system::error_code ignored;
    (*still)->cancel(ignored);
  });
  std::array<std::uint8_t, kV2Fixed + kV2MaxBody> buffer{};
  std::size_t have = 0;
  while (true) {
    const Parsed parsed = parse(version, std::span(buffer.data(), have));
    // The outer optional says whether the header was good, the inner one whether it names a
    // client; a good header without a client returns an engaged outer holding an empty inner.
    if (const auto* header = std::get_if<Header>(&parsed)) co_return header->client;
    if (std::holds_alternative<Malformed>(parsed)) co_return std::nullopt;
    const std::size_t more = std::get<Incomplete>(parsed).more;
    // Version 2 states its length, so exact reads suffice: 16 bytes first, then the body if there
    // is one.
    if (version == ProxyProtocol::V2) {
      auto [ec, n] = co_await boost::asio::async_read(
          socket, boost::asio::buffer(buffer.data() + have, more),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      have += n;
      continue;
    }
    // A version 1 header ends at its line break: the bytes up to it are looked at where they
    // wait and only those are taken, so that none of the client's own is.
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    // The size stays above zero: with kV1Max bytes taken, `parse` has already returned a whole
    // header or Malformed.
    const ssize_t seen =
        ::recv(socket.native_handle(), buffer.data() + have, kV1Max - have, MSG_PEEK);
    // Nothing was there after all: `have` is unchanged, so the next round parses the same bytes
    // and waits again.
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (seen <= 0) co_return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                                have + static_cast<std::size_t>(seen));
    // Starts one byte back because the break may be split. With 20 bytes taken, the last a CR, and
    // an LF now waiting, `end` is 19 and `take` is 19 + 2 - 20 = 1.
    const std::size_t end = text.find("\r\n", have > 0 ? have - 1 : 0);
    const std::size_t take =
        end == std::string_view::npos ? static_cast<std::size_t>(seen) : end + 2 - have;
    // Takes from the socket what was just peeked. Peeked bytes past `take` stay queued there, and
    // `have` leaves their copies in the buffer out of the next parse.
    const ssize_t taken = ::recv(socket.native_handle(), buffer.data() + have, take, 0);
    if (taken != static_cast<ssize_t>(take)) co_return std::nullopt;
    have += take;
  }
}

}  // namespace morv_proxy::server::conn::proxy_header

namespace morv_proxy::server::conn {

ConnectionCounts& ConnectionCounts::of(const morv_ir::SocketAddr& addr) {
  // One entry per listener address ever served: as many as the configurations had listeners.
  static std::mutex mutex;
  static std::map<morv_ir::SocketAddr, std::unique_ptr<ConnectionCounts>> all;
  const std::lock_guard lock(mutex);
  // Entries are not erased and each count sits behind its own pointer, so the returned reference
  // stays valid as the map grows. The lock covers the lookup only; the counts have their own.
  auto& entry = all[addr];
  if (!entry) entry = std::make_unique<ConnectionCounts>();
  return *entry;
}

ConnectionCounts::Hold& ConnectionCounts::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Gives back what this hold counted before taking over the other's. Both fields of the source
    // are cleared, so one connection is not given back twice.
    release();
    counts_ = std::exchange(other.counts_, nullptr);
    client_ = std::exchange(other.client_, std::nullopt);
  }
  return *this;
}

void ConnectionCounts::Hold::release() noexcept {
  // This test has to precede the lock: `take` destroys its moved-from local hold while it still
  // has the mutex, which is not recursive.
  if (counts_ == nullptr) return;
  const std::lock_guard lock(counts_->mutex_);
  // A hold counts in one place only, the client's number or the listener's total, so a connection
  // limited both ways needs two holds.
  if (client_) {
    const auto it = counts_->by_client_.find(*client_);
    if (it != counts_->by_client_.end() && --it->second == 0) counts_->by_client_.erase(it);
  } else {
    --counts_->open_;
  }
  counts_ = nullptr;
}

std::optional<ConnectionCounts::Hold> ConnectionCounts::take(std::uint32_t limit) {
  const std::lock_guard lock(mutex_);
  // `>=` also covers a limit lowered while connections are open: with 10 open and a new limit of
  // 5, takes fail until fewer than 5 remain.
  if (open_ >= limit) return std::nullopt;
  ++open_;
  Hold hold;
  hold.counts_ = this;
  return hold;
}

std::optional<ConnectionCounts::Hold> ConnectionCounts::take(const morv_ir::IpAddr& client,
                                                             std::uint32_t limit) {
  const std::lock_guard lock(mutex_);
  std::uint32_t& open = by_client_[client];
  if (open >= limit) {
    // The lookup above inserts a zero for an unknown client; with a limit of 0 that entry would
    // otherwise stay without a connection.
    if (open == 0) by_client_.erase(client);
    return std::nullopt;
  }
  ++open;
  Hold hold;
  hold.counts_ = this;
  hold.client_ = client;
  return hold;
}

}  // namespace morv_proxy::server::conn
