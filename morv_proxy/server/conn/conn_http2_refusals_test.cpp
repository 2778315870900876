// An HTTP/2 connection ended for the client's doing is counted under its reason: a frame that
// breaks the protocol, or a flood that goes over a limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "testing/support/conn_http2_test_support.hpp"

namespace morv_proxy::server::conn {
namespace {

using namespace std::chrono_literals;
using refusals::Reason;
using testing::frame;

boost::asio::awaitable<Response> answer_ok(Request&) {
  co_return testing::text_response(200, "ok");
}

// Each row drives a new server over its own socket, then compares the refusal totals with those
// from before the row. The totals are not tied to a server and may hold earlier rows' counts, so
// only differences are checked.
TEST(Http2RefusalsTsan, ConnectionsEndedForTheClientsDoingAreCountedByReason) {
  struct Row {
    const char* name;
    std::string sent;
    Reason reason;
  };
  const std::vector<Row> rows = {
      {"a WINDOW_UPDATE of the wrong length", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\0\0\1"),
       Reason::Http2Protocol},
      {"DATA on the connection's stream", frame(NGHTTP2_DATA, 0, 0, "x"), Reason::Http2Protocol},
      {"rapid resets", testing::rapid_reset_flood(), Reason::Http2Abuse},
      {"endless continuation frames", testing::continuation_flood(), Reason::Http2Abuse},
  };
  for (const Row& row : rows) {
    testing::H2Server server(answer_ok);
    testing::Socket socket(server.port());
    const auto before = refusals::totals();
    // The preface and SETTINGS open the connection properly, leaving the row's bytes as the cause
    // of its end.
    socket.write(std::string(testing::kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") + row.sent);
    // Waiting for the GOAWAY comes before the second reading of the totals, which could otherwise
    // miss the count.
    const auto code = testing::await_goaway(socket, 30s);
    ASSERT_TRUE(code.has_value()) << row.name;
    const auto after = refusals::totals();
    for (std::size_t i = 0; i < after.size(); ++i) {
      // A reason's number is its index in the totals. The other indexes must stay unchanged, so a
      // flood counted under Http2Protocol fails at both entries.
      const bool counted = static_cast<std::size_t>(row.reason) == i;
      EXPECT_EQ(after[i] - before[i], counted ? 1u : 0u)
          << row.name << " (GOAWAY " << *code << "): " << refusals::label(static_cast<Reason>(i));
    }
  }
}

}  // namespace
}  // namespace morv_proxy::server::conn
