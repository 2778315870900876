/*
 * Runs the HTTP/2 connection code against real clients over sockets and checks what they receive,
 * what the handlers saw and what the server counted in Http2Stats. A typical test gives H2Server a
 * handler coroutine, sends requests through H2Client, the nghttp, curl or h2load programs, or
 * hand-built frames on a raw socket, then compares replies, GOAWAY codes and counters. Handlers
 * run while the test body blocks on futures or on the client, so the two share state through
 * promises, an atomic or server.call. Objects captured by reference are declared before the server
 * that uses them, so they outlive its handlers.
 */
#include "morv_proxy/server/conn/conn_http2.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/conn_http2_test_support.hpp"

namespace morv_proxy::server::conn {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::H2Server;
using testing::text_response;

// Hashes byte by byte, xor first and then multiply, with unsigned wraparound. Passing an earlier
// result as `h` continues it, so fnv(b, fnv(a)) equals the hash of a followed by b; the upload
// test relies on this to compare a body read in pieces with the whole.
std::uint64_t fnv(std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Both the sender and the pieces are taken by value, so they live in the coroutine frame after the
// caller that spawned it has returned. Without `fail` nothing marks the end explicitly: the body
// ends when the coroutine finishes and `out` is destroyed.
boost::asio::awaitable<void> send_chunks(BodySender out, std::vector<std::string> pieces,
                                         bool fail) {
  for (auto& c : pieces) {
    const bool sent = co_await out.send(Bytes::take(std::move(c)));
    // A false result means the receiving side is gone; no error is sent after that either.
    if (!sent) co_return;
  }
  if (fail) {
    // The error follows every piece, so the connection has data to relay before the failure and
    // the response head can already be out.
    co_await out.send(
        std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, "upstream went away")));
  }
}

// A body fed by a task that sends `chunks` and, when asked, ends with an error.
Body produced(const boost::asio::any_io_executor& ex, std::vector<std::string> chunks,
              std::optional<std::uint64_t> length, bool error = false) {
  auto [tx, rx] = body_channel(ex);
  // The task is detached and holds its own sender and chunks, so it may still be running after
  // produced() has returned. `length` goes to the body alone and is not compared with the chunks
  // here; that lets a case announce 6 bytes and send 3 or 7.
  boost::asio::co_spawn(ex, send_chunks(std::move(tx), std::move(chunks), error),
                        boost::asio::detached);
  return Body::streaming(std::move(rx), length);
}

boost::asio::awaitable<Response> hello(Request&) { co_return text_response(200, "hello"); }

// The path is put straight after the port, so it has to start with a slash.
std::string https_url(const H2Server& server, std::string_view path = "/") {
  return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// Looks at the announced settings from two sides: as text in nghttp's log over TLS, and as decoded
// entries in H2Client without TLS. The log search tolerates extra entries, the second comparison
// does not.
TEST(Http2ConnTsan, AnnouncesItsSettingsToRealClients) {
  const testing::TestTls tls;
  H2Server server(hello, {}, tls.acceptor);
  const std::string url = https_url(server);

  const auto nghttp = morv_testing::run({"nghttp", "-v", url});
  ASSERT_EQ(nghttp.status, 0) << nghttp.output;
  // These are substrings of nghttp's verbose log, so the test depends on its wording. SETTINGS
  // cannot change the connection window, which starts at 65535 on HTTP/2; a WINDOW_UPDATE has to
  // raise it, by 1048576 - 65535 = 983041.
  for (const char* entry :
       {"[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128]",
        "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]", "[SETTINGS_MAX_FRAME_SIZE(0x05):16384]",
        "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]",
        // The connection window, from 65535 to 1048576.
        "(window_size_increment=983041)"}) {
    EXPECT_NE(nghttp.output.find(entry), std::string::npos) << entry << "\n" << nghttp.output;
  }
  // A short exchange like this one must not draw a PING from the server.
  EXPECT_EQ(nghttp.output.find("recv PING"), std::string::npos) << nghttp.output;

  // curl does not print the settings it receives; it shows the protocol it spoke.
  const auto curl = morv_testing::run(
      {"curl", "-sS", "--http2", "--cacert", tls.root(), "-w", " %{http_version}", url});
  ASSERT_EQ(curl.status, 0) << curl.output;
  EXPECT_EQ(curl.output, "hello 2");

  H2Server plain(hello);
  H2Client client(plain.port());
  // The client has to be driven until the server's SETTINGS frame is in; before that the list is
  // empty.
  ASSERT_TRUE(client.run_until([&] { return !client.settings.empty(); }));
  std::vector<std::pair<std::int32_t, std::uint32_t>> got;
  for (const auto& e : client.settings) got.emplace_back(e.settings_id, e.value);
  const std::vector<std::pair<std::int32_t, std::uint32_t>> want = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384}};
  // Whole vectors are compared, so a setting that is added, left out or sent in another order
  // fails here.
  EXPECT_EQ(got, want);
}

TEST(Http2ConnTsan, HandsRequestsToTheServiceAndCleansResponses) {
  // Holds copies in std::string because the request's texts are views: prepare() points
  // target_text at strings owned by the stream, which may be gone by the time the assertions run.
  struct Seen {
    std::string method, target, path, query, authority, cookie, accept;
    // Starts as the wrong answer, so a version the handler did not record cannot pass for HTTP/2.
    HttpVersion version = HttpVersion::Http11;
    bool has_body = false;
  };
  Seen seen;
  H2Server server([&seen](Request& r) -> boost::asio::awaitable<Response> {
    seen.method = r.method;
    seen.target = r.target_text;
    seen.path = r.target.path;
    seen.query = r.target.query;
    seen.authority = r.target.authority;
    seen.version = r.version;
    seen.cookie = r.headers->get("cookie").value_or("");
    seen.accept = r.headers->get("accept").value_or("");
    // True for this GET too: prepare() sets the body pointer for every request it accepts and
    // leaves `upgrade` null, whether or not body bytes will come.
    seen.has_body = r.body != nullptr && r.upgrade == nullptr;
    Response resp = text_response(200, "cleaned");
    // Names that describe a single HTTP/1 connection. answer() skips them through is_hop_by_hop,
    // and the loop after the reply checks that none came through.
    for (const char* name :
         {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection", "te"}) {
      resp.headers.emplace_back(name, "x");
    }
    // A wrong length in mixed case: answer() lowers the name, drops the field and writes its own
    // from the body, so the client must see 7, the size of "cleaned".
    resp.headers.emplace_back("Content-Length", "999");
    // Tests two changes at once: the name goes out in lower case and the blanks around the value
    // are removed.
    resp.headers.emplace_back("X-Mixed-Case", "  padded\t");
    // A line break inside a value cannot be repaired by trimming, so outgoing_value yields nothing
    // and the field is left out while the rest of the response goes on.
    resp.headers.emplace_back("x-broken", "a\r\nb");
    // The parenthesis is not a token character, so here it is the name that makes answer() skip
    // the field.
    resp.headers.emplace_back("a(b", "x");
    co_return resp;
  });
  H2Client client(server.port());
  // The two cookie fields have another field between them. on_header joins the second to the
  // stored first with "; ", so the handler finds one field, "a=1; b=2".
  const auto id =
      client.request("GET", "/a/b?c=d", {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}});
  ASSERT_TRUE(client.wait_closed(id));
  const auto& reply = client.reply(id);
  EXPECT_EQ(reply.status(), "200");
  EXPECT_EQ(reply.body, "cleaned");
  EXPECT_EQ(reply.header("content-length"), "7");
  EXPECT_EQ(reply.header("x-mixed-case"), "padded");
  // The handler set no date, so this one was added by answer().
  EXPECT_FALSE(reply.header("date").empty());
  for (const char* name : {"connection", "keep-alive", "transfer-encoding", "upgrade",
                           "proxy-connection", "te", "x-broken", "a(b"}) {
    EXPECT_FALSE(reply.has(name)) << name;
  }
  // The handler wrote `seen` on the server's side, so it is read through server.call instead of
  // directly from the test's thread.
  server.call([&] {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/a/b?c=d");
    EXPECT_EQ(seen.path, "/a/b");
    EXPECT_EQ(seen.query, "c=d");
    EXPECT_EQ(seen.authority, "h2.test");
    EXPECT_EQ(seen.version, HttpVersion::Http2);
    EXPECT_EQ(seen.cookie, "a=1; b=2");
    EXPECT_EQ(seen.accept, "*/*");
    EXPECT_TRUE(seen.has_body);
    return 0;
  });
}

// Takes one connection through every kind of body answer() distinguishes (complete, file,
// streamed, none) and through the ways a streamed body can break its promise. As all cases share
// the connection, a stream reset in one must leave the next unharmed.
TEST(Http2ConnTsan, ResponseForms) {
  morv_testing::TempDir dir;
  const std::string file_bytes = morv_testing::varied_letters(100000);
  const auto file = dir.write("f.bin", file_bytes);
  // Opens the file anew for every call, because the region owns its descriptor and closes it when
  // it goes.
  const auto file_body = [&file](std::uint64_t offset, std::uint64_t len) {
    sendfile::Region region;
    region.offset = offset;
    region.len = len;
    region.file = morv_core::OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return Body::file(nullptr, std::move(region));
  };
  // `make` takes an executor because a streamed body needs a task to feed it, and it is called per
  // request since a body can be sent once. `body` is what the client must have received, even when
  // the stream ends in an error.
  struct Case {
    const char* name;
    std::string method;
    std::function<Response(const boost::asio::any_io_executor&)> make;
    std::string status;
    std::string body;
    // Expected content-length header ("" when absent).
    std::string length;
    // The stream ends with this error code instead (0: it ends normally).
    std::uint32_t error = 0;
  };
  const std::string big = morv_testing::varied_letters(300000);
  // The bodiless cases differ in their length: HEAD announces the 5 bytes it holds back, 204 and
  // 304 announce none even when the handler supplied a body, and the 101 is replaced by a 502
  // whose empty body gives 0.
  const std::vector<Case> cases = {
      {"full", "GET", [](auto&) { return text_response(200, "hello"); }, "200", "hello", "5"},
      {"empty", "GET", [](auto&) { return text_response(200, ""); }, "200", "", "0"},
      {"head keeps the length", "HEAD", [](auto&) { return text_response(200, "hello"); }, "200",
       "", "5"},
      {"204 has no length", "GET", [](auto&) { return text_response(204, ""); }, "204", "", ""},
      {"304 has no length", "GET", [](auto&) { return text_response(304, "body"); }, "304", "", ""},
      {"101 never reaches the client", "GET", [](auto&) { return text_response(101, ""); }, "502",
       "", "0"},
      {"large full body", "GET", [&big](auto&) { return text_response(200, big); }, "200", big,
       "300000"},
      {"file region read without sendfile", "GET",
       [&file_body](auto&) {
         Response r = text_response(200, "");
         // 70000 bytes from offset 1000 tell a lost offset from a lost length. They also exceed
         // the client's 64 KiB windows, so the file has to be resumed after a window update.
         r.body = file_body(1000, 70000);
         return r;
       },
       "200", file_bytes.substr(1000, 70000), "70000"},
      {"streamed with length", "GET",
       [](auto& ex) {
         Response r = text_response(200, "");
         // The empty piece must be skipped and not taken for the end of the body: 3 + 0 + 3 still
         // makes the 6 announced.
         r.body = produced(ex, {"abc", "", "def"}, 6);
         return r;
       },
       "200", "abcdef", "6"},
      {"streamed without length", "GET",
       [](auto& ex) {
         Response r = text_response(200, "");
         // With no announced length there is no content-length field, and the end of the channel
         // is itself a complete body.
         r.body = produced(ex, {"abc", "def"}, std::nullopt);
         return r;
       },
       "200", "abcdef", ""},
      {"streamed short of its length", "GET",
       [](auto& ex) {
         Response r = text_response(200, "");
         // pump() reaches the end with 3 bytes produced against 6 declared and marks the body
         // failed. The 3 bytes still go out; then on_read_data fails the stream, which the client
         // sees as INTERNAL_ERROR instead of a short body that looks complete.
         r.body = produced(ex, {"abc"}, 6);
         return r;
       },
       "200", "abc", "6", NGHTTP2_INTERNAL_ERROR},
      {"streamed past its length", "GET",
       [](auto& ex) {
         Response r = text_response(200, "");
         // The second piece would bring the total to 3 + 4 = 7, past 6, so pump() drops it whole.
         // The client therefore gets "abc" and not "abcdef".
         r.body = produced(ex, {"abc", "defg"}, 6);
         return r;
       },
       "200", "abc", "6", NGHTTP2_INTERNAL_ERROR},
      {"streamed error", "GET",
       [](auto& ex) {
         Response r = text_response(200, "");
         // The error comes with a response that is not gRPC, so end_grpc_failure declines to write
         // trailers and the stream is reset after the bytes already taken.
         r.body = produced(ex, {"abc"}, std::nullopt, true);
         return r;
       },
       "200", "abc", "", NGHTTP2_INTERNAL_ERROR},
  };
  // Chosen by the test and read by the handler on the server's side, hence atomic. It is set
  // before the request goes out, so a handler finds its own case.
  std::atomic<std::size_t> current = 0;
  H2Server server([&](Request&) -> boost::asio::awaitable<Response> {
    const auto ex = co_await boost::asio::this_coro::executor;
    co_return cases[current.load()].make(ex);
  });
  H2Client client(server.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    current = i;
    const Case& c = cases[i];
    const auto id = client.request(c.method, "/");
    ASSERT_TRUE(client.wait_closed(id)) << c.name;
    const auto& reply = client.reply(id);
    EXPECT_EQ(reply.status(), c.status) << c.name;
    EXPECT_EQ(reply.header("content-length"), c.length) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    // Sizes are compared first, and the contents inside EXPECT_TRUE, so a mismatch does not print
    // bodies of up to 300000 bytes.
    EXPECT_EQ(reply.body.size(), c.body.size()) << c.name;
    EXPECT_TRUE(reply.body == c.body) << c.name;
  }
}

// The refusal is made in HTTP and not in the TLS handshake: nghttp must connect and exit with 0 in
// all three cases, and a client with a missing or foreign certificate reads a 400 on both streams.
TEST(Http2ConnTsan, RefusesEveryStreamOfAClientWhoseCertificateIsRefused) {
  const testing::TestTls tls;
  // A second, unrelated authority: its client certificate is well formed, but the server's trust
  // does not reach it.
  const morv_testing::pki::Pki other;
  const auto trusted = tls.pki.client("trusted");
  const auto stranger = other.client("stranger");
  H2Server server(hello, {}, tls.trusting, true);
  struct Case {
    const char* name;
    std::vector<std::string> cert;
    std::string status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no certificate", {}, "400", "No required SSL certificate was sent"},
      {"certificate from another authority",
       {"--cert", stranger.cert.string(), "--key", stranger.key.string()},
       "400",
       "The SSL certificate error"},
      {"trusted certificate",
       {"--cert", trusted.cert.string(), "--key", trusted.key.string()},
       "200",
       "hello"},
  };
  for (const auto& c : cases) {
    // Two requests on one connection: each stream gets the answer.
    std::vector<std::string> args = {"nghttp", "-v"};
    args.insert(args.end(), c.cert.begin(), c.cert.end());
    args.push_back(https_url(server, "/a"));
    args.push_back(https_url(server, "/b"));
    const auto nghttp = morv_testing::run(args);
    ASSERT_EQ(nghttp.status, 0) << c.name << "\n" << nghttp.output;
    // Counts occurrences in the verbose log, moving on one character after each match.
    const auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = nghttp.output.find(what); at != std::string::npos;
           at = nghttp.output.find(what, at + 1)) {
        ++n;
      }
      return n;
    };
    // The status must appear exactly twice, one per stream; an answer given to the first request
    // alone would leave it at 1. For the body text below, two is a lower bound.
    EXPECT_EQ(count(":status: " + c.status), 2u) << c.name << "\n" << nghttp.output;
    EXPECT_GE(count(c.text), 2u) << c.name << "\n" << nghttp.output;
  }
}

// One field is enough to pass the limit: on_header counts name + value + 32, here 5 + 20000 + 32 =
// 20037 against the announced 16384. The whole connection ends, not just the stream.
TEST(Http2ConnTsan, EndsAConnectionThatSendsAnOversizedHeaderList) {
  H2Server server(hello);
  H2Client client(server.port());
  client.request("GET", "/", {{"x-big", std::string(20000, 'a')}});
  EXPECT_TRUE(client.run_until([&] { return client.eof; }));
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // The callback fails while the block is still being read, before prepare() could queue the
  // stream for a handler.
  EXPECT_EQ(server.stats().handlers, 0u);
}

// A frame as a client writes it.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                     std::string_view payload) {
  // Writes the 9-byte frame header: a 24-bit length with the high byte first, type, flags and a
  // 32-bit stream number. Of that number just the last byte is filled in, so `stream` has to stay
  // below 256. A payload of 16384 bytes gives the length bytes 00 40 00.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                  static_cast<char>(type),    static_cast<char>(flags), 0,
                  0,                          0,                        static_cast<char>(stream)};
  return out.append(payload);
}

// A header block of one stream in a HEADERS frame and as many CONTINUATION frames as it takes.
std::string h2_block(std::int32_t stream, bool end_stream, std::string_view block) {
  // The frame size the server announces; a bigger frame would be refused for its size before its
  // fields were looked at.
  constexpr std::size_t kFrame = 16384;
  std::string out;
  std::size_t at = 0;
  // The body runs at least once, so an empty block still makes one HEADERS frame. A block of 40000
  // bytes is cut into 16384, 16384 and 7232.
  do {
    const std::string_view piece = block.substr(at, kFrame);
    at += piece.size();
    // END_HEADERS belongs on the last piece alone, which is the one that brings `at` to the end of
    // the block.
    const std::uint8_t end = at == block.size() ? NGHTTP2_FLAG_END_HEADERS : 0;
    // After the addition, `at` equals the piece's size for the first piece only, so this picks
    // HEADERS once and CONTINUATION from then on. END_STREAM goes on the HEADERS frame, even when
    // more pieces follow, because CONTINUATION has no such flag.
    out += at == piece.size()
               ? h2_frame(NGHTTP2_HEADERS, end | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0),
                          stream, piece)
               : h2_frame(NGHTTP2_CONTINUATION, end, stream, piece);
  } while (at < block.size());
  return out;
}

// A literal field with a new name, not indexed, both strings sent as they are.
std::string hpack_literal(std::string_view name, std::string_view value) {
  // The zero byte is HPACK's mark for a literal that is not indexed and brings its own name. Name
  // and value follow, each with its length in front.
  std::string out(1, '\0');
  for (const std::string_view s : {name, value}) {
    std::size_t n = s.size();
    // Lengths are HPACK integers with a 7-bit prefix; the top bit stays clear, meaning no Huffman
    // coding. Below 127 one byte holds the length. Otherwise 7f is followed by the rest in groups
    // of 7 bits, lowest first: 300 leaves 173, which is written as ad 01.
    if (n < 127) {
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(0x7f);
      for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
      out += static_cast<char>(n);
    }
    out.append(s);
  }
  return out;
}

// A field of 10 MB, in a request head or in its trailers, ends the connection as the excess it is
// rather than as the compression failure the session's decoder makes of any string past 64 KiB;
// the server reads on what the client still sends, so that the GOAWAY reaches it before the end
// of the stream instead of being destroyed by a reset.
TEST(Http2ConnTsan, EndsAConnectionThatSendsOneHugeField) {
  // Reads to the end so that, in the trailers case, a handler can be busy with the body when the
  // huge field arrives. In the other case the request head itself is refused.
  H2Server server([](Request& r) -> boost::asio::awaitable<Response> {
    while (true) {
      auto piece = co_await r.body->read();
      if (!piece || piece->empty()) break;
    }
    co_return text_response(200, "read");
  });
  const std::string huge(10 * 1024 * 1024, 'a');
  // GET / on http, authority h2.test: fields of the static table and one literal.
  const std::string head = "\x82\x86\x84" + hpack_literal(":authority", "h2.test");
  struct Case {
    const char* name;
    std::string frames;
  };
  // Both cases use stream 1, which works because each opens a connection of its own. The second
  // sends a complete head and a DATA frame first, so the huge field arrives in a block that is no
  // longer a request head.
  const std::vector<Case> cases = {
      {"in the head", h2_block(1, true, head + hpack_literal("x-big", huge))},
      {"in the trailers", h2_block(1, false, head) + h2_frame(NGHTTP2_DATA, 0, 1, "body") +
                              h2_block(1, true, hpack_literal("x-big", huge))},
  };
  for (const Case& c : cases) {
    testing::Socket socket(server.port());
    bool sent = true;
    // The write of over 10 MB must go through. Had the server closed the socket as soon as it saw
    // the excess, the write could fail, and that is recorded in `sent` so that the case is named
    // in the report.
    try {
      socket.write(std::string_view(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN));
      socket.write(h2_frame(NGHTTP2_SETTINGS, 0, 0, ""));
      socket.write(c.frames);
    } catch (const std::exception&) {
      sent = false;
    }
    EXPECT_TRUE(sent) << c.name;
    // Every frame up to the end of the stream; the GOAWAY's code is the last one sent.
    std::string got;
    char buffer[16384];
    bool eof = false;
    while (!eof) {
      const long n = socket.read(buffer, sizeof buffer, 30s);
      // A negative result leaves `eof` false, so a server that keeps the connection open is
      // reported below. An orderly end gives 0 and appends nothing.
      if (n < 0) break;
      eof = n == 0;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(eof) << c.name;
    std::optional<std::uint32_t> code;
    // Walks frame by frame: 9 bytes of header, then `length` bytes of payload. The server sends no
    // magic string, so the first frame starts at 0.
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(got[i]); };
      const std::size_t length =
          (std::size_t{byte(at)} << 16) | (std::size_t{byte(at + 1)} << 8) | byte(at + 2);
      // A GOAWAY payload has the last stream number in its first 4 bytes and the error code in the
      // next 4, hence offsets 9 + 4 = 13 to 16. A later GOAWAY overwrites the code of an earlier
      // one.
      if (byte(at + 3) == NGHTTP2_GOAWAY && length >= 8 && at + 17 <= got.size()) {
        code = (std::uint32_t{byte(at + 13)} << 24) | (std::uint32_t{byte(at + 14)} << 16) |
               (std::uint32_t{byte(at + 15)} << 8) | byte(at + 16);
      }
      at += 9 + length;
    }
    EXPECT_EQ(code, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << c.name;
  }
}

// The interim response is tied to the handler's reading: the client holds its body back until it
// sees 100, so a server that did not send it would leave both sides waiting.
TEST(Http2ConnTsan, AnswersContinueWhenTheHandlerReadsTheBody) {
  H2Server server([](Request& r) -> boost::asio::awaitable<Response> {
    std::string body;
    while (true) {
      auto piece = co_await r.body->read();
      if (!piece || piece->empty()) break;
      body.append(*piece);
    }
    co_return text_response(200, "got " + body);
  });
  H2Client client(server.port());
  // The client sends its body only once it has seen 100 (Continue).
  const auto id = client.request("POST", "/", {{"expect", "100-continue"}}, "payload");
  ASSERT_TRUE(client.wait_closed(id));
  const auto& reply = client.reply(id);
  // Two header blocks on one stream: the interim 100 and the final head. The first field of a
  // block is its :status.
  ASSERT_EQ(reply.blocks.size(), 2u);
  EXPECT_EQ(reply.blocks.front().front().second, "100");
  EXPECT_EQ(reply.body, "got payload");
}

// Holds every request until 128 are held at once; a server that allowed more (or fewer) streams
// at a time shows it in the peak.
TEST(Http2ConnTsan, Serves200StreamsAtMost128AtATime) {
  // `waiting` points at timers inside suspended coroutine frames, so a handler has to take its own
  // entry out before it returns.
  struct Gate {
    std::size_t active = 0;
    std::size_t peak = 0;
    bool open = false;
    std::vector<boost::asio::steady_timer*> waiting;
  };
  Gate gate;
  const testing::TestTls tls;
  H2Server server(
      [&gate](Request&) -> boost::asio::awaitable<Response> {
        ++gate.active;
        gate.peak = std::max(gate.peak, gate.active);
        // The 128th handler opens the gate and does not wait itself. Cancelling a timer merely
        // queues its completion, so no handler erases its entry while this loop goes through the
        // vector.
        if (!gate.open && gate.active == http2::kMaxConcurrentStreams) {
          gate.open = true;
          for (auto* t : gate.waiting) t->cancel();
        }
        if (!gate.open) {
          // A bound for a server that never lets 128 streams in; the peak then tells.
          const auto executor = co_await boost::asio::this_coro::executor;
          boost::asio::steady_timer t(executor, 20s);
          gate.waiting.push_back(&t);
          // as_tuple turns the cancellation into a returned error code. As an exception it would
          // skip the erase and the decrement below, leaving a dangling pointer and a wrong count.
          co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          std::erase(gate.waiting, &t);
        }
        --gate.active;
        co_return text_response(200, "ok");
      },
      {}, tls.acceptor);
  // h2load is asked for 200 streams at a time on one connection, so the cap of 128 has to come
  // from the server's settings. The remaining 72 follow as streams end and find the gate open.
  const auto h2load =
      morv_testing::run({"h2load", "-n", "200", "-c", "1", "-m", "200", https_url(server)});
  ASSERT_EQ(h2load.status, 0) << h2load.output;
  EXPECT_NE(h2load.output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos)
      << h2load.output;
  EXPECT_EQ(server.call([&] { return gate.peak; }), http2::kMaxConcurrentStreams);
}

// Sends 10 MiB, ten times the announced window, to a handler that pauses after each piece. The
// transfer can finish only if credit is given back as the handler reads, and the hash shows that
// nothing was lost or reordered on the way.
TEST(Http2ConnTsan, UploadReadSlowlyStaysWithinTheWindow) {
  morv_testing::TempDir dir;
  const std::string upload = morv_testing::varied_letters(10 * 1024 * 1024);
  const auto file = dir.write("up.bin", upload);
  const testing::TestTls tls;
  H2Server server(
      [](Request& r) -> boost::asio::awaitable<Response> {
        std::uint64_t len = 0;
        // Hashing nothing yields the starting value, from which the pieces are then chained.
        std::uint64_t hash = fnv({});
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(executor);
        while (true) {
          auto piece = co_await r.body->read();
          // A failed read and the end of the body are different results: the first has no value,
          // the second is an empty piece. Mixing them up would report a broken upload as complete.
          if (!piece) co_return text_response(500, piece.error().message());
          if (piece->empty()) break;
          len += piece->size();
          hash = fnv(*piece, hash);
          // A slow reader: the client must wait for it, not fill the server's memory.
          pause.expires_after(1ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
        co_return text_response(200, std::to_string(len) + " " + std::to_string(hash));
      },
      {}, tls.acceptor);
  const auto curl =
      morv_testing::run({"curl", "-sS", "--http2", "--cacert", tls.root(), "--data-binary",
                         "@" + file.string(), https_url(server, "/up")});
  ASSERT_EQ(curl.status, 0) << curl.output;
  EXPECT_EQ(curl.output, std::to_string(upload.size()) + " " + std::to_string(fnv(upload)));
  const Http2Stats stats = server.stats();
  // Without this, a counter that was never updated would satisfy the bound below.
  EXPECT_GT(stats.peak_unread, 0u);
  // on_data_chunk adds to the unread count, and a client may not send past the window, so unread
  // bytes can exceed it only if credit is returned before the handler has read.
  EXPECT_LE(stats.peak_unread, static_cast<std::size_t>(http2::kWindowBytes));
}

// kTotal is a multiple of this, 640 pieces, so the producers that count up to kTotal send exactly
// the length they announce.
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kTotal = 10 * 1024 * 1024;

TEST(Http2ConnTsan, DownloadStaysWithinTheSendBuffer) {
  H2Server server([](Request&) -> boost::asio::awaitable<Response> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = body_channel(ex);
    // A producer as fast as the server lets it be.
    boost::asio::co_spawn(
        ex,
        [](BodySender out) -> boost::asio::awaitable<void> {
          // Built inside the coroutine, so it lives in its frame. The lambda captures nothing and
          // takes the sender as a parameter, because the lambda object itself is gone once the
          // spawn expression ends.
          const std::string all = morv_testing::varied_letters(kTotal);
          for (std::size_t at = 0; at < kTotal; at += kChunk) {
            const bool sent =
                co_await out.send(Bytes::copy(std::string_view(all).substr(at, kChunk)));
            if (!sent) co_return;
          }
        }(std::move(tx)),
        boost::asio::detached);
    Response r = text_response(200, "");
    r.body = Body::streaming(std::move(rx), kTotal);
    co_return r;
  });
  H2Client client(server.port());
  const auto id = client.request("GET", "/down");
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.reply(id).error, 0u);
  EXPECT_EQ(client.reply(id).body.size(), kTotal);
  EXPECT_TRUE(client.reply(id).body == morv_testing::varied_letters(kTotal));
  const Http2Stats stats = server.stats();
  // The client's 64 KiB windows hold the response back; the producer is held at what they let
  // go, a piece at most past them, well within the send buffer.
  EXPECT_GE(stats.peak_send_buffered, kChunk);
  // pump() takes another piece while the bytes held are fewer than the window. The worst case is a
  // window of 65535 with 65534 held, then one more piece: 65534 + 16384 = 81918, just within
  // 81920.
  EXPECT_LE(stats.peak_send_buffered, 64 * 1024 + kChunk);
  // The server's own bound, which has to hold whatever windows a client opens.
  EXPECT_LE(stats.peak_send_buffered, http2::kSendBufferBytes + kChunk);
}

// A client that lets one byte through on each of many streams and then keeps every window
// closed: what the connection takes from the bodies ahead of the windows stays within its budget
// (a piece more per stream whose producer was already delivering), each stream is reset once
// its bytes have waited for the send timeout, and a stream still waiting for its handler keeps
// the connection open.
TEST(Http2ConnTsan, StreamsStalledOnClosedWindowsStayWithinTheBudgetAndAreReset) {
  // With the held request this makes 101 streams, below the 128 allowed, so none has to wait for
  // another to end.
  constexpr std::size_t kStreams = 100;
  morv_testing::TempDir dir;
  const auto file = dir.write("big.bin", morv_testing::varied_letters(4 * 1024 * 1024));
  // Declared outside the cases and handed to producers by pointer, since they go on running after
  // the function that spawned them has returned.
  const std::string piece(kChunk, 'x');
  struct Case {
    const char* name;
    std::function<Body(const boost::asio::any_io_executor&)> body;
    // Bytes one stream may take past the budget.
    std::size_t slack;
  };
  // The slack follows how each body is held. Every streamed producer may have one piece on its way
  // when the budget runs out, 100 * 16384 bytes in all. A file is read by the connection itself,
  // which past the budget reads just what goes out now. Complete bytes are sent from the response
  // and are not charged to the budget at all.
  const std::vector<Case> cases = {
      {"streamed",
       [&piece](const boost::asio::any_io_executor& ex) {
         auto [tx, rx] = body_channel(ex);
         boost::asio::co_spawn(
             ex,
             [](BodySender out, const std::string* p) -> boost::asio::awaitable<void> {
               for (std::size_t at = 0; at < kTotal; at += kChunk) {
                 const bool sent = co_await out.send(Bytes::copy(*p));
                 if (!sent) co_return;
               }
             }(std::move(tx), &piece),
             boost::asio::detached);
         return Body::streaming(std::move(rx), kTotal);
       },
       kStreams * kChunk},
      {"file region",
       [&file](const boost::asio::any_io_executor&) {
         sendfile::Region region;
         region.len = 4 * 1024 * 1024;
         region.file = morv_core::OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
         return Body::file(nullptr, std::move(region));
       },
       64 * 1024},
      {"complete bytes",
       [](const boost::asio::any_io_executor&) {
         return Body::full(morv_testing::varied_letters(300000));
       },
       0},
  };
  for (const auto& c : cases) {
    Http2Settings settings;
    // Short, so that the stalled streams come due within the test.
    settings.send_timeout = 1s;
    H2Server server(
        [&c](Request& r) -> boost::asio::awaitable<Response> {
          const auto ex = co_await boost::asio::this_coro::executor;
          // This handler does not answer, so its stream stays active without waiting on a window.
          if (r.target.path == "/hold") {
            boost::asio::steady_timer t(ex, 1h);
            co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          Response resp = text_response(200, "");
          resp.body = c.body(ex);
          co_return resp;
        },
        settings);
    H2Client client(server.port(), 1, false);
    const auto held = client.request("GET", "/hold");
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client.request("GET", "/big"));
    for (const auto id : ids) {
      ASSERT_TRUE(client.wait_closed(id)) << c.name;
      EXPECT_EQ(client.reply(id).status(), "200") << c.name;
      // One byte is what the initial window of 1 lets through; the reset with CANCEL comes from
      // check_stalls, not from the body's producer.
      EXPECT_EQ(client.reply(id).body.size(), 1u) << c.name;
      EXPECT_EQ(client.reply(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << c.name;
    }
    // The connection carries on: a response without a body needs no window.
    const auto head = client.request("HEAD", "/big");
    ASSERT_TRUE(client.wait_closed(head)) << c.name;
    EXPECT_EQ(client.reply(head).status(), "200") << c.name;
    // check_stalls hands over both the number of waiting streams and the number of active ones.
    // The held stream counts in the second alone, so the client is not judged to have stopped
    // reading altogether.
    EXPECT_FALSE(client.reply(held).closed) << c.name;
    EXPECT_FALSE(client.goaway) << c.name;
    const Http2Stats stats = server.stats();
    EXPECT_LE(stats.peak_buffered, http2::kSendBudgetBytes + c.slack) << c.name;
  }
}

// A client that opens no window and reads nothing, on more streams than the budget can feed:
// the streams the budget holds back wait on the client as much as those that hold it, so once
// the client has taken nothing for the send timeout the connection ends with GOAWAY, not a
// stream at a time.
TEST(Http2ConnTsan, ClientThatTakesNothingIsToldGoawayOnceItsStreamsHaveWaited) {
  // Unlike the test before, no request is held in its handler: every active stream ends up waiting
  // on the client, which is what turns single resets into the end of the connection.
  constexpr std::size_t kStreams = 100;
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string piece(kPiece, 'x');
  Http2Settings settings;
  settings.send_timeout = 1s;
  H2Server server(
      [&piece](Request&) -> boost::asio::awaitable<Response> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = body_channel(ex);
        boost::asio::co_spawn(
            ex,
            [](BodySender out, const std::string* p) -> boost::asio::awaitable<void> {
              // An endless producer: it stops when the send fails, that is when the connection has
              // dropped the body.
              for (bool sent = true; sent;) {
                sent = co_await out.send(Bytes::copy(*p));
              }
            }(std::move(tx), &piece),
            boost::asio::detached);
        Response resp = text_response(200, "");
        resp.body = Body::streaming(std::move(rx), std::nullopt);
        co_return resp;
      },
      settings);
  // An initial window of 0 lets response heads through, as HEADERS are not flow controlled, but
  // not a byte of any body.
  H2Client client(server.port(), 0);
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client.request("GET", "/"));
  ASSERT_TRUE(client.run_until([&] { return client.eof; }));
  EXPECT_TRUE(client.goaway);
  for (const auto id : ids) {
    EXPECT_EQ(client.reply(id).status(), "200");
    // A stream closed at this point would mean the server had reset streams one by one before
    // giving up on the connection.
    EXPECT_FALSE(client.reply(id).closed) << "stream " << id << " ended before the connection";
  }
  EXPECT_TRUE(server.wait_ended(1));
  EXPECT_LE(server.stats().peak_buffered, http2::kSendBudgetBytes + kStreams * kPiece);
}

// Resets one stream whose handler has not answered and one whose response is being sent. The first
// must unwind its handler, the second must stop the producer, and both count as cancelled.
TEST(Http2ConnTsan, ResetStreamCancelsItsHandlerAndReleasesWhatItHolds) {
  // A promise can be fulfilled once, so each of the paths that set these may be requested a single
  // time.
  struct Shared {
    std::promise<void> started;
    std::promise<void> released;
    std::promise<void> producer_stopped;
  };
  Shared shared;
  // Stands for what a handler holds (an in-flight mark, a cache ticket, a pooled connection).
  struct Holding {
    Shared* shared;
    // Runs when the handler's coroutine unwinds, which makes the release visible to the test. The
    // object must not be copied, or the promise would be set twice.
    ~Holding() { shared->released.set_value(); }
  };
  H2Server server([&shared](Request& r) -> boost::asio::awaitable<Response> {
    const auto ex = co_await boost::asio::this_coro::executor;
    if (r.target.path == "/hold") {
      Holding holding{&shared};
      shared.started.set_value();
      boost::asio::steady_timer t(ex, 1h);
      // No as_tuple here: cancellation throws out of the wait, so the handler unwinds and destroys
      // `holding` instead of going on to answer.
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return text_response(200, "late");
    }
    if (r.target.path == "/stream") {
      auto [tx, rx] = body_channel(ex);
      boost::asio::co_spawn(
          ex,
          [](BodySender out, Shared* s) -> boost::asio::awaitable<void> {
            for (bool sent = true; sent;) {
              sent = co_await out.send(Bytes::copy(std::string(16384, 'x')));
            }
            s->producer_stopped.set_value();
          }(std::move(tx), &shared),
          boost::asio::detached);
      Response resp = text_response(200, "");
      resp.body = Body::streaming(std::move(rx), std::nullopt);
      co_return resp;
    }
    co_return text_response(200, "ok");
  });
  H2Client client(server.port());
  const auto held = client.request("GET", "/hold");
  // The reset must find a running handler; sent sooner, it could end the stream before there was
  // one to cancel.
  ASSERT_EQ(shared.started.get_future().wait_for(30s), std::future_status::ready);
  client.reset(held);
  ASSERT_EQ(shared.released.get_future().wait_for(30s), std::future_status::ready);

  const auto streamed = client.request("GET", "/stream");
  // Body bytes at the client show that the handler has answered, so this reset hits a response
  // under way.
  ASSERT_TRUE(client.run_until([&] { return !client.reply(streamed).body.empty(); }));
  client.reset(streamed);
  ASSERT_EQ(shared.producer_stopped.get_future().wait_for(30s), std::future_status::ready);

  // The connection carries on.
  const auto next = client.request("GET", "/");
  ASSERT_TRUE(client.wait_closed(next));
  EXPECT_EQ(client.reply(next).body, "ok");
  const Http2Stats stats = server.stats();
  // close_stream counts a stream whose handler has not responded or whose body is not done: /hold
  // is the first kind, /stream the second. The last request was finished and adds nothing.
  EXPECT_EQ(stats.cancelled, 2u);
}

// Streams that start after others of the connection have ended take over what those kept: each
// still sees only its own fields, and a reset cancels its own handler alone.
TEST(Http2ConnTsan, LaterStreamsSeeOnlyTheirOwnFieldsAndAreCancelledAlone) {
  struct Holding {
    std::promise<void>* released;
    ~Holding() { released->set_value(); }
  };
  std::map<std::string, std::string> seen;
  std::promise<void> a_started, b_started, a_released, b_released;
  H2Server server([&](Request& r) -> boost::asio::awaitable<Response> {
    std::string fields;
    // Restricted to the x- names the test sends, as other fields, such as the host that prepare()
    // adds, are no concern here.
    for (const auto& h : *r.headers) {
      if (h.name.starts_with("x-")) fields += h.name + "=" + h.value + ";";
    }
    seen[std::string(r.target.path)] = fields;
    if (r.target.path == "/a" || r.target.path == "/b") {
      const bool a = r.target.path == "/a";
      Holding holding{a ? &a_released : &b_released};
      (a ? a_started : b_started).set_value();
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer t(executor, 1h);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return text_response(200, "late");
    }
    co_return text_response(200, "ok");
  });
  H2Client client(server.port());
  // Each request ends before the next begins, so later streams can take over its header storage.
  // The 40-character value is there to be longer than what strings commonly keep inline.
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/early" + std::to_string(i);
    const auto id = client.request(
        "GET", path, {{"x-tag", "early"}, {"x-one", "1"}, {"x-two", std::string(40, 'v')}});
    ASSERT_TRUE(client.wait_closed(id));
    ASSERT_EQ(client.reply(id).body, "ok");
  }
  const auto a = client.request("GET", "/a", {{"x-tag", "a"}});
  const auto b = client.request("GET", "/b");
  // Both handlers must be waiting before the reset, or a cancellation that strayed to /b could go
  // unnoticed.
  ASSERT_EQ(a_started.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b_started.get_future().wait_for(30s), std::future_status::ready);
  client.reset(a);
  ASSERT_EQ(a_released.get_future().wait_for(30s), std::future_status::ready);
  // A full exchange after the reset: the server has handled it by the time the answer is in.
  const auto after = client.request("GET", "/after");
  ASSERT_TRUE(client.wait_closed(after));
  EXPECT_EQ(client.reply(after).body, "ok");
  // get_future may be called once per promise, so the future is kept for the two checks made on
  // it.
  auto b_done = b_released.get_future();
  EXPECT_NE(b_done.wait_for(0s), std::future_status::ready) << "resetting /a cancelled /b";
  server.call([&] {
    EXPECT_EQ(seen["/early3"], "x-tag=early;x-one=1;x-two=" + std::string(40, 'v') + ";");
    EXPECT_EQ(seen["/a"], "x-tag=a;");
    // /b and /after send no x- fields; anything found here would be left over from an earlier
    // stream.
    EXPECT_EQ(seen["/b"], "");
    EXPECT_EQ(seen["/after"], "");
    return 0;
  });
  // Shows that /b was still alive and can be cancelled in its turn, which brings the count to 2.
  client.reset(b);
  ASSERT_EQ(b_done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(server.stats().cancelled, 2u);
}

// The client leaves without resetting its stream: the inner scope destroys it once the handler is
// known to run, and the loss of the connection alone must unwind the handler.
TEST(Http2ConnTsan, ClosedConnectionCancelsItsHandlers) {
  std::promise<void> started;
  std::promise<void> released;
  struct Holding {
    std::promise<void>* released;
    ~Holding() { released->set_value(); }
  };
  H2Server server([&](Request&) -> boost::asio::awaitable<Response> {
    Holding holding{&released};
    started.set_value();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(executor, 1h);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return text_response(200, "late");
  });
  {
    H2Client client(server.port());
    client.request("GET", "/");
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  }
  ASSERT_EQ(released.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(server.wait_ended(1));
}

// Covers both ways an unused connection ends, after the keep-alive time and, with that set to 0,
// as soon as its stream is done. In either case GOAWAY with NO_ERROR must come before the socket
// closes.
TEST(Http2ConnTsan, IdleConnectionIsToldGoawayAndClosed) {
  struct Case {
    const char* name;
    Http2Settings settings;
  };
  const std::vector<Case> cases = {
      {"idle for the keep-alive time", http2_settings(1, 60)},
      {"no keep-alive: closed once its streams are done", http2_settings(0, 60)},
  };
  for (const auto& c : cases) {
    H2Server server(hello, c.settings);
    H2Client client(server.port());
    const auto id = client.request("GET", "/");
    ASSERT_TRUE(client.wait_closed(id)) << c.name;
    EXPECT_EQ(client.reply(id).body, "hello") << c.name;
    ASSERT_TRUE(client.run_until([&] { return client.eof; })) << c.name;
    EXPECT_TRUE(client.goaway) << c.name;
    EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)) << c.name;
  }

  // A request head whose CONTINUATION never comes opens no stream that could keep the
  // connection busy.
  H2Server server(hello, http2_settings(1, 60));
  // The HEADERS frame carries END_STREAM but not END_HEADERS, so its block stays open. prepare(),
  // which counts a stream as active and disarms the read timer, runs only for a complete request
  // head, so the connection still ends on time.
  testing::Socket socket(server.port());
  socket.write(std::string(testing::kPreface) + testing::frame(NGHTTP2_SETTINGS, 0, 0, "") +
               testing::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82\x84\x86"));
  EXPECT_EQ(testing::await_goaway(socket, 30s), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// The client writes without waiting for answers, and the server must end the connection itself.
// The floods may draw different codes, so the test asks just for a GOAWAY that reports an error.
TEST(Http2ConnTsan, FloodsEndTheConnection) {
  using testing::frame;
  struct Case {
    const char* name;
    std::string flood;
  };
  const std::vector<Case> cases = {{"rapid resets", testing::rapid_reset_flood()},
                                   {"endless continuation frames", testing::continuation_flood()}};
  for (const auto& c : cases) {
    H2Server server(hello);
    testing::Socket socket(server.port());
    socket.write(std::string(testing::kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") + c.flood);
    const auto code = testing::await_goaway(socket, 30s);
    // Stops here if no GOAWAY came, since the next line reads the value.
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_NE(*code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)) << c.name;
  }
}

// Plain volume: 20 connections with up to 10 streams at a time, 1000 requests on each, so streams
// are opened and closed over and over on the same connection.
TEST(Http2ConnTsan, H2loadRunsWithoutErrors) {
  const testing::TestTls tls;
  H2Server server(hello, {}, tls.acceptor);
  const auto h2load = morv_testing::run(
      {"h2load", "-n", "20000", "-c", "20", "-m", "10", https_url(server)}, {}, 300s);
  ASSERT_EQ(h2load.status, 0) << h2load.output;
  EXPECT_NE(h2load.output.find("20000 succeeded, 0 failed, 0 errored"), std::string::npos)
      << h2load.output;
}

}  // namespace
}  // namespace morv_proxy::server::conn
