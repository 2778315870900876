/*
 * Turns a configuration into the material a generation runs on, stage by stage, and hands the
 * first error straight up. Listeners come first, in configuration order, then the password files,
 * the access logs and the error logs, so with several faults the earliest stage decides the
 * result. The per-listener loader is the same one the whole-configuration loader calls, so a
 * listener added later meets the same TLS rules.
 */
#include "morv_proxy/server/prepared.hpp"

#include "morv_proxy/tls/certs.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_proxy::server {
namespace {

constexpr std::string_view kClientCaMissing =
    "ssl_verify_client on requires ssl_client_certificate";

}  // namespace

morv_core::IoResult<PreparedListener> PreparedListener::load(const morv_ir::Listener& listener) {
  PreparedListener entry;
  if (!listener.tls) return entry;
  const morv_ir::TlsConfig& tls = *listener.tls;
  auto acceptor = tls::acceptor(tls);
  if (!acceptor) return std::unexpected(acceptor.error());
  entry.tls = std::move(*acceptor);
  // A listener that serves clients whatever their certificate keeps no trust to refuse them by.
  if (tls.require_client_cert && !tls.client_cert_optional) {
    // The acceptor is built before this check, so a listener with both a bad certificate and no CA
    // reports the certificate.
    if (!tls.client_ca) {
      return std::unexpected(
          morv_core::IoError(morv_core::ErrorKind::InvalidInput, std::string(kClientCaMissing)));
    }
    auto trust = tls::ClientTrust::load(*tls.client_ca);
    if (!trust) return std::unexpected(trust.error());
    entry.client_trust = std::make_shared<const tls::ClientTrust>(std::move(*trust));
  }
  return entry;
}

morv_core::IoResult<Prepared> Prepared::load(const morv_ir::IrConfig& config) {
  // Everything built so far is dropped with `prepared` on the first failure.
  Prepared prepared;
  prepared.listeners.reserve(config.listeners.size());
  for (const morv_ir::Listener& listener : config.listeners) {
    auto entry = PreparedListener::load(listener);
    if (!entry) return std::unexpected(entry.error());
    // Plain listeners get an entry too; skipping one would shift the later positions that
    // ProxyServer::create indexes by.
    prepared.listeners.push_back(std::move(*entry));
  }

  auto credentials = load_htpasswd_files(config);
  if (!credentials) return std::unexpected(credentials.error());
  prepared.credentials = std::move(*credentials);

  auto access_logs = accesslog::AccessLogs::open(config);
  if (!access_logs) return std::unexpected(access_logs.error());
  prepared.access_logs = std::move(*access_logs);

  auto error_logs = accesslog::ErrorLogs::open(config);
  if (!error_logs) return std::unexpected(error_logs.error());
  prepared.error_logs = std::move(*error_logs);
  return prepared;
}

}  // namespace morv_proxy::server
