#pragma once
// What every TLS configuration of the data plane offers and accepts: the cipher
// suites with the six TLS 1.2 names that `ssl_ciphers` may use, the key-exchange
// groups, the signature schemes, and the signature algorithms allowed in
// certificate chains.
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morv_core/error.hpp"

// STACK_OF(X509), declared by <openssl/x509.h>.
struct stack_st_X509;

namespace morv_proxy::tls {

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

// IANA code points.
enum class CipherSuite : std::uint16_t {
  Tls13Aes128GcmSha256 = 0x1301,
  Tls13Aes256GcmSha384 = 0x1302,
  Tls13Chacha20Poly1305Sha256 = 0x1303,
  EcdheEcdsaAes128GcmSha256 = 0xc02b,
  EcdheEcdsaAes256GcmSha384 = 0xc02c,
  EcdheRsaAes128GcmSha256 = 0xc02f,
  EcdheRsaAes256GcmSha384 = 0xc030,
  EcdheRsaChacha20Poly1305Sha256 = 0xcca8,
  EcdheEcdsaChacha20Poly1305Sha256 = 0xcca9,
};

// The TLS library's name of the suite ("TLS_AES_256_GCM_SHA384",
// "ECDHE-RSA-AES128-GCM-SHA256").
std::string_view suite_name(CipherSuite suite) noexcept;
bool is_tls13(CipherSuite suite) noexcept;

// The three TLS 1.3 suites, in preference order.
inline constexpr std::array<CipherSuite, 3> kTls13Suites = {
    CipherSuite::Tls13Aes256GcmSha384,
    CipherSuite::Tls13Aes128GcmSha256,
    CipherSuite::Tls13Chacha20Poly1305Sha256,
};

// The default list, in preference order.
inline constexpr std::array<CipherSuite, 9> kDefaultSuites = {
    CipherSuite::Tls13Aes256GcmSha384,           CipherSuite::Tls13Aes128GcmSha256,
    CipherSuite::Tls13Chacha20Poly1305Sha256,    CipherSuite::EcdheEcdsaAes256GcmSha384,
    CipherSuite::EcdheEcdsaAes128GcmSha256,      CipherSuite::EcdheEcdsaChacha20Poly1305Sha256,
    CipherSuite::EcdheRsaAes256GcmSha384,        CipherSuite::EcdheRsaAes128GcmSha256,
    CipherSuite::EcdheRsaChacha20Poly1305Sha256,
};

// Key-exchange groups in preference order, as the TLS library names them.
inline constexpr std::string_view kGroups = "X25519:P-256:P-384";

// Handshake signature schemes in preference order.
inline constexpr std::string_view kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The TLS 1.2 suites that an `ssl_ciphers` text names: pieces between ":" (empty
// ones dropped, nothing trimmed), each one of the six ECDHE names exactly.
IoResult<std::vector<CipherSuite>> tls12_suites(std::string_view ciphers);

// The suite list of a configuration: the default list without `ciphers`, else
// the TLS 1.3 suites followed by tls12_suites(ciphers).
IoResult<std::vector<CipherSuite>> configured_suites(const std::string* ciphers);

// Joins the library names of the TLS 1.3 (or the TLS 1.2) suites of a list with ":".
std::string suite_list(const std::vector<CipherSuite>& suites, bool tls13);

// Whether every signature in a verified chain (leaf first, trust anchor last)
// uses an allowed algorithm: ECDSA P-256/P-384 with SHA-256/SHA-384, Ed25519,
// RSA-PSS or PKCS#1 v1.5 with SHA-256/384/512 from an RSA key of 2048 to 8192
// bits. Returns X509_V_OK or the verification error that describes the refusal.
int check_chain_algorithms(STACK_OF(X509) * chain);

// The text of the TLS library's first queued error (the queue is emptied), or
// `fallback` when none is queued.
std::string library_error(std::string_view fallback);

}  // namespace morv_proxy::tls
