#pragma once
// The first flight of a TLS client read without a TLS library: the handshake records up to the
// end of the ClientHello, which may come split over several records and several reads, and the
// server name it asks for. Outside input: every length is checked against what encloses it, and
// what is read is bounded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morv_proxy::server::conn::client_hello {

// The largest ClientHello message taken: 64 KiB with its handshake header.
inline constexpr std::size_t kMaxHelloBytes = 65536 - 4;
// The most bytes read from a client before its ClientHello is complete: the largest message
// with the headers of the records it is split into, however small they are (a quarter of the
// message is room for the headers of records of 20 bytes and more).
inline constexpr std::size_t kMaxBytes = 65536 + 16384;

// What the bytes read so far come to.
enum class Status : std::uint8_t {
  NeedMore,   // a prefix of a ClientHello: read more
  Complete,   // the whole ClientHello is read; `server_name` holds its host name, if any
  NotTls,     // the first record is not a TLS handshake record
  Malformed,  // a length or field that breaks the message's structure
  TooLarge,   // the ClientHello is longer than kMaxHelloBytes or its records than kMaxBytes
};

struct Scan {
  Status status = Status::NeedMore;
  // The host_name of the server_name extension, lower-cased; none when the client sent none.
  std::optional<std::string> server_name;
  // What was wrong, for the log; empty unless Malformed, NotTls or TooLarge.
  std::string_view problem;
};

// Reads the ClientHello from the first `bytes` a client sent. Feeding a longer prefix of the same
// bytes never turns a final status into another.
Scan scan(std::string_view bytes);

// The TLS alert record that refuses a malformed ClientHello before any handshake reply: fatal
// decode_error (50).
std::string_view decode_error_alert() noexcept;

}  // namespace morv_proxy::server::conn::client_hello
