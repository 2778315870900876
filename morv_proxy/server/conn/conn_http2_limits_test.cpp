#include "morv_proxy/server/conn/conn_http2_limits.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/conn_http2_test_support.hpp"

namespace morv_proxy::server::conn::http2 {
namespace {

using namespace std::chrono_literals;
using Clock = AbuseLimits::Clock;

TEST(Http2AbuseLimits, ReadingPausesPastTheQueuedFrames) {
  struct Case {
    const char* name;
    std::size_t queued;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"none", 0, false},
      {"within", AbuseLimits::kMaxQueuedFrames - 1, false},
      {"at the limit", AbuseLimits::kMaxQueuedFrames, false},
      {"over it", AbuseLimits::kMaxQueuedFrames + 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbuseLimits::reading_paused(c.queued), c.paused) << c.name;
  }
}

// The send timeout on a clock the test moves: a stream's bytes that wait on the client run out
// of it, and the whole connection once every stream waits and nothing went out for as long.
TEST(Http2AbuseLimits, StallBudgetRunsOutAndEachSendRefillsIt) {
  const Clock::time_point start{};
  struct Case {
    const char* name;
    // A DATA frame went out this long after the start.
    std::optional<Clock::duration> sent;
    // Checked this long after the start; the stream's bytes have waited since the start.
    Clock::duration now;
    // Streams waiting on the client, of the streams open.
    std::size_t waiting;
    std::size_t active;
    bool stream_stalled;
    bool stopped_reading;
  };
  const std::vector<Case> cases = {
      {"within", std::nullopt, 999ms, 1, 1, false, false},
      {"at the limit", std::nullopt, 1s, 1, 1, true, true},
      {"over it", std::nullopt, 5s, 1, 1, true, true},
      {"over it, a stream still reading", std::nullopt, 5s, 1, 2, true, false},
      {"a send refills the connection's", 800ms, 1s, 1, 1, true, false},
      {"refilled, within", 800ms, 1799ms, 1, 1, true, false},
      {"refilled, at the limit again", 800ms, 1800ms, 1, 1, true, true},
  };
  for (const auto& c : cases) {
    AbuseLimits limits(1s, start);
    ASSERT_TRUE(limits.watches_stalls()) << c.name;
    if (c.sent) limits.sent(start + *c.sent);
    EXPECT_EQ(limits.stall_deadline(start), start + 1s) << c.name;
    EXPECT_EQ(limits.stalled(start, start + c.now), c.stream_stalled) << c.name;
    EXPECT_EQ(limits.stopped_reading(c.waiting, c.active, start + c.now), c.stopped_reading)
        << c.name;
  }
  EXPECT_FALSE(AbuseLimits(Clock::duration::zero(), start).watches_stalls());
}

// A server session made with the limits, fed frames in memory. The library counts these floods
// itself, on its own clock in whole seconds.
class Session {
 public:
  Session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, on_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    AbuseLimits::apply(opt);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    feed(std::string(testing::kPreface) + testing::frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~Session() { nghttp2_session_del(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the session returns for the bytes: negative when it ended the connection at once.
  long feed(const std::string& bytes) {
    return static_cast<long>(nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The error code of the GOAWAY the session sends, if it sends one.
  std::optional<std::uint32_t> goaway() {
    nghttp2_session_send(session_);
    for (std::size_t at = 0; at + 9 <= out_.size();) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(out_[at + i]); };
      const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (byte(3) == NGHTTP2_GOAWAY && len >= 8) {
        return (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
      }
      at += 9 + len;
    }
    return std::nullopt;
  }

 private:
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* user) {
    auto& self = *static_cast<Session*>(user);
    self.out_.insert(self.out_.end(), data, data + length);
    return static_cast<ssize_t>(length);
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::uint8_t> out_;
};

// :method GET, :path /, :scheme http from the static table.
const std::string kRequestBlock = "\x82\x84\x86";

// Streams opened and reset at once by the client.
std::string resets(std::uint64_t n) {
  std::string bytes;
  for (std::uint32_t id = 1; id < 2 * n; id += 2) {
    bytes += testing::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                            kRequestBlock);
    bytes += testing::frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  return bytes;
}

// One request head in a HEADERS frame and `n` CONTINUATION frames, a field "x: y" in each.
std::string continued(std::size_t n) {
  std::string bytes = testing::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, kRequestBlock);
  for (std::size_t i = 1; i <= n; ++i) {
    bytes += testing::frame(NGHTTP2_CONTINUATION, i == n ? NGHTTP2_FLAG_END_HEADERS : 0, 1,
                            std::string("\x00\x01x\x01y", 5));
  }
  return bytes;
}

TEST(Http2AbuseLimits, FloodsPastTheirLimitEndTheConnection) {
  struct Case {
    const char* name;
    std::string flood;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"resets within", resets(AbuseLimits::kResetBurst - 1), false},
      {"resets at the limit", resets(AbuseLimits::kResetBurst), false},
      // One more than the burst, plus what a second turning during the flood gives back.
      {"resets over it", resets(AbuseLimits::kResetBurst + AbuseLimits::kResetRate + 1), true},
      {"continuations within", continued(AbuseLimits::kMaxContinuations - 1), false},
      {"continuations at the limit", continued(AbuseLimits::kMaxContinuations), false},
      {"continuations over it", continued(AbuseLimits::kMaxContinuations + 1), true},
  };
  for (const auto& c : cases) {
    Session session;
    const long rv = session.feed(c.flood);
    const std::optional<std::uint32_t> goaway = session.goaway();
    const bool ended = rv < 0 || (goaway && *goaway != NGHTTP2_NO_ERROR);
    EXPECT_EQ(ended, c.ended) << c.name << ": " << rv;
  }
}

}  // namespace
}  // namespace morv_proxy::server::conn::http2
