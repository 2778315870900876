#pragma once
// A listener's TLS server configuration (the acceptor), built once per listener
// and generation from its TlsConfig and shared by all of its connections:
// protocol versions and suites, certificate choice by SNI, ALPN, resumption by
// session cache and rotating tickets, and client certificates that are asked
// for and either fail the handshake or, as configured, leave the verdict to be
// read after it.
//
// A connection runs the handshake on an Asio stream made from the acceptor:
//
//   boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), acceptor->context());
//   co_await stream.async_handshake(boost::asio::ssl::stream_base::server, use_awaitable);
//   const tls::Negotiated facts = tls::negotiated(stream.native_handle());
//   if (client_trust) refusal = tls::client_refusal(stream.native_handle());
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_proxy/tls/certs.hpp"
#include "morv_proxy/tls/policy.hpp"
#include "morv_proxy/tls/tickets.hpp"

namespace boost::asio::ssl {
class context;
}

namespace morv_proxy::tls {

// Makes the TLS library's default cryptographic provider available to the whole
// process. Called once at start-up; further calls do nothing.
void install_default_provider();

// Whether the TLS library allocates through this process's own memory functions. They are the
// C library's, except that freeing an empty pointer returns at once: the library clears its error
// queue before every TLS read and write, and each clear frees 32 empty pointers, which the
// allocator's own free would look up first. Installed as the process starts, before the library's
// first allocation, after which it can no longer be done.
bool library_memory_installed() noexcept;

// The certificate choice of a listener: exact names, then the longest matching
// wildcard suffix, then the listener's own certificate.
struct SniResolver {
  using Entry = std::pair<std::string, std::shared_ptr<const CertifiedKey>>;
  std::vector<Entry> exact;   // lower-cased names, configuration order
  std::vector<Entry> suffix;  // lower-cased suffixes (".site.test" for "*.site.test")
  std::shared_ptr<const CertifiedKey> default_key;

  // The key for a client hello's server name (none: no name sent).
  const std::shared_ptr<const CertifiedKey>& choose(
      std::optional<std::string_view> server_name) const;
};

// The ALPN protocols a configuration offers: its `alpn` list. An empty list offers none: the
// client's list is then ignored and no protocol is agreed.
std::vector<std::string> alpn_protocols(const std::vector<std::string>& alpn);

struct Resumption {
  bool tickets = false;
  // Sessions kept for resumption by ID (and stateful TLS 1.3 tickets); none or
  // 0: no session store at all.
  std::optional<std::uint32_t> cache_capacity{};
};

// The built server configuration. Immutable; its library state (the SSL_CTX)
// also holds the resolver, ticket keys and client-certificate trust, and lives
// while any connection made from it does.
class Acceptor {
 public:
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // For boost::asio::ssl::stream: each stream makes its own connection state
  // from it and never changes the context itself.
  boost::asio::ssl::context& context() const noexcept { return *context_; }
  SSL_CTX* native_handle() const noexcept;

  const SniResolver& resolver() const noexcept;
  const std::vector<std::string>& alpn() const noexcept;
  // The suites offered, in preference order.
  const std::vector<CipherSuite>& suites() const noexcept;
  // The ticket key ring; null when tickets are off.
  const std::shared_ptr<Ticketer>& ticketer() const noexcept;
  // The subjects sent in the certificate request (DER names, file order); empty
  // when client certificates are not asked for.
  const std::vector<std::string>& client_ca_hints() const noexcept;

  struct State;
  explicit Acceptor(std::unique_ptr<boost::asio::ssl::context> context, const State* state);

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  const State* state_;  // owned by the SSL_CTX
};

// The listener's acceptor, with the listener's own resumption settings.
IoResult<std::shared_ptr<const Acceptor>> acceptor(const morv_ir::TlsConfig& config);
IoResult<std::shared_ptr<const Acceptor>> acceptor_with_resumption(const morv_ir::TlsConfig& config,
                                                                   Resumption resumption);

// A digest of the certificate and key files an acceptor for `config` reads (the first pair of
// the listener and of each SNI entry), so that a renewal written over the same paths is told
// from the material in use without keeping any key.
IoResult<std::string> material_fingerprint(const morv_ir::TlsConfig& config);

// What a finished handshake settled.
struct Negotiated {
  std::string alpn;                        // empty when none was agreed
  std::optional<std::string> server_name;  // as the client sent it
  bool resumed = false;
  bool h2() const noexcept { return alpn == "h2"; }
};
Negotiated negotiated(const SSL* ssl);

// Judges the server name of a handshake: a name it does not take ends the handshake with a
// fatal unrecognized_name alert. The empty name stands for a client that sent none.
class ServerNameGate {
 public:
  virtual bool takes(std::string_view server_name) const = 0;

 protected:
  ~ServerNameGate() = default;
};

// Lets `gate`, which outlives the handshake, judge the server name of the handshake about to run
// on `ssl`.
void set_server_name_gate(SSL* ssl, const ServerNameGate& gate);

inline constexpr std::string_view kNoClientCertificate = "No required SSL certificate was sent";
inline constexpr std::string_view kBadClientCertificate = "The SSL certificate error";

// For a listener with client-certificate trust: why the connection's requests
// are refused, or nothing when the client's certificate verified. The verdict
// is made during the full handshake and kept with the session, so a resumed
// session carries the verdict of the handshake that created it.
std::optional<std::string_view> client_refusal(const SSL* ssl);

}  // namespace morv_proxy::tls
