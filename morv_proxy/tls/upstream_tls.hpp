#pragma once
// TLS towards upstream servers: the client configuration (connector) built from
// a location's settings, and the verifier of server certificates it carries.
// With verification on, a chain must lead to a certificate of the trusted CA file
// (or of the system's trust store) with at most `verify_depth` intermediates sent
// by the server, and the certificate must name the host or address checked, or
// one of the listed subject alternative names when there are any (never by its
// subject's common name); a self-signed CA certificate listed in that file is
// accepted as the server's own. With verification off, any chain is accepted; the handshake
// signatures are still checked.
#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_ir/ir.hpp"

namespace boost::asio::ssl {
class context;
}

namespace morv_proxy::tls {

// Why a server certificate was refused.
enum class CertError : std::uint8_t { Expired, NotValidForName, NotValidYet, UnknownIssuer, Other };

// A verification error code of the TLS library as one of the classes above.
CertError map_verify_error(int x509_error) noexcept;

// An immutable client configuration, shared by every connection with the same
// settings on one generation thread.
class Connector {
 public:
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  boost::asio::ssl::context& context() const noexcept { return *context_; }
  bool sends_server_name() const noexcept { return server_name_; }

  // Sets up one connection made from `context()`: `name` is checked against the
  // certificate and, when the settings ask for it and it is a DNS name, sent as
  // SNI. Fails with "invalid dns name" (invalid input) for a name that is neither
  // a DNS name nor an IP address.
  morv_core::IoResult<void> prepare(SSL* ssl, std::string_view name) const;

  // The error of a failed handshake on a connection set up by `prepare`: the
  // verifier's verdict ("invalid peer certificate: ...") when it refused the
  // server's certificate, else the TLS library's text.
  static morv_core::IoError handshake_error(SSL* ssl, const morv_core::IoError& library);

  struct Verifier;
  Connector(std::unique_ptr<boost::asio::ssl::context> context, bool server_name);

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  bool server_name_;
};

// Builds the connector for a location's settings; the CA, certificate and key
// files are read now. Errors: "proxy_ssl_verify on requires
// proxy_ssl_trusted_certificate" and "proxy_ssl_certificate and
// proxy_ssl_certificate_key must both be set" (invalid input), the file loaders'
// errors, "{path}: {error}" for a CA certificate that cannot be an anchor
// (invalid data), and the library's refusals (invalid input).
morv_core::IoResult<std::shared_ptr<const Connector>> upstream_connector(
    const morv_ir::UpstreamTls& settings);

// Whether `name` is a DNS name a certificate can be checked against.
bool is_dns_name(std::string_view name) noexcept;

}  // namespace morv_proxy::tls
