/*
 * Tests the client against a fake broker at the other end of its socket, and the allow-list text
 * and the wire encoding without one. In the table test the reply or hang-up is set up before the
 * call, because the call waits for its answer in the same thread, and the request is inspected
 * afterwards. A pipe end serves as the passed descriptor, so the test can tell whether it arrived
 * usable or was closed.
 */
#include "morv_core/broker/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "morv_core/broker/proto.hpp"
#include "testing/support/broker_test_support.hpp"

namespace morv_core::broker {
namespace {

using client::BrokerClient;
using client::BrokerError;
using testsupport::FakeBroker;

const allow::AllowList kAllow{.read = {"/etc/morv", "/srv/certs"}, .append = {"/var/log/morv"}};

// Ends with exactly what kAllow.describe() returns, so a change to kAllow must be repeated here.
const std::string kDeniedText =
    "/srv/other/key.pem: outside the privileged-file allow-list that was frozen when morv "
    "started.\n"
    "The allow-list is fixed at startup and a reload cannot extend it, so a vhost whose "
    "certificates, password files or logs live under a directory that was not in the "
    "configuration at startup needs a RESTART (`systemctl restart morv`), not a reload.\n"
    "Frozen prefixes:\n  read /etc/morv\n  read /srv/certs\n  append /var/log/morv";

// Builds an eight-byte reply: the status, three zero bytes, then err with its low byte first. An
// err of 2 gives 02 00 00 00 and -5 gives FB FF FF FF.
std::vector<std::uint8_t> reply_of(std::uint8_t status, std::int32_t err = 0) {
  const auto u = static_cast<std::uint32_t>(err);
  return {status,
          0,
          0,
          0,
          static_cast<std::uint8_t>(u),
          static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

// Both ends are non-blocking, so a read while some write end is still open and nothing was written
// fails at once instead of hanging the test; it returns 0 only when every write end is closed.
struct Pipe {
  OwnedFd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

TEST(BrokerClient, RepliesTable) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::uint8_t>> reply;  // nothing: the broker hangs up
    bool pass_fd;
    std::string path;
    // Expected failure of open(): display text and I/O kind; nothing for success.
    std::optional<std::string> text;
    // Not looked at in rows that expect success, since the loop moves on before comparing it.
    ErrorKind kind;
    // False where the client must refuse by itself, so that the broker sees no request.
    bool sent;
  };
  const std::string malformed = "broker refused the request as malformed (this is a bug in morv)";
  // Status bytes are 0 opened, 1 malformed, 2 denied, 3 system error and 4 reserved, while 5 does
  // not decode. Seven bytes fail in decoding and give Malformed, but nine already fail in the
  // receive and so give an I/O error. The last two rows sit on either side of the path limit: a
  // slash and 4096 letters make 4097 bytes and are refused unsent, a slash and 4095 letters make
  // 4096 and pass.
  const std::vector<Row> rows = {
      {"opened", reply_of(0), true, "/etc/morv/a.pem", std::nullopt, ErrorKind::Other, true},
      {"opened without a descriptor", reply_of(0), false, "/etc/morv/a.pem", malformed,
       ErrorKind::Other, true},
      {"malformed", reply_of(1), false, "/etc/morv/a.pem", malformed, ErrorKind::Other, true},
      {"status 4", reply_of(4), false, "/etc/morv/a.pem", malformed, ErrorKind::Other, true},
      {"unknown status", reply_of(5), false, "/etc/morv/a.pem", malformed, ErrorKind::Other, true},
      {"denied", reply_of(2), false, "/srv/other/key.pem", kDeniedText, ErrorKind::PermissionDenied,
       true},
      {"denied with a descriptor", reply_of(2), true, "/srv/other/key.pem", kDeniedText,
       ErrorKind::PermissionDenied, true},
      {"system error", reply_of(3, 2), false, "/etc/morv/gone", "broker: No such file or directory",
       ErrorKind::NotFound, true},
      {"seven bytes", std::vector<std::uint8_t>(7, 0), true, "/etc/morv/a.pem", malformed,
       ErrorKind::Other, true},
      {"nine bytes", std::vector<std::uint8_t>(9, 0), true, "/etc/morv/a.pem",
       "broker: broker message exceeded the receive buffer", ErrorKind::InvalidData, true},
      {"closed", std::nullopt, false, "/etc/morv/a.pem", "broker closed the channel",
       ErrorKind::Other, true},
      {"path of 4097 bytes", reply_of(0), false, "/" + std::string(4096, 'a'), malformed,
       ErrorKind::Other, false},
      {"path of 4096 bytes", reply_of(0), true, "/" + std::string(4095, 'a'), std::nullopt,
       ErrorKind::Other, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new channel, because the row with the overlong path leaves its prepared
    // reply unread, and the next row would otherwise receive it.
    FakeBroker broker;
    BrokerClient c(kAllow, broker.take_client_end());
    Pipe passed;
    if (r.reply) {
      broker.reply(*r.reply, r.pass_fd ? passed.write_end.get() : -1);
    } else {
      broker.hang_up();
    }
    auto got = c.open_read(r.path);
    // Drops the test's own write end, so that only a copy held by the client can keep the pipe
    // open. Without this the end-of-file check below would fail even if the client had closed its
    // copy.
    passed.write_end.reset();

    const auto request = broker.request();
    EXPECT_EQ(request.has_value(), r.sent);
    if (!r.text) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // The descriptor is the write end of the pipe.
      ASSERT_EQ(::write(got->get(), "x", 1), 1);
      char ch = 0;
      EXPECT_EQ(::read(passed.read_end.get(), &ch, 1), 1);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), *r.text);
    const IoError io = got.error().to_io_error();
    EXPECT_EQ(io.message(), *r.text);
    EXPECT_EQ(io.kind(), r.kind);
    // Every descriptor that came with a failed reply was closed: the pipe reads
    // end of file instead of "would block".
    char ch = 0;
    EXPECT_EQ(::read(passed.read_end.get(), &ch, 1), 0);
  }
}

TEST(BrokerClient, RequestBytes) {
  FakeBroker broker;
  // The empty list does not hold the request back, since the client never checks a path against
  // it.
  BrokerClient c({}, broker.take_client_end());
  broker.reply(reply_of(1));
  // An invalid byte of the native path travels as U+FFFD.
  EXPECT_FALSE(c.open_append("/var/log/a\xff.log").has_value());
  const auto request = broker.request();
  ASSERT_TRUE(request.has_value());
  const std::string path = "/var/log/a\xEF\xBF\xBD.log";
  // Four bytes precede the path, the last two being its length, low byte first. The length counts
  // the replaced text: the native path has 15 bytes, but the one sent has 17. The fixed zero for
  // the high byte holds only for paths under 256 bytes.
  std::vector<std::uint8_t> expected = {1, 1, static_cast<std::uint8_t>(path.size()), 0};
  expected.insert(expected.end(), path.begin(), path.end());
  EXPECT_EQ(*request, expected);
}

TEST(BrokerClient, ErrorForms) {
  const BrokerError denied(BrokerError::Denied{"/a\"b", "\n  read /etc"});
  // The debug form escapes the quote and the newline, so a Denied error stays on one line, unlike
  // its display text.
  EXPECT_EQ(denied.debug(), R"(Denied { path: "/a\"b", prefixes: "\n  read /etc" })");
  EXPECT_EQ(denied.source(), nullptr);
  EXPECT_EQ(BrokerError(BrokerError::Closed{}).debug(), "Closed");
  EXPECT_EQ(BrokerError(BrokerError::Malformed{}).to_io_error().kind(), ErrorKind::Other);

  const BrokerError io(BrokerError::Io{IoError::from_errno(EACCES)});
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->os_error(), EACCES);
  const IoError converted = io.to_io_error();
  EXPECT_EQ(converted.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(converted.message(), "broker: Permission denied");
  ASSERT_NE(converted.cause(), nullptr);
  EXPECT_EQ(converted.cause()->message(), "Permission denied");
}

TEST(BrokerAllowList, Describe) {
  EXPECT_EQ(allow::AllowList{}.describe(), "");
  EXPECT_EQ(kAllow.describe(), "\n  read /etc/morv\n  read /srv/certs\n  append /var/log/morv");
}

TEST(BrokerProto, EncodeAndDecode) {
  std::vector<std::uint8_t> buf(proto::kMaxRequest);
  // The result counts the four leading bytes as well: 4096 + 4 = 4100. The length 4096 is 0x1000,
  // hence 00 and then 10 in the buffer.
  EXPECT_EQ(proto::encode(proto::Mode::Read, std::string(4096, 'a'), buf), 4100u);
  EXPECT_EQ(buf[2], 0x00);
  EXPECT_EQ(buf[3], 0x10);
  EXPECT_EQ(proto::encode(proto::Mode::Read, std::string(4097, 'a'), buf), std::nullopt);

  // A negative error checks that the sign survives being split into bytes and joined again.
  EXPECT_EQ(proto::decode_response(reply_of(3, -5)), (proto::Response{proto::Status::System, -5}));
  // Status 4 decodes to a value of its own while 5 is rejected by the decoder, though the client
  // reports both as Malformed.
  EXPECT_EQ(proto::decode_response(reply_of(4)), (proto::Response{proto::Status::Reserved, 0}));
  EXPECT_EQ(proto::decode_response(reply_of(5)), std::nullopt);
  EXPECT_EQ(proto::decode_response(std::vector<std::uint8_t>(7, 0)), std::nullopt);
}

TEST(BrokerProto, LossyUtf8) {
  struct Row {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow it, so the
  // letter b or A would become part of the number. In the last row ED A0 80 would encode a
  // surrogate, which UTF-8 forbids; A0 cannot follow ED, so each of the three bytes is replaced
  // separately.
  const Row rows[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A cut three-byte sequence is replaced once; an overlong form byte by byte.
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(proto::lossy_utf8(r.in), r.out) << r.in;
    // Ties the two functions together: is_utf8 must hold for exactly those rows that the
    // replacement leaves unchanged.
    EXPECT_EQ(proto::is_utf8(r.in), r.in == r.out) << r.in;
  }
}

}  // namespace
}  // namespace morv_core::broker
