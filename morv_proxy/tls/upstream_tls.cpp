/*
 * Builds a client TLS configuration once per set of settings and judges server certificates with a
 * chain check of its own in place of the library's. upstream_connector fills a Verifier and hands
 * it to the SSL_CTX; prepare hangs a PeerCheck with the expected name on each SSL. During the
 * handshake verify_chain reads both through their ex_data slots and writes a refusal into the
 * PeerCheck, where handshake_error later finds it. So prepare must run before the handshake, and
 * handshake_error while the SSL still exists.
 */
#include "morv_proxy/tls/upstream_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"
#include "morv_proxy/tls/certs.hpp"
#include "morv_proxy/tls/ossl.hpp"
#include "morv_proxy/tls/policy.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_proxy::tls {

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

// The verifier of one connector; owned by its SSL_CTX.
struct Connector::Verifier {
  // With verification off anchors stays null, which X509_STORE_free accepts. Early returns in
  // upstream_connector rely on this destructor to free a half-filled store.
  ~Verifier() { X509_STORE_free(anchors); }

  // When false, verify_chain accepts before it looks at any other field or at the connection's
  // PeerCheck.
  bool verify = false;
  // Every certificate of the trusted CA file as an anchor of its own.
  X509_STORE* anchors = nullptr;
  // The same certificates as DER, for a self-signed server certificate listed there.
  std::vector<std::string> pinned;
  // The most intermediate certificates accepted from the server.
  std::uint32_t depth = 0;
  // The subject alternative names that stand for the connection's name when any is set.
  std::vector<std::string> dns_names;
  // Compared byte for byte with the certificate's URI names. One match here or in dns_names is
  // enough; both lists needn't match.
  std::vector<std::string> uris;
};

namespace {

// What one connection checks, and why its certificate was refused; owned by its SSL.
struct PeerCheck {
  // The host or address as given to prepare, kept as a std::string because the library calls need
  // a terminated string that outlives the caller's view.
  std::string name;
  bool ip = false;
  // Empty until verify_chain refuses; handshake_error takes an empty value to mean the handshake
  // failed for another reason.
  std::optional<CertError> refused;
  // Shown to the user only when refused is Other; the remaining classes have fixed texts.
  std::string detail;
};

// Run by the library when the SSL_CTX is freed. The pointer is null for contexts that never got a
// verifier, and deleting null does nothing. An SSL holds a reference to its SSL_CTX, so the
// verifier outlives any connection still using it.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Connector::Verifier*>(ptr);
}
void free_check(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PeerCheck*>(ptr);
}

// The slot is registered once per process on first use; the function-local static makes that first
// call thread-safe. Setting and reading must go through this same function to reach the same slot.
int verifier_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}
int check_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_check);
  return index;
}

IoError library_refusal(std::string_view fallback) {
  return IoError(ErrorKind::InvalidInput, library_error(fallback));
}

// Given a null output pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. A
// failed encoding gives an empty string, which matches no pinned certificate since those all
// parsed.
std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::string der;
  if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string_view class_text(CertError e) {
  switch (e) {
    case CertError::Expired:
      return "certificate expired";
    case CertError::NotValidForName:
      return "certificate not valid for name";
    case CertError::NotValidYet:
      return "certificate not valid yet";
    case CertError::UnknownIssuer:
      return "unknown issuer";
    case CertError::Other:
      break;
  }
  return "other certificate error";
}

// The verdict is stored for handshake_error, while the code set on the context is what the library
// uses to pick its alert. Returns 0, so callers can return the result straight from the verify
// callback.
int refuse(X509_STORE_CTX* ctx, PeerCheck& check, CertError e, int code, std::string detail = {}) {
  check.refused = e;
  check.detail = std::move(detail);
  X509_STORE_CTX_set_error(ctx, code);
  return 0;
}

// Derives the class from the code. An expired certificate needs no detail, but a code mapped to
// Other, such as a revoked certificate, keeps the library's description so the message stays
// specific.
int refuse_code(X509_STORE_CTX* ctx, PeerCheck& check, int code) {
  const CertError e = map_verify_error(code);
  return refuse(ctx, check, e, code,
                e == CertError::Other ? X509_verify_cert_error_string(code) : std::string());
}

// Only subject alternative names count: the common name is never a fallback.
constexpr unsigned kHostFlags =
    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// Exact comparison, with no case folding or normalisation of the URI. The explicit length keeps an
// embedded zero byte part of the value, so such a name can't match a shorter one. A certificate
// without the extension gives null, which skips the loop and is fine to free.
bool has_uri(X509* leaf, std::string_view uri) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && !found && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_URI) continue;
    const ASN1_IA5STRING* text = gn->d.uniformResourceIdentifier;
    found = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<std::size_t>(ASN1_STRING_length(text))) == uri;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The library calls return 1 for a match and 0 or a negative number for a mismatch or an error, so
// comparing with 1 turns errors into refusals.
bool names_match(X509* leaf, const PeerCheck& check, const Connector::Verifier& verifier) {
  if (!verifier.dns_names.empty() || !verifier.uris.empty()) {
    // Listed names replace the connection's name: it is only sent, so that the server picks
    // its certificate, and any one listed name the certificate carries is enough.
    return std::ranges::any_of(verifier.dns_names,
                               [leaf](const std::string& n) {
                                 return X509_check_host(leaf, n.data(), n.size(), kHostFlags,
                                                        nullptr) == 1;
                               }) ||
           std::ranges::any_of(verifier.uris,
                               [leaf](const std::string& u) { return has_uri(leaf, u); });
  }
  if (check.ip) return X509_check_ip_asc(leaf, check.name.c_str(), 0) == 1;
  return X509_check_host(leaf, check.name.data(), check.name.size(), kHostFlags, nullptr) == 1;
}

// Replaces the library's chain verification for upstream connections.
int verify_chain(X509_STORE_CTX* ctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* verifier = static_cast<const Connector::Verifier*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifier_index()));
  // Accepting here skips chain, date and name checks alike.
  if (verifier == nullptr || !verifier->verify) return 1;
  auto* check = static_cast<PeerCheck*>(SSL_get_ex_data(ssl, check_index()));
  // No PeerCheck means prepare was not run on this SSL. There is no name to check and nowhere to
  // record a verdict, so the handshake fails with a bare code.
  if (check == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) return refuse_code(ctx, *check, X509_V_ERR_UNSPECIFIED);
  // A separate list without the leaf, so that depth counts only the extra certificates the server
  // sent.
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (cert == leaf) continue;
      // The new stack holds its own reference, as the original list still owns the certificate.
      X509_up_ref(cert);
      sk_X509_push(intermediates.get(), cert);
    }
  }
  // Counts what was sent, not what the path uses: with depth 1, a leaf plus two more certificates
  // is refused even if one is superfluous. A null stack counts as -1, which the cast turns into a
  // huge number, so it is refused too.
  if (static_cast<std::uint64_t>(sk_X509_num(intermediates.get())) > verifier->depth) {
    return refuse(ctx, *check, CertError::UnknownIssuer, X509_V_ERR_CERT_CHAIN_TOO_LONG);
  }

  // Dates are checked by hand because this branch never runs the library's path validation; trust
  // rests on the bytes equalling a listed certificate.
  if ((X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) {
    // A CA certificate serves only as its own pinned certificate, within its dates.
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
      return refuse_code(ctx, *check, X509_V_ERR_CERT_NOT_YET_VALID);
    }
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
      return refuse_code(ctx, *check, X509_V_ERR_CERT_HAS_EXPIRED);
    }
    const std::string der = der_of(leaf);
    // The pinned list is filled only from a trusted CA file, so with the system store every CA
    // certificate used as a leaf ends here.
    if (std::ranges::find(verifier->pinned, der) == verifier->pinned.end()) {
      return refuse(ctx, *check, CertError::Other, X509_V_ERR_INVALID_CA, "CaUsedAsEndEntity");
    }
  } else {
    // A second context is needed so that the path is built against the verifier's anchors rather
    // than the SSL_CTX's own store.
    ossl::StoreCtxPtr path(X509_STORE_CTX_new());
    if (!path ||
        X509_STORE_CTX_init(path.get(), verifier->anchors, leaf, intermediates.get()) != 1) {
      return refuse_code(ctx, *check, X509_V_ERR_OUT_OF_MEM);
    }
    X509_STORE_CTX_set_purpose(path.get(), X509_PURPOSE_SSL_SERVER);
    // Caps the path independently of verify_depth: with verify_depth 10, seven intermediates pass
    // the count above but a path needing all seven still fails.
    X509_VERIFY_PARAM_set_depth(X509_STORE_CTX_get0_param(path.get()), 6);
    if (X509_verify_cert(path.get()) != 1) {
      int code = X509_STORE_CTX_get_error(path.get());
      // A failure must not carry the success code, or the outer context would report a refused
      // chain as valid.
      if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
      // Errors left in the thread's queue could be misread by later SSL calls, which consult it to
      // classify their results.
      ERR_clear_error();
      return refuse_code(ctx, *check, code);
    }
    if (const int code = check_chain_algorithms(X509_STORE_CTX_get0_chain(path.get()));
        code != X509_V_OK) {
      return refuse_code(ctx, *check, code);
    }
  }

  // Names come last, so an expired certificate for the wrong host is reported as expired.
  if (!names_match(leaf, *check, *verifier)) {
    return refuse(ctx, *check, CertError::NotValidForName,
                  check->ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// The file's first certificate is the leaf and the rest its chain. The leaf has to be set first,
// since chain certificates attach to the context's current certificate; the key follows so it can
// be compared with that leaf.
IoResult<void> set_client_cert(SSL_CTX* ctx, const morv_ir::CertPair& pair) {
  auto certs = load_certs(pair.cert_path);
  if (!certs) return std::unexpected(std::move(certs.error()));
  auto key = load_key(pair.key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  ERR_clear_error();
  ossl::X509Ptr leaf = ossl::parse_der(certs->front());
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return std::unexpected(library_refusal("client certificate refused"));
  }
  for (std::size_t i = 1; i < certs->size(); ++i) {
    ossl::X509Ptr cert = ossl::parse_der((*certs)[i]);
    if (!cert || SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return std::unexpected(library_refusal("client certificate chain refused"));
    }
  }
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy and not the buffer's
  // own.
  const auto* p = reinterpret_cast<const unsigned char*>(key->der.data());
  ossl::PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size())));
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(library_refusal("client key refused"));
  }
  return {};
}

}  // namespace

// Codes not listed become Other, which makes refuse_code attach the library's text. An overlong
// chain counts as an unknown issuer, the same class verify_chain gives for too many intermediates.
CertError map_verify_error(int x509_error) noexcept {
  switch (x509_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertError::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertError::NotValidYet;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertError::NotValidForName;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return CertError::UnknownIssuer;
    default:
      return CertError::Other;
  }
}

bool is_dns_name(std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  bool all_numeric = true;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
      all_numeric = true;
    } else {
      if (!morv_ir::is_ascii_alnum(c) && c != '-' && c != '_') return false;
      if (c == '-' && label == 0) return false;
      if (!(c >= '0' && c <= '9')) all_numeric = false;
      if (++label > 63) return false;
    }
    prev = c;
  }
  // A last label of digits alone would read as an address.
  return label > 0 && prev != '-' && !all_numeric;
}

Connector::Connector(std::unique_ptr<boost::asio::ssl::context> context, bool server_name)
    : context_(std::move(context)), server_name_(server_name) {}

// Defined here because the header only forward-declares the asio context, and unique_ptr needs the
// complete type to delete it.
Connector::~Connector() = default;

// Call once per SSL, before its handshake: storing a second check would replace the first without
// freeing it. The connector itself is not changed, so connections can share it.
IoResult<void> Connector::prepare(SSL* ssl, std::string_view name) const {
  auto check = std::make_unique<PeerCheck>();
  check->ip = morv_ir::IpAddr::parse(name).has_value();
  if (!check->ip && !is_dns_name(name)) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "invalid dns name"));
  }
  check->name = std::string(name);
  // Addresses never go into the server name extension.
  if (server_name_ && !check->ip && SSL_set_tlsext_host_name(ssl, check->name.c_str()) != 1) {
    return std::unexpected(library_refusal("server name refused"));
  }
  if (SSL_set_ex_data(ssl, check_index(), check.get()) != 1) {
    return std::unexpected(library_refusal("out of memory"));
  }
  // Ownership passes to the SSL only once the slot is set; before that, the unique_ptr frees the
  // check on every failing return.
  check.release();
  return {};
}

// A recorded refusal replaces the library's generic failure, for example with "invalid peer
// certificate: certificate expired". Without one, the passed error is returned unchanged.
IoError Connector::handshake_error(SSL* ssl, const IoError& library) {
  const auto* check = static_cast<const PeerCheck*>(SSL_get_ex_data(ssl, check_index()));
  if (check == nullptr || !check->refused) return library;
  std::string text = "invalid peer certificate: ";
  text += *check->refused == CertError::Other ? std::string_view(check->detail)
                                              : class_text(*check->refused);
  return IoError(ErrorKind::InvalidData, std::move(text));
}

IoResult<std::shared_ptr<const Connector>> upstream_connector(
    const morv_ir::UpstreamTls& settings) {
  install_default_provider();
  // Stale errors from earlier work on this thread could otherwise show up in the refusal texts
  // below.
  ERR_clear_error();

  auto verifier = std::make_unique<Connector::Verifier>();
  verifier->verify = settings.verify;
  verifier->depth = settings.verify_depth;
  verifier->dns_names = settings.verify_dns_names;
  verifier->uris = settings.verify_uris;
  // The system store wins when both are configured: trusted_ca is then not read. With verification
  // off neither is loaded.
  if (settings.verify && settings.system_ca) {
    verifier->anchors = X509_STORE_new();
    if (verifier->anchors == nullptr || X509_STORE_set_default_paths(verifier->anchors) != 1) {
      return std::unexpected(library_refusal("system trust store unavailable"));
    }
  } else if (settings.verify) {
    if (!settings.trusted_ca) {
      return std::unexpected(IoError(ErrorKind::InvalidInput,
                                     "proxy_ssl_verify on requires proxy_ssl_trusted_certificate"));
    }
    const std::string& path = *settings.trusted_ca;
    auto certs = load_certs(path);
    if (!certs) return std::unexpected(std::move(certs.error()));
    verifier->anchors = X509_STORE_new();
    if (verifier->anchors == nullptr) return std::unexpected(library_refusal("out of memory"));
    // A path may end at any certificate of the file, intermediates included.
    X509_STORE_set_flags(verifier->anchors, X509_V_FLAG_PARTIAL_CHAIN);
    for (const std::string& der : *certs) {
      ossl::X509Ptr cert = ossl::parse_der(der);
      if (!cert || X509_STORE_add_cert(verifier->anchors, cert.get()) != 1) {
        return std::unexpected(
            IoError(ErrorKind::InvalidData, path + ": " + library_error("invalid trust anchor")));
      }
      // Kept beside the store because verify_chain's CA branch compares raw bytes instead of
      // building a path.
      verifier->pinned.push_back(der);
    }
  }
  // A half-configured pair is refused before any of its files is opened; having no pair at all is
  // fine.
  if (settings.client_cert &&
      (settings.client_cert->cert_path.empty() || settings.client_cert->key_path.empty())) {
    return std::unexpected(
        IoError(ErrorKind::InvalidInput,
                "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set"));
  }

  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  const std::vector<CipherSuite> suites(kDefaultSuites.begin(), kDefaultSuites.end());
  // Any setting other than Tls13 gives a floor of TLS 1.2; the ceiling is TLS 1.3 either way.
  const int min_version =
      settings.min_version == morv_ir::TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  // The library keeps TLS 1.3 suites apart from older ones, so the same suites are set twice, with
  // the flag choosing which list is produced.
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, suite_list(suites, true).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, suite_list(suites, false).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, std::string(kGroups).c_str()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, std::string(kSignatureSchemes).c_str()) != 1) {
    return std::unexpected(library_refusal("protocol versions and cipher suites refused"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

  if (settings.client_cert) {
    if (auto r = set_client_cert(ctx, *settings.client_cert); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // Every chain goes through verify_chain; with verification off it accepts any.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The callback's argument is null because verify_chain finds its state through the SSL. Peer
  // verification mode is what makes its 0 end the handshake: a client in the none mode would carry
  // on.
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, nullptr);
  if (SSL_CTX_set_ex_data(ctx, verifier_index(), verifier.get()) != 1) {
    return std::unexpected(library_refusal("out of memory"));
  }
  // The SSL_CTX now owns the verifier and frees it through free_verifier; keeping the unique_ptr
  // armed would free it twice.
  verifier.release();
  return std::make_shared<const Connector>(std::move(context), settings.server_name);
}

}  // namespace morv_proxy::tls
