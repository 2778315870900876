#pragma once
// Where what one HTTP/2 client may make its connection do, beyond being served, ends: resetting
// the streams it opens (a burst, then a rate), CONTINUATION frames after one request head, frames
// it provokes without reading them (acknowledgements, resets, window updates), and response bytes
// it leaves waiting on windows it keeps closed (the send timeout).
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morv_proxy::server::conn::http2 {

class AbuseLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Incoming RST_STREAM frames: a burst, then so many a second; beyond, the connection is ended.
  static constexpr std::uint64_t kResetBurst = 1000;
  static constexpr std::uint64_t kResetRate = 33;
  // CONTINUATION frames allowed after one HEADERS frame.
  static constexpr std::size_t kMaxContinuations = 8;
  // Reading pauses while more outgoing frames than this wait (acknowledgements, resets, window
  // updates the client provokes without reading what it is sent).
  static constexpr std::size_t kMaxQueuedFrames = 1024;
  // Acknowledgements (of PING and SETTINGS) queued at once, and entries in one SETTINGS frame.
  static constexpr std::size_t kMaxQueuedAcks = 1000;
  static constexpr std::size_t kMaxSettings = 32;

  // `send_timeout`: how long response bytes may wait on the client's windows; zero for no limit.
  // `now`: when the connection starts, which counts as its last send.
  AbuseLimits(Clock::duration send_timeout, Clock::time_point now) noexcept
      : send_timeout_(send_timeout), last_sent_(now) {}

  // Hands the session the limits it counts itself as it parses frames (resets, CONTINUATION
  // frames, acknowledgements, SETTINGS entries), so that they hold whatever its defaults become;
  // counting those frames here as well would cost a call for each one.
  static void apply(nghttp2_option* option) noexcept;

  // The GOAWAY code for a session that refused the client's input with `error`: going over a
  // limit the session counts is excess load, anything else a protocol error.
  static std::uint32_t goaway_code(long error) noexcept {
    switch (error) {
      case NGHTTP2_ERR_FLOODED:
      case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      case NGHTTP2_ERR_TOO_MANY_SETTINGS:
        return NGHTTP2_ENHANCE_YOUR_CALM;
      default:
        return NGHTTP2_PROTOCOL_ERROR;
    }
  }

  // Whether reading waits while `queued` outgoing frames wait to be sent.
  static bool reading_paused(std::size_t queued) noexcept { return queued > kMaxQueuedFrames; }

  // Whether streams stalled by the client are watched at all.
  bool watches_stalls() const noexcept { return send_timeout_ > Clock::duration::zero(); }
  // A DATA frame went out at `now`: the client is reading.
  void sent(Clock::time_point now) noexcept { last_sent_ = now; }
  // When response bytes that have waited on the client since `since` have waited too long.
  Clock::time_point stall_deadline(Clock::time_point since) const noexcept {
    return since + send_timeout_;
  }
  bool stalled(Clock::time_point since, Clock::time_point now) const noexcept {
    return stall_deadline(since) <= now;
  }
  // Whether the client has stopped reading, as an HTTP/1 client whose socket stays full: every
  // one of its `active` streams waits on it (`waiting` of them), and it has taken nothing for the
  // whole send timeout.
  bool stopped_reading(std::size_t waiting, std::size_t active,
                       Clock::time_point now) const noexcept {
    return waiting == active && stalled(last_sent_, now);
  }

 private:
  Clock::duration send_timeout_;
  Clock::time_point last_sent_;
};

}  // namespace morv_proxy::server::conn::http2
