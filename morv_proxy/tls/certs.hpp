#pragma once
// Certificates and keys from PEM files (read through privileged file access),
// the certified key a listener serves, and the trust anchors that client
// certificates are checked against.
#include <openssl/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv_ir/ir_base.hpp"
#include "morv_proxy/tls/policy.hpp"

namespace morv_proxy::tls {

// The DER contents of every CERTIFICATE block of the file, in file order.
// Errors: the privileged-file error, "{path}: {PEM error}", "{path}: no
// certificates found".
IoResult<std::vector<std::string>> load_certs(std::string_view path);

struct PrivateKeyDer {
  enum class Format { Pkcs1, Pkcs8, Sec1 };
  Format format = Format::Pkcs8;
  std::string der;
};

// The same from a text already read; `path` only names it in errors.
IoResult<std::vector<std::string>> certs_from_pem(std::string_view path, const std::string& text);

// The first RSA (PKCS#1), PKCS#8 or EC (SEC1) private key block of the file.
// Errors: the privileged-file error, "{path}: {PEM error}", "{path}: no private
// key found".
IoResult<PrivateKeyDer> load_key(std::string_view path);
// The same from a text already read; `path` only names it in errors.
IoResult<PrivateKeyDer> key_from_pem(std::string_view path, const std::string& text);

// A certificate chain (end-entity first, as the file has it) with the signing
// key made from the private key. Immutable and shared.
class CertifiedKey {
 public:
  CertifiedKey(X509* leaf, STACK_OF(X509) * intermediates, EVP_PKEY* key) noexcept;
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  X509* leaf() const noexcept { return leaf_; }
  STACK_OF(X509) * intermediates() const noexcept { return intermediates_; }
  EVP_PKEY* key() const noexcept { return key_; }

 private:
  X509* leaf_;
  STACK_OF(X509) * intermediates_;
  EVP_PKEY* key_;
};

// The certified key of the first pair (further pairs are ignored); "no
// certificate configured" for an empty list. The key must be RSA (2048 to 8192
// bits), ECDSA P-256 or P-384, or Ed25519; it is not checked against the
// certificate here (a mismatch fails the handshakes that use it).
IoResult<std::shared_ptr<const CertifiedKey>> certified_key(
    const std::vector<morv_ir::CertPair>& pairs);
// The same checks on material not yet written to its files (the paths name it in errors), so
// that whoever writes the files can tell beforehand whether a listener will load them.
IoResult<std::shared_ptr<const CertifiedKey>> certified_key_from_pem(std::string_view cert_path,
                                                                     const std::string& cert_pem,
                                                                     std::string_view key_path,
                                                                     const std::string& key_pem);
// From the chain (DER, end-entity first) and the key already read.
IoResult<std::shared_ptr<const CertifiedKey>> certified_key_from(
    std::string_view cert_path, const std::vector<std::string>& certs,
    const PrivateKeyDer& key_der);

// Trust anchors for client certificates: every certificate of the `client_ca`
// file, each trusted as it stands (also one that is not self-signed).
class ClientTrust {
 public:
  static IoResult<ClientTrust> load(std::string_view path);
  // From certificates already read (DER, file order); errors name `path`.
  static IoResult<ClientTrust> from_der(std::string_view path,
                                        const std::vector<std::string>& certs);

  // Whether a path leads from the chain's first certificate, through the others,
  // to an anchor, now, for client authentication (an extended key usage, when
  // present, must allow it), with allowed signature algorithms and at most six
  // intermediates. False for an empty chain or one that does not parse.
  bool verify(std::span<const std::string> der_chain) const;
  // The same on parsed certificates; returns X509_V_OK or the reason of the refusal.
  int check(X509* leaf, STACK_OF(X509) * intermediates) const;

  // The subjects of the anchors in file order (DER of each name).
  const std::vector<std::string>& subjects() const noexcept;

 private:
  struct Anchors;
  explicit ClientTrust(std::shared_ptr<const Anchors> anchors) : anchors_(std::move(anchors)) {}
  std::shared_ptr<const Anchors> anchors_;
};

}  // namespace morv_proxy::tls
