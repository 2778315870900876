/*
 * Checks the bytes of encoded requests and the records read back from a socket pair. The encoding
 * tests compare whole buffers where they are short, and use layout to compare only record types
 * and lengths where they are long. The reader test feeds fixed bytes through read_all, which
 * collects records until the first error, so each input yields its records followed by the one
 * error that ended it.
 */
#include "morv_proxy/fastcgi/record.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "morv_proxy/fastcgi/client.hpp"
#include "morv_proxy/fastcgi/conn.hpp"
#include "morv_proxy/fastcgi/params.hpp"

namespace morv_proxy::fastcgi {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// BEGIN_REQUEST takes 8 header and 8 body bytes, and the two empty records are bare headers: 16 +
// 8 + 8 = 32.
TEST(FastCgiEncode, EmptyRequestIsThirtyTwoBytes) {
  auto out = client::encode_request({}, {});
  ASSERT_TRUE(out.has_value());
  const Bytes expected = {1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // BEGIN_REQUEST
                          1, 4, 0, 1, 0, 0, 0, 0,                          // empty PARAMS
                          1, 5, 0, 1, 0, 0, 0, 0};                         // empty STDIN
  EXPECT_EQ(*out, expected);
}

TEST(FastCgiEncode, LengthForms) {
  struct Row {
    std::size_t len;
    Bytes encoded;
  };
  // The rows stand on both sides of the switch from one to four bytes at 128, and at the largest
  // length, which with the top bit added sets all 32 bits.
  const Row rows[] = {{0, {0}},
                      {127, {0x7f}},
                      {128, {0x80, 0, 0, 0x80}},
                      {65536, {0x80, 0x01, 0x00, 0x00}},
                      {0x7fffffff, {0xff, 0xff, 0xff, 0xff}}};
  for (const Row& r : rows) {
    Bytes out;
    params::push_len(out, r.len);
    EXPECT_EQ(out, r.encoded) << r.len;
  }
  // Both lengths come before the name: 1 in one byte for the name, then 128 in four bytes for the
  // value. That makes the five bytes compared below.
  const params::Pair p[] = {{"N", std::string(128, 'v')}};
  auto enc = params::encode(p);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 5), (Bytes{1, 0x80, 0, 0, 0x80}));
}

// Splits a buffer of records into (type, content length) pairs.
std::vector<std::pair<int, std::size_t>> layout(const Bytes& b) {
  std::vector<std::pair<int, std::size_t>> out;
  // Needs a whole header to go on, so fewer than eight bytes left at the end are ignored.
  for (std::size_t i = 0; i + 8 <= b.size();) {
    std::size_t len = (std::size_t{b[i + 4]} << 8) | b[i + 5];
    out.emplace_back(b[i + 1], len);
    // Steps over header, content and padding to land on the next header.
    i += 8 + len + b[i + 6];
  }
  return out;
}

TEST(FastCgiEncode, ParamsAndBodyAreCutIntoRecords) {
  // One pair whose encoding is exactly 65536 bytes: 1 + 4 length bytes, a 1-byte
  // name and a value of 65530 bytes.
  const params::Pair big[] = {{"N", std::string(65530, 'v')}};
  // One byte more than 32768, so the body needs a second STDIN record of length 1 before the empty
  // one.
  const Bytes body(32769, 'b');
  auto out = client::encode_request(big, body);
  ASSERT_TRUE(out.has_value());
  std::vector<std::pair<int, std::size_t>> expected = {{1, 8},     {4, 65535}, {4, 1}, {4, 0},
                                                       {5, 32768}, {5, 1},     {5, 0}};
  EXPECT_EQ(layout(*out), expected);
}

// Runs a coroutine that reads from one end of a socket pair while the test wrote
// `input` into the other end and closed it.
std::vector<std::variant<record::Record, record::RecordError>> read_all(const Bytes& input) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // Nothing reads the other end yet, so the input has to fit the socket's buffer or this blocking
  // write would not return.
  asio::write(b, asio::buffer(input));
  // Closing makes the reader meet the end of the stream after the input; otherwise next would wait
  // for more.
  b.close();
  Conn conn(std::move(a));
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::variant<record::Record, record::RecordError>>> {
        record::Reader reader(conn);
        std::vector<std::variant<record::Record, record::RecordError>> got;
        for (;;) {
          auto r = co_await reader.next();
          // Checked before r is moved into the list. The error is stored too, so the last element
          // is a RecordError and those before it are records.
          bool stop = std::holds_alternative<record::RecordError>(r);
          got.push_back(std::move(r));
          if (stop) co_return got;
        }
      },
      asio::use_future);
  // Returns once the coroutine has finished, so the locals it refers to are still alive and get
  // does not wait.
  io.run();
  return fut.get();
}

TEST(FastCgiReader, RecordsPaddingAndEnds) {
  using Form = record::RecordError::Form;
  // If the five padding bytes were not consumed, the next header would begin with 0 and fail the
  // version check instead of giving END_REQUEST.
  Bytes padded = {1, 6, 0, 1, 0, 2, 5, 0, 'h', 'i', 0, 0, 0, 0, 0,  // STDOUT "hi" + 5 padding
                  1, 3, 0, 1, 0, 0, 0, 0};                          // END_REQUEST
  struct Row {
    std::string name;
    Bytes input;
    std::size_t records;
    Form end;
    std::string text;
  };
  const Row rows[] = {
      {"padding dropped, then closed between records", padded, 2, Form::Closed,
       "upstream closed the FastCGI connection"},
      {"ends inside a header",
       {1, 6, 0},
       0,
       Form::Truncated,
       "upstream prematurely closed connection"},
      {"ends inside content",
       {1, 6, 0, 1, 0, 4, 0, 0, 'a'},
       0,
       Form::Truncated,
       "upstream prematurely closed connection"},
      {"ends inside padding",
       {1, 6, 0, 1, 0, 1, 3, 0, 'a', 0},
       0,
       Form::Truncated,
       "upstream prematurely closed connection"},
      {"version 2",
       {2, 6, 0, 1, 0, 0, 0, 0},
       0,
       Form::Version,
       "upstream sent unsupported FastCGI protocol version: 2"},
      {"request id 2",
       {1, 6, 0, 2, 0, 0, 0, 0},
       0,
       Form::RequestId,
       "upstream sent unexpected FastCGI request id: 2"},
  };
  for (const Row& r : rows) {
    auto got = read_all(r.input);
    // One more than the records, for the error at the end.
    ASSERT_EQ(got.size(), r.records + 1) << r.name;
    const auto& err = std::get<record::RecordError>(got.back());
    EXPECT_EQ(err.form, r.end) << r.name;
    EXPECT_EQ(err.text(), r.text) << r.name;
  }
  // The table checks only how many records came and how the stream ended, so the padded input is
  // read again to look at types and content.
  auto got = read_all(padded);
  const auto& first = std::get<record::Record>(got[0]);
  EXPECT_EQ(first.type, record::kStdout);
  EXPECT_EQ(first.content, bytes("hi"));
  EXPECT_EQ(std::get<record::Record>(got[1]).type, record::kEndRequest);
}

}  // namespace
}  // namespace morv_proxy::fastcgi
