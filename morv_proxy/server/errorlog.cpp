#include "morv_proxy/http/errorlog.hpp"

#include "morv_core/event.hpp"
#include "morv_proxy/accesslog.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server {

using namespace morv_proxy::http;

void ProxyServer::diag(const MatchedScope& scope, std::string_view message) const {
  if (!error_logs.is_empty()) {
    if (const morv_ir::ErrorLog* log = accesslog::effective_error_log(*routing->config, scope)) {
      if (error_logs.write(*log, morv_ir::LogLevel::Error, message)) return;
    }
  }
  // No error log applies: the process log takes the message (escaped there).
  server_events().error(message);
}

}  // namespace morv_proxy::server
