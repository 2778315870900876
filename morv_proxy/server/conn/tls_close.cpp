#include "morv_proxy/server/conn/tls_close.hpp"

#include <openssl/ssl.h>


namespace morv_proxy::server::conn {

boost::asio::awaitable<void> close_tls(TlsWire& stream, ConnTimer& timer) {
  SSL* ssl = stream.native_handle();
  const int state = SSL_get_shutdown(ssl);
  if ((state & SSL_SENT_SHUTDOWN) != 0) co_return;
  // Marked as received, the shutdown completes once our alert is written instead of reading on
  // for the client's reply, which many clients never send.
  SSL_set_shutdown(ssl, state | SSL_RECEIVED_SHUTDOWN);
  timer.arm(ConnTimer::Write, kCloseNotifyTime);
  co_await stream.shutdown();
  timer.disarm(ConnTimer::Write);
}

}  // namespace morv_proxy::server::conn
