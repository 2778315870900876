#pragma once
// What a generation needs from the file system, read and checked once before it
// starts: the TLS configuration of every TLS listener, the password files of the
// basic-auth rules, and the access and error logs opened for appending. All of
// it or nothing: the first failure is the result, and what was opened before it
// is closed again.
#include <memory>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/accesslog.hpp"
#include "morv_proxy/server/credentials.hpp"

namespace morv_proxy::tls {
class Acceptor;
class ClientTrust;
}  // namespace morv_proxy::tls

namespace morv_proxy::server {

struct PreparedListener {
  // Present exactly when the listener has TLS.
  std::shared_ptr<const tls::Acceptor> tls;
  // Present exactly when the listener requires client certificates.
  std::shared_ptr<const tls::ClientTrust> client_trust;

  // The material of one listener, for a listener that a change adds to a running generation.
  static morv_core::IoResult<PreparedListener> load(const morv_ir::Listener& listener);
};

struct Prepared {
  // One entry per listener of the configuration, at the same position.
  std::vector<PreparedListener> listeners;
  std::shared_ptr<LoadedCredentials> credentials;
  accesslog::AccessLogs access_logs;
  accesslog::ErrorLogs error_logs;

  static morv_core::IoResult<Prepared> load(const morv_ir::IrConfig& config);
};

}  // namespace morv_proxy::server
