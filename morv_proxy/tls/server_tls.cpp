#include "morv_proxy/tls/server_tls.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "morv_core/broker/privfile.hpp"
#include "morv_ir/text.hpp"
#include "morv_proxy/tls/ossl.hpp"

namespace morv_proxy::tls {

struct Acceptor::State {
  SniResolver resolver;
  std::vector<std::string> alpn;
  std::vector<CipherSuite> suites;
  std::shared_ptr<Ticketer> ticketer;
  std::optional<ClientTrust> trust;
  // A certificate that does not verify fails the handshake.
  bool refuse_in_handshake = false;
  std::vector<std::string> hints;
};

namespace {

using State = Acceptor::State;

// The verdict on the client's certificate, kept with the session (also inside
// tickets) so that resumed sessions carry it.
constexpr unsigned char kVerified = 'V';
constexpr unsigned char kRefused = 'R';

void free_state(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                void* /*argp*/) {
  delete static_cast<State*>(ptr);
}

// The SSL_CTX slot that holds an acceptor's state; index 0 (the "app data") is
// Asio's.
int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_state);
  return index;
}

const State* state_of(const SSL* ssl) {
  return static_cast<const State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
}

int choose_certificate(SSL* ssl, void* /*arg*/) {
  const State* state = state_of(ssl);
  if (state == nullptr) return 0;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const auto& key = state->resolver.choose(name != nullptr ? std::optional<std::string_view>(name)
                                                           : std::nullopt);
  // The library checks here that the key belongs to the certificate; a pair
  // that does not match fails this handshake.
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->intermediates(), 1) == 1 ? 1 : 0;
}

// The SSL slot that holds a connection's ServerNameGate; empty for most connections.
int gate_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Accepts the name so that it is kept with the session, unless the connection's gate refuses it;
// the certificate itself is chosen by choose_certificate. The library asks also when the client
// sent no name.
int accept_server_name(SSL* ssl, int* alert, void* /*arg*/) {
  const auto* gate = static_cast<const ServerNameGate*>(SSL_get_ex_data(ssl, gate_index()));
  if (gate == nullptr) return SSL_TLSEXT_ERR_OK;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  bool taken = false;
  try {
    taken = gate->takes(name != nullptr ? std::string_view(name) : std::string_view());
  } catch (...) {
    // Nothing may unwind through the library: a name that cannot be judged is not served.
  }
  if (taken) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The first protocol of the server's list that the client offers. A listener that offers no
// protocol ignores the client's list: the handshake goes on without ALPN, as TLS allows, and the
// stream carries whatever the client and the backend agree on.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* /*arg*/) {
  const State* state = state_of(ssl);
  if (state == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  if (state->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const std::string& ours : state->alpn) {
    unsigned int i = 0;
    while (i < inlen) {
      const unsigned int len = in[i];
      if (len == 0 || i + 1 + len > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
      if (len == ours.size() && std::memcmp(in + i + 1, ours.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Runs instead of the library's chain check: records the verdict of the
// listener's trust on the session and lets the handshake go on either way, unless
// the listener refuses such clients in the handshake: then the library answers
// with the alert that the reason maps to.
int verify_client_chain(X509_STORE_CTX* store_ctx, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const State* state = ssl != nullptr ? state_of(ssl) : nullptr;
  int err = X509_V_ERR_APPLICATION_VERIFICATION;
  if (state != nullptr && state->trust) {
    err = state->trust->check(X509_STORE_CTX_get0_cert(store_ctx),
                              X509_STORE_CTX_get0_untrusted(store_ctx));
  }
  if (ssl != nullptr) {
    // Without a recorded verdict the certificate counts as refused.
    if (SSL_SESSION* session = SSL_get_session(ssl)) {
      const unsigned char verdict = err == X509_V_OK ? kVerified : kRefused;
      SSL_SESSION_set1_ticket_appdata(session, &verdict, 1);
    }
  }
  X509_STORE_CTX_set_error(store_ctx, err);
  ERR_clear_error();
  return err != X509_V_OK && state != nullptr && state->refuse_in_handshake ? 0 : 1;
}

void set_ticket_mac_key(EVP_MAC_CTX* hctx, const TicketKey& key) {
  static char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX_set_params(hctx, params);
}

// Seals (enc 1) or opens (enc 0) a ticket with the listener's key ring. 0 means
// no ticket is issued, or the presented one is not accepted. An accepted ticket is
// answered with a fresh one (2): TLS 1.3 clients use a ticket once, and without a
// new one every other connection of theirs would make a full handshake.
int ticket_key(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
               EVP_MAC_CTX* hctx, int enc) {
  const State* state = state_of(ssl);
  if (state == nullptr || !state->ticketer) return 0;
  if (enc == 1) {
    const std::optional<TicketKey> key = state->ticketer->encrypting_key();
    if (!key || RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return 0;
    std::memcpy(key_name, key->name.data(), key->name.size());
    if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1) return -1;
    set_ticket_mac_key(hctx, *key);
    return 1;
  }
  const std::optional<TicketKey> key =
      state->ticketer->decrypting_key(std::span<const unsigned char, 16>(key_name, 16));
  if (!key) return 0;
  set_ticket_mac_key(hctx, *key);
  if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1) return -1;
  return 2;
}

IoError refused(std::string_view fallback) {
  return IoError(ErrorKind::InvalidInput, library_error(fallback));
}

void* library_malloc(std::size_t size, const char* /*file*/, int /*line*/) {
  return size == 0 ? nullptr : std::malloc(size);
}

void* library_realloc(void* at, std::size_t size, const char* file, int line) {
  if (at == nullptr) return library_malloc(size, file, line);
  if (size == 0) {
    std::free(at);
    return nullptr;
  }
  return std::realloc(at, size);
}

void library_free(void* at, const char* /*file*/, int /*line*/) {
  if (at != nullptr) std::free(at);
}

// Ahead of the static objects (Asio's TLS set-up among them) whose construction allocates in the
// library; a library that has allocated already keeps its own functions.
[[gnu::constructor(101)]] void install_library_memory() {
  CRYPTO_set_mem_functions(library_malloc, library_realloc, library_free);
}

}  // namespace

bool library_memory_installed() noexcept {
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  return m == library_malloc && r == library_realloc && f == library_free;
}

void install_default_provider() {
  static const bool installed = [] {
    OPENSSL_init_ssl(0, nullptr);
    // Asking for it loads the default provider as the library's fallback, which
    // the library also unloads at exit; a process configuration that named other
    // providers only gets it added for good.
    bool ok = OSSL_PROVIDER_available(nullptr, "default") == 1;
    if (!ok) ok = OSSL_PROVIDER_try_load(nullptr, "default", 1) != nullptr;
    ERR_clear_error();
    return ok;
  }();
  (void)installed;
}

const std::shared_ptr<const CertifiedKey>& SniResolver::choose(
    std::optional<std::string_view> server_name) const {
  if (!server_name) return default_key;
  const std::string name = morv_ir::to_lower(*server_name);
  for (const Entry& e : exact) {
    if (e.first == name) return e.second;
  }
  const Entry* best = nullptr;
  for (const Entry& e : suffix) {
    if (name.ends_with(e.first) && (best == nullptr || e.first.size() > best->first.size())) {
      best = &e;
    }
  }
  return best != nullptr ? best->second : default_key;
}

std::vector<std::string> alpn_protocols(const std::vector<std::string>& alpn) { return alpn; }

Acceptor::Acceptor(std::unique_ptr<boost::asio::ssl::context> context, const State* state)
    : context_(std::move(context)), state_(state) {}

Acceptor::~Acceptor() = default;

SSL_CTX* Acceptor::native_handle() const noexcept { return context_->native_handle(); }
const SniResolver& Acceptor::resolver() const noexcept { return state_->resolver; }
const std::vector<std::string>& Acceptor::alpn() const noexcept { return state_->alpn; }
const std::vector<CipherSuite>& Acceptor::suites() const noexcept { return state_->suites; }
const std::shared_ptr<Ticketer>& Acceptor::ticketer() const noexcept { return state_->ticketer; }
const std::vector<std::string>& Acceptor::client_ca_hints() const noexcept { return state_->hints; }

IoResult<std::string> material_fingerprint(const morv_ir::TlsConfig& config) {
  std::vector<const morv_ir::CertPair*> pairs;
  if (!config.certificates.empty()) pairs.push_back(&config.certificates.front());
  for (const auto& entry : config.sni) {
    if (!entry.certificates.empty()) pairs.push_back(&entry.certificates.front());
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError(ErrorKind::Other, "cannot compute a digest"));
  }
  for (const morv_ir::CertPair* pair : pairs) {
    for (const std::string* path : {&pair->cert_path, &pair->key_path}) {
      auto text = morv_core::broker::privfile::read(*path);
      if (!text) return std::unexpected(text.error());
      // Each file's length goes first, so that bytes moving between files change the digest.
      const std::uint64_t len = text->size();
      EVP_DigestUpdate(ctx.get(), &len, sizeof len);
      EVP_DigestUpdate(ctx.get(), text->data(), text->size());
      OPENSSL_cleanse(text->data(), text->size());
    }
  }
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &n) != 1) {
    return std::unexpected(IoError(ErrorKind::Other, "cannot compute a digest"));
  }
  digest.resize(n);
  return digest;
}

IoResult<std::shared_ptr<const Acceptor>> acceptor(const morv_ir::TlsConfig& config) {
  return acceptor_with_resumption(
      config, Resumption{config.session_tickets, config.session_cache_capacity});
}

IoResult<std::shared_ptr<const Acceptor>> acceptor_with_resumption(const morv_ir::TlsConfig& config,
                                                                   Resumption resumption) {
  install_default_provider();
  ERR_clear_error();

  auto suites = configured_suites(config.ciphers ? &*config.ciphers : nullptr);
  if (!suites) return std::unexpected(std::move(suites.error()));

  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(refused("cannot make a TLS configuration"));
  // The state belongs to the SSL_CTX from here on, so that every connection
  // made from it can reach it for as long as the connection lives.
  auto* state = new State();
  SSL_CTX_set_ex_data(ctx.get(), state_index(), state);
  state->suites = *suites;

  const int min_version =
      config.min_version == morv_ir::TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), suite_list(*suites, true).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), suite_list(*suites, false).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), std::string(kGroups).c_str()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(), std::string(kSignatureSchemes).c_str()) != 1 ||
      SSL_CTX_set1_client_sigalgs_list(ctx.get(), std::string(kSignatureSchemes).c_str()) != 1) {
    return std::unexpected(refused("protocol versions and cipher suites refused"));
  }

  auto default_key = certified_key(config.certificates);
  if (!default_key) return std::unexpected(std::move(default_key.error()));
  state->resolver.default_key = std::move(*default_key);
  for (const morv_ir::SniCert& entry : config.sni) {
    auto key = certified_key(entry.certificates);
    if (!key) return std::unexpected(std::move(key.error()));
    for (const morv_ir::ServerName& name : entry.names) {
      if (const auto* exact = name.get_if<morv_ir::ServerName::Exact>()) {
        state->resolver.exact.emplace_back(morv_ir::to_lower(exact->name), *key);
      } else if (const auto* wild = name.get_if<morv_ir::ServerName::SuffixWildcard>()) {
        state->resolver.suffix.emplace_back(morv_ir::to_lower(wild->suffix), *key);
      }
    }
  }
  SSL_CTX_set_cert_cb(ctx.get(), choose_certificate, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), accept_server_name);

  if (config.require_client_cert) {
    if (!config.client_ca) {
      return std::unexpected(
          IoError(ErrorKind::InvalidInput, "ssl_verify_client on requires ssl_client_certificate"));
    }
    auto certs = load_certs(*config.client_ca);
    if (!certs) return std::unexpected(std::move(certs.error()));
    auto trust = ClientTrust::from_der(*config.client_ca, *certs);
    if (!trust) return std::unexpected(std::move(trust.error()));
    state->hints = trust->subjects();
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const std::string& der : state->hints) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()))) {
        sk_X509_NAME_push(names, name);
      }
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    state->trust = std::move(*trust);
    state->refuse_in_handshake = config.client_cert_in_handshake && !config.client_cert_optional;
    // Ask for a certificate and, unless the handshake decides, never insist on
    // one nor fail the handshake over it: the verdict is read per connection
    // afterwards.
    const int insist = state->refuse_in_handshake ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | insist, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_client_chain, nullptr);
  }

  std::uint64_t options = SSL_OP_NO_RENEGOTIATION;
  if (config.prefer_server_ciphers) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;

  state->alpn = alpn_protocols(config.alpn);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

  if (resumption.tickets) {
    auto ticketer = ticketer_for(config.session_timeout_secs);
    if (!ticketer) return std::unexpected(std::move(ticketer.error()));
    state->ticketer = std::move(*ticketer);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), ticket_key);
  } else {
    options |= SSL_OP_NO_TICKET;
  }
  SSL_CTX_set_options(ctx.get(), options);

  // The library reads a cache size of 0 as "unbounded"; here 0 means no store.
  const std::uint32_t capacity = resumption.cache_capacity.value_or(0);
  if (capacity > 0) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx.get(), static_cast<long>(capacity));
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Without tickets and without a store, TLS 1.3 tickets could never be
    // redeemed: send none.
    if (!resumption.tickets) SSL_CTX_set_num_tickets(ctx.get(), 0);
  }
  SSL_CTX_set_timeout(ctx.get(),
                      static_cast<long>(std::max<std::uint32_t>(config.session_timeout_secs, 1)));
  // Sessions of one acceptor are never offered to another.
  unsigned char sid_ctx[SSL_MAX_SID_CTX_LENGTH];
  if (RAND_bytes(sid_ctx, sizeof sid_ctx) != 1 ||
      SSL_CTX_set_session_id_context(ctx.get(), sid_ctx, sizeof sid_ctx) != 1) {
    return std::unexpected(IoError(ErrorKind::Other, library_error("random source failed")));
  }

  auto context = std::make_unique<boost::asio::ssl::context>(ctx.release());
  return std::make_shared<const Acceptor>(std::move(context), state);
}

Negotiated negotiated(const SSL* ssl) {
  Negotiated out;
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (data != nullptr) out.alpn.assign(reinterpret_cast<const char*>(data), len);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    out.server_name = name;
  }
  out.resumed = SSL_session_reused(ssl) == 1;
  return out;
}

void set_server_name_gate(SSL* ssl, const ServerNameGate& gate) {
  SSL_set_ex_data(ssl, gate_index(), const_cast<ServerNameGate*>(&gate));
}

std::optional<std::string_view> client_refusal(const SSL* ssl) {
  if (SSL_get0_peer_certificate(ssl) == nullptr) return kNoClientCertificate;
  SSL_SESSION* session = SSL_get_session(ssl);
  void* data = nullptr;
  std::size_t len = 0;
  if (session != nullptr && SSL_SESSION_get0_ticket_appdata(session, &data, &len) == 1 &&
      len == 1 && *static_cast<const unsigned char*>(data) == kVerified) {
    return std::nullopt;
  }
  return kBadClientCertificate;
}

}  // namespace morv_proxy::tls
