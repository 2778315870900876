#include "morv_proxy/server/conn/client_hello.hpp"

#include <array>

namespace morv_proxy::server::conn::client_hello {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
constexpr std::size_t kRecordHeader = 5;
// The largest plaintext record fragment TLS allows.
constexpr std::size_t kMaxFragment = 16384;
constexpr std::size_t kMaxHostName = 255;

// A cursor over one length-delimited part of the message; every read fails rather than runs
// past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const noexcept { return rest_.empty(); }
  std::size_t size() const noexcept { return rest_.size(); }

  bool skip(std::size_t n) {
    if (rest_.size() < n) return false;
    rest_.remove_prefix(n);
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (rest_.empty()) return false;
    out = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (rest_.size() < 2) return false;
    out = static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) |
                                     static_cast<std::uint8_t>(rest_[1]));
    rest_.remove_prefix(2);
    return true;
  }
  // A part preceded by its length in `width` bytes (1 or 2).
  bool part(std::size_t width, Reader& out) {
    std::size_t n = 0;
    if (width == 1) {
      std::uint8_t v = 0;
      if (!u8(v)) return false;
      n = v;
    } else {
      std::uint16_t v = 0;
      if (!u16(v)) return false;
      n = v;
    }
    if (rest_.size() < n) return false;
    out = Reader(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

Scan fault(Status status, std::string_view problem) {
  Scan s;
  s.status = status;
  s.problem = problem;
  return s;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The server_name extension's body: one host_name at most, which must read as a host name.
Scan server_name(Reader ext) {
  Reader list(std::string_view{});
  if (!ext.part(2, list) || !ext.empty() || list.empty()) {
    return fault(Status::Malformed, "server_name list length");
  }
  Scan found;
  found.status = Status::Complete;
  while (!list.empty()) {
    std::uint8_t type = 0;
    Reader name(std::string_view{});
    if (!list.u8(type) || !list.part(2, name)) {
      return fault(Status::Malformed, "server_name entry length");
    }
    if (type != kHostName) continue;
    if (found.server_name) return fault(Status::Malformed, "two host names");
    const std::string_view text = name.rest();
    if (text.empty() || text.size() > kMaxHostName) {
      return fault(Status::Malformed, "host name length");
    }
    std::string lower;
    lower.reserve(text.size());
    for (const char c : text) {
      if (!host_char(c)) return fault(Status::Malformed, "host name character");
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    found.server_name = std::move(lower);
  }
  return found;
}

// The body of a ClientHello message.
Scan hello_body(Reader body) {
  Reader session(std::string_view{});
  Reader suites(std::string_view{});
  Reader compression(std::string_view{});
  // legacy_version, random
  if (!body.skip(2 + 32)) return fault(Status::Malformed, "ClientHello too short");
  if (!body.part(1, session) || session.size() > 32) {
    return fault(Status::Malformed, "session id length");
  }
  if (!body.part(2, suites) || suites.empty() || suites.size() % 2 != 0) {
    return fault(Status::Malformed, "cipher suites length");
  }
  if (!body.part(1, compression) || compression.empty()) {
    return fault(Status::Malformed, "compression methods length");
  }
  Scan out;
  out.status = Status::Complete;
  // A hello without extensions names no server.
  if (body.empty()) return out;
  Reader extensions(std::string_view{});
  if (!body.part(2, extensions) || !body.empty()) {
    return fault(Status::Malformed, "extensions length");
  }
  bool seen = false;
  while (!extensions.empty()) {
    std::uint16_t type = 0;
    Reader ext(std::string_view{});
    if (!extensions.u16(type) || !extensions.part(2, ext)) {
      return fault(Status::Malformed, "extension length");
    }
    if (type != kServerNameExtension) continue;
    if (seen) return fault(Status::Malformed, "two server_name extensions");
    seen = true;
    Scan named = server_name(ext);
    if (named.status != Status::Complete) return named;
    out.server_name = std::move(named.server_name);
  }
  return out;
}

}  // namespace

Scan scan(std::string_view bytes) {
  // Nothing past the bound is looked at, so that a longer input gives the same answer.
  bytes = bytes.substr(0, kMaxBytes);
  // The handshake message gathered from the fragments of the records read so far.
  std::string message;
  std::size_t at = 0;
  while (true) {
    if (bytes.size() - at < kRecordHeader) break;
    const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    if (header[0] != kHandshakeRecord || header[1] != 3) {
      return at == 0 ? fault(Status::NotTls, "not a TLS handshake record")
                     : fault(Status::Malformed, "a record that is not a handshake record");
    }
    const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    if (length == 0 || length > kMaxFragment) return fault(Status::Malformed, "record length");
    if (bytes.size() - at - kRecordHeader < length) break;
    message.append(bytes.substr(at + kRecordHeader, length));
    at += kRecordHeader + length;
    if (message.size() >= 4) {
      const auto* head = reinterpret_cast<const std::uint8_t*>(message.data());
      if (head[0] != kClientHello) return fault(Status::Malformed, "not a ClientHello");
      const std::size_t body = (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
      if (body > kMaxHelloBytes) return fault(Status::TooLarge, "ClientHello too large");
      if (message.size() - 4 >= body) {
        return hello_body(Reader(std::string_view(message).substr(4, body)));
      }
    }
  }
  if (bytes.size() == kMaxBytes) return fault(Status::TooLarge, "ClientHello records too large");
  return Scan{};
}

std::string_view decode_error_alert() noexcept {
  static constexpr std::array<char, 7> kAlert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x32};
  return {kAlert.data(), kAlert.size()};
}

}  // namespace morv_proxy::server::conn::client_hello
