/*
 * Checks the ClientHello scanner against hellos assembled byte by byte. The builders nest as the
 * wire format does: a body goes into a handshake message, and the message into records, with each
 * layer writing the length of what it encloses. A case can therefore spoil one layer while the
 * layers around it stay consistent. One table holds hellos that must be read, whole and cut short.
 * The other holds inputs that must end in a given refusal, with a problem text and no name.
 */
#include "morv_proxy/server/conn/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/client_hello_bytes.hpp"

namespace morv_proxy::server::conn::client_hello {
namespace {

// Only the low byte is kept, so the wider helpers can pass a shifted value unmasked: u16(300)
// gives 0x01 0x2c. A value too large for its field loses its high bits silently.
std::string u8(std::size_t n) { return std::string(1, static_cast<char>(n & 0xff)); }
std::string u16(std::size_t n) { return u8(n >> 8) + u8(n); }
std::string u24(std::size_t n) { return u8(n >> 16) + u16(n); }

// A server_name extension naming each (type, name) entry.
std::string sni(const std::vector<std::pair<std::size_t, std::string>>& names) {
  // Lengths are written from the inside out. For {0, "a.b"} the entry takes 6 bytes, the list
  // length says 6, and the extension length says 8, as it also counts the list's own two length
  // bytes.
  std::string list;
  for (const auto& [type, name] : names) list += u8(type) + u16(name.size()) + name;
  const std::string body = u16(list.size()) + list;
  return u16(0) + u16(body.size()) + body;
}

// Another extension (supported_versions with TLS 1.3), which names no server.
std::string versions() { return u16(43) + u16(3) + u8(2) + "\x03\x04"; }

// The variable fields of a hello, with defaults that make a valid one, so that a case changes only
// the field it is about.
struct Parts {
  std::string session = "";
  std::string suites = std::string("\x13\x01\x13\x02", 4);
  // Built by count, since a "\0" literal would convert to an empty string and leave no compression
  // method.
  std::string compression = std::string(1, '\0');
  // None: no extensions block at all.
  std::optional<std::string> extensions;
};

std::string hello_body(const Parts& p) {
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += u8(p.session.size()) + p.session;
  body += u16(p.suites.size()) + p.suites;
  body += u8(p.compression.size()) + p.compression;
  // With no value even the two length bytes are left out, whereas an empty string would write a
  // block of length 0.
  if (p.extensions) body += u16(p.extensions->size()) + *p.extensions;
  return body;
}

std::string handshake(const std::string& body, std::size_t type = 1) {
  // The length leaves out the four header bytes. Type 1 is a ClientHello; the ServerHello case
  // passes 2.
  return u8(type) + u24(body.size()) + body;
}

// The message in handshake records of at most `fragment` bytes each.
std::string records(const std::string& message, std::size_t fragment = 16384,
                    std::size_t type = 22) {
  std::string out;
  // `fragment` must not be 0, or the loop would never advance. An empty message yields no record
  // at all, which is why the empty record case is written by hand.
  for (std::size_t at = 0; at < message.size(); at += fragment) {
    const std::string piece = message.substr(at, fragment);
    out += u8(type) + "\x03\x01" + u16(piece.size()) + piece;
  }
  return out;
}

std::string hello(const Parts& p, std::size_t fragment = 16384) {
  return records(handshake(hello_body(p)), fragment);
}

// The server name comes second, so the scan has to step over another extension to reach it.
Parts named(const std::string& name) { return Parts{.extensions = versions() + sni({{0, name}})}; }

TEST(ClientHello, ReadsTheServerName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> name;
  };
  const std::string long_name(255, 'a');
  const Case cases[] = {
      {"lower-cased", hello(named("Foo.Example.COM")), "foo.example.com"},
      {"longest host name", hello(named(long_name)), long_name},
      {"no extensions", hello(Parts{}), std::nullopt},
      {"extensions without server_name", hello(Parts{.extensions = versions()}), std::nullopt},
      {"only a name of another type", hello(Parts{.extensions = sni({{7, "x"}})}), std::nullopt},
      {"a name of another type beside it", hello(Parts{.extensions = sni({{7, "x"}, {0, "a.b"}})}),
       "a.b"},
      {"split over one-byte records", hello(named("split.example"), 1), "split.example"},
      {"split over several records", hello(named("split.example"), 7), "split.example"},
      {"OpenSSL's client", morv_testing::openssl_client_hello("backend.example"),
       "backend.example"},
  };
  for (const Case& c : cases) {
    const Scan s = scan(c.bytes);
    EXPECT_EQ(s.status, Status::Complete) << c.what << ": " << s.problem;
    EXPECT_EQ(s.server_name, c.name) << c.what;
    // Every shorter prefix asks for more: the hello is not judged before it is whole.
    for (std::size_t n = 0; n < c.bytes.size(); n += 1 + n / 8) {
      EXPECT_EQ(scan(std::string_view(c.bytes).substr(0, n)).status, Status::NeedMore)
          << c.what << " prefix " << n;
    }
    // Bytes after the hello (a client's early data) change nothing.
    EXPECT_EQ(scan(c.bytes + records("data", 16384, 23)).server_name, c.name) << c.what;
  }
}

TEST(ClientHello, RefusesWhatIsNotAClientHello) {
  struct Case {
    const char* what;
    std::string bytes;
    Status status;
  };
  const std::string good = handshake(hello_body(named("a.example")));
  std::string huge_record = hello(named("a.example"));
  // Bytes 3 and 4 are the record's length, now 0x4001 or 16385, one more than a record may hold.
  // The bytes themselves are not there, so the refusal has to come from the header and not from
  // waiting for more.
  huge_record[3] = '\x40';
  huge_record[4] = '\x01';
  Parts odd_suites = named("a.example");
  odd_suites.suites = "\x13";
  Parts no_suites = named("a.example");
  no_suites.suites = "";
  Parts no_compression = named("a.example");
  no_compression.compression = "";
  Parts long_session = named("a.example");
  long_session.session = std::string(33, 's');
  std::string short_extensions = hello_body(named("a.example"));
  // Added before handshake() counts the body, so the message length includes this byte and only
  // the extensions length disagrees.
  short_extensions += "x";  // a byte after the extensions block
  // The oversized hello is refused on its declared length, as just its four header bytes are sent.
  // In the read limit case the declared length is still allowed, but each message byte costs 6 on
  // the wire: 4 + 13654 bytes make 81948, just over the 81920 of kMaxBytes.
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::NotTls},
      {"an alert record first", records(good, 16384, 21), Status::NotTls},
      {"an SSL 2 hello", std::string("\x80\x2e\x01\x00\x02", 5) + std::string(44, 'x'),
       Status::NotTls},
      {"a record of another type after the first",
       records(good.substr(0, 10)) + records(good.substr(10), 16384, 23), Status::Malformed},
      {"an empty record", u8(22) + "\x03\x01" + u16(0), Status::Malformed},
      {"a record over 16 KiB", huge_record, Status::Malformed},
      {"a ServerHello", records(handshake(hello_body(named("a.example")), 2)), Status::Malformed},
      {"a hello over 64 KiB", records(u8(1) + u24(kMaxHelloBytes + 1)), Status::TooLarge},
      {"one-byte records past the read limit",
       records(u8(1) + u24(kMaxHelloBytes) + std::string(kMaxBytes / 6 + 1, 'x'), 1),
       Status::TooLarge},
      {"truncated before the random", records(handshake("\x03\x03" + std::string(10, 'r'))),
       Status::Malformed},
      {"a session id over 32 bytes", hello(long_session), Status::Malformed},
      {"an odd cipher suites length", hello(odd_suites), Status::Malformed},
      {"no cipher suite", hello(no_suites), Status::Malformed},
      {"no compression method", hello(no_compression), Status::Malformed},
      {"bytes after the extensions", records(handshake(short_extensions)), Status::Malformed},
      {"an extension longer than the block",
       hello(Parts{.extensions = u16(43) + u16(200) + "\x02\x03\x04"}), Status::Malformed},
      {"two server_name extensions",
       hello(Parts{.extensions = sni({{0, "a.b"}}) + sni({{0, "c.d"}})}), Status::Malformed},
      {"two host names", hello(Parts{.extensions = sni({{0, "a.b"}, {0, "c.d"}})}),
       Status::Malformed},
      {"an empty host name", hello(named("")), Status::Malformed},
      {"a host name over 255 bytes", hello(named(std::string(256, 'a'))), Status::Malformed},
      {"a NUL in the host name", hello(named(std::string("a\0b", 3))), Status::Malformed},
      {"a space in the host name", hello(named("a b")), Status::Malformed},
      {"an empty server_name list", hello(Parts{.extensions = u16(0) + u16(2) + u16(0)}),
       Status::Malformed},
      {"a server_name entry past its list",
       hello(Parts{.extensions = u16(0) + u16(5) + u16(3) + u8(0) + u16(9)}), Status::Malformed},
  };
  for (const Case& c : cases) {
    const Scan s = scan(c.bytes);
    EXPECT_EQ(s.status, c.status) << c.what;
    // This matters most for the cases with two names, where a valid first name has been seen
    // before the error and must not be handed out.
    EXPECT_FALSE(s.server_name) << c.what;
    EXPECT_FALSE(s.problem.empty()) << c.what;
  }
}

}  // namespace
}  // namespace morv_proxy::server::conn::client_hello
