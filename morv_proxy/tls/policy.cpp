/*
 * Turns an `ssl_ciphers` text into suite values, turns suite lists back into the colon-joined
 * names the TLS library reads, and judges the signature algorithms of certificate chains. A
 * configuration's list mixes TLS 1.3 and TLS 1.2 suites, and suite_list later splits it by version
 * because the library takes the two through separate calls. The chain check hands each certificate
 * to check_signature together with the key of the one above it. No state is kept here, but failure
 * paths empty the calling thread's library error queue.
 */
#include "morv_proxy/tls/policy.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "morv_ir/text.hpp"

namespace morv_proxy::tls {
namespace {

struct Named {
  std::string_view name;
  CipherSuite suite;
};

// The names `ssl_ciphers` accepts, compared exactly.
constexpr Named kTls12Names[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", CipherSuite::EcdheEcdsaAes128GcmSha256},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", CipherSuite::EcdheEcdsaAes256GcmSha384},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", CipherSuite::EcdheEcdsaChacha20Poly1305Sha256},
    {"ECDHE-RSA-AES128-GCM-SHA256", CipherSuite::EcdheRsaAes128GcmSha256},
    {"ECDHE-RSA-AES256-GCM-SHA384", CipherSuite::EcdheRsaAes256GcmSha384},
    {"ECDHE-RSA-CHACHA20-POLY1305", CipherSuite::EcdheRsaChacha20Poly1305Sha256},
};

// Serves the RSA cases only; the ECDSA case has its own, narrower list without SHA-512.
bool allowed_digest(int md) noexcept {
  return md == NID_sha256 || md == NID_sha384 || md == NID_sha512;
}

// Whether `cert`'s signature, made with `issuer_key`, uses an allowed algorithm.
int check_signature(X509* cert, EVP_PKEY* issuer_key) {
  int md = NID_undef, pk = NID_undef;
  if (X509_get_signature_info(cert, &md, &pk, nullptr, nullptr) != 1) {
    // Dropped so that a later library_error does not report this failure as its own.
    ERR_clear_error();
    return X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
  }
  switch (pk) {
    case NID_X9_62_id_ecPublicKey: {
      char group[32] = {};
      std::size_t len = 0;
      // The certificate's signature algorithm names a digest but no curve, so the curve has to
      // come from the issuer's key.
      if (EVP_PKEY_get_group_name(issuer_key, group, sizeof group, &len) != 1) {
        ERR_clear_error();
        return X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
      }
      const std::string_view g(group, len);
      // The library may report a curve under either of two names. Curve and digest need not match
      // in strength: P-256 with SHA-384 passes.
      const bool curve = g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384";
      return curve && (md == NID_sha256 || md == NID_sha384)
                 ? X509_V_OK
                 : X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
    }
    // Ed25519 fixes its own hash, so `md` is not looked at.
    case NID_ED25519:
      return X509_V_OK;
    case NID_rsaEncryption:
    case NID_rsassaPss: {
      if (!allowed_digest(md)) return X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
      const int bits = EVP_PKEY_get_bits(issuer_key);
      // 2048 and 8192 bits both pass; 1024 gets the key-size error, 16384 the algorithm error.
      if (bits < 2048) return X509_V_ERR_CA_KEY_TOO_SMALL;
      return bits <= 8192 ? X509_V_OK : X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
    }
    default:
      return X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
  }
}

}  // namespace

std::string_view suite_name(CipherSuite suite) noexcept {
  switch (suite) {
    case CipherSuite::Tls13Aes128GcmSha256:
      return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Tls13Aes256GcmSha384:
      return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::Tls13Chacha20Poly1305Sha256:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case CipherSuite::EcdheEcdsaAes128GcmSha256:
      return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case CipherSuite::EcdheEcdsaAes256GcmSha384:
      return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case CipherSuite::EcdheRsaAes128GcmSha256:
      return "ECDHE-RSA-AES128-GCM-SHA256";
    case CipherSuite::EcdheRsaAes256GcmSha384:
      return "ECDHE-RSA-AES256-GCM-SHA384";
    case CipherSuite::EcdheRsaChacha20Poly1305Sha256:
      return "ECDHE-RSA-CHACHA20-POLY1305";
    case CipherSuite::EcdheEcdsaChacha20Poly1305Sha256:
      return "ECDHE-ECDSA-CHACHA20-POLY1305";
  }
  // Reached only by a value outside the enum; without a default case the compiler can warn about a
  // missing enumerator.
  return "";
}

bool is_tls13(CipherSuite suite) noexcept {
  // TLS 1.3 suites share the high byte 0x13: 0x1302 gives 0x1300, while 0xc02f gives 0xc000.
  return (static_cast<std::uint16_t>(suite) & 0xff00) == 0x1300;
}

IoResult<std::vector<CipherSuite>> tls12_suites(std::string_view ciphers) {
  std::vector<CipherSuite> out;
  while (true) {
    const std::size_t colon = ciphers.find(':');
    const std::string_view piece = ciphers.substr(0, colon);
    if (!piece.empty()) {
      const Named* found = nullptr;
      for (const Named& n : kTls12Names) {
        if (n.name == piece) found = &n;
      }
      // One unknown name refuses the whole text, even after good ones.
      if (found == nullptr) {
        return std::unexpected(
            IoError(ErrorKind::InvalidInput,
                    "ssl_ciphers: cannot map " + morv_ir::quoted(piece) + " to a cipher suite"));
      }
      // Order and duplicates are kept as written.
      out.push_back(found->suite);
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the last piece would be
    // read forever.
    if (colon == std::string_view::npos) break;
    ciphers.remove_prefix(colon + 1);
  }
  if (out.empty()) {
    return std::unexpected(
        IoError(ErrorKind::InvalidInput, "ssl_ciphers: names no usable cipher suite"));
  }
  return out;
}

// Null and empty differ: null selects the default list, while an empty string is an error from
// tls12_suites.
IoResult<std::vector<CipherSuite>> configured_suites(const std::string* ciphers) {
  if (ciphers == nullptr)
    return std::vector<CipherSuite>(kDefaultSuites.begin(), kDefaultSuites.end());
  auto tls12 = tls12_suites(*ciphers);
  if (!tls12) return std::unexpected(std::move(tls12.error()));
  std::vector<CipherSuite> out(kTls13Suites.begin(), kTls13Suites.end());
  out.insert(out.end(), tls12->begin(), tls12->end());
  return out;
}

std::string suite_list(const std::vector<CipherSuite>& suites, bool tls13) {
  std::string out;
  for (const CipherSuite s : suites) {
    // Skips the other version's suites but keeps the order; the result is empty when none match.
    if (is_tls13(s) != tls13) continue;
    if (!out.empty()) out += ':';
    out += suite_name(s);
  }
  return out;
}

// With three certificates, the leaf is checked against the intermediate's key and the intermediate
// against the anchor's. The walk stops at the first refusal.
int check_chain_algorithms(STACK_OF(X509) * chain) {
  const int n = sk_X509_num(chain);
  // The anchor's own signature is not checked: it is trusted as it stands.
  for (int i = 0; i + 1 < n; ++i) {
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* issuer_key = X509_get0_pubkey(sk_X509_value(chain, i + 1));
    if (issuer_key == nullptr) return X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY;
    const int err = check_signature(sk_X509_value(chain, i), issuer_key);
    if (err != X509_V_OK) return err;
  }
  return X509_V_OK;
}

std::string library_error(std::string_view fallback) {
  // Takes the oldest entry, usually the root cause; the rest are cleared so that they cannot
  // surface in a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  // Some codes have no reason text; the library's generic form, cut to fit the buffer, stands in.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace morv_proxy::tls
