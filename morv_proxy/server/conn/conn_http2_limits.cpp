/*
 * Fills an nghttp2 option object with the limits, which bind only sessions created from it
 * afterwards.
 */
#include "morv_proxy/server/conn/conn_http2_limits.hpp"

namespace morv_proxy::server::conn::http2 {

void AbuseLimits::apply(nghttp2_option* option) noexcept {
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);
  // A ninth frame in a row fails the session's input, which goaway_code turns into
  // ENHANCE_YOUR_CALM.
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
  nghttp2_option_set_max_settings(option, kMaxSettings);
}

}  // namespace morv_proxy::server::conn::http2
