#include "morv_proxy/tls/certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <functional>

#include "morv_core/broker/privfile.hpp"
#include "morv_proxy/tls/ossl.hpp"

namespace morv_proxy::tls {
namespace {

// Walks the PEM blocks of `text` in order; `fn` gets each label and DER content.
// Returns the PEM parser's text on a syntax error.
std::expected<void, std::string> scan_pem(
    const std::string& text, const std::function<void(std::string_view, std::string)>& fn) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::unexpected(library_error("out of memory"));
  std::expected<void, std::string> result;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block: the end of the input
      } else {
        result = std::unexpected(library_error("malformed PEM"));
      }
      break;
    }
    fn(name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return result;
}

IoError pem_error(std::string_view path, const std::string& text) {
  return IoError(ErrorKind::InvalidData, std::string(path) + ": " + text);
}

EVP_PKEY* parse_key(const PrivateKeyDer& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  const auto len = static_cast<long>(key.der.size());
  switch (key.format) {
    case PrivateKeyDer::Format::Pkcs1:
      return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    case PrivateKeyDer::Format::Sec1:
      return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    case PrivateKeyDer::Format::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info == nullptr) return nullptr;
      EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      return pkey;
    }
  }
  return nullptr;
}

// The key types the signing side supports.
bool supported_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key);
      return bits >= 2048 && bits <= 8192;
    }
    case EVP_PKEY_EC: {
      char group[32] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
      const std::string_view g(group, len);
      return g == "prime256v1" || g == "secp384r1" || g == "P-256" || g == "P-384";
    }
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

}  // namespace

IoResult<std::vector<std::string>> load_certs(std::string_view path) {
  auto text = morv_core::broker::privfile::read(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return certs_from_pem(path, *text);
}

IoResult<std::vector<std::string>> certs_from_pem(std::string_view path, const std::string& text) {
  std::vector<std::string> certs;
  auto scanned = scan_pem(text, [&](std::string_view label, std::string der) {
    if (label == PEM_STRING_X509) certs.push_back(std::move(der));
  });
  if (!scanned) return std::unexpected(pem_error(path, scanned.error()));
  if (certs.empty()) return std::unexpected(pem_error(path, "no certificates found"));
  return certs;
}

IoResult<PrivateKeyDer> load_key(std::string_view path) {
  auto text = morv_core::broker::privfile::read(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return key_from_pem(path, *text);
}

IoResult<PrivateKeyDer> key_from_pem(std::string_view path, const std::string& text) {
  std::optional<PrivateKeyDer> key;
  auto scanned = scan_pem(text, [&](std::string_view label, std::string der) {
    if (key) return;
    if (label == "RSA PRIVATE KEY") {
      key = PrivateKeyDer{PrivateKeyDer::Format::Pkcs1, std::move(der)};
    } else if (label == "PRIVATE KEY") {
      key = PrivateKeyDer{PrivateKeyDer::Format::Pkcs8, std::move(der)};
    } else if (label == "EC PRIVATE KEY") {
      key = PrivateKeyDer{PrivateKeyDer::Format::Sec1, std::move(der)};
    }
  });
  if (!scanned) return std::unexpected(pem_error(path, scanned.error()));
  if (!key) return std::unexpected(pem_error(path, "no private key found"));
  return std::move(*key);
}

CertifiedKey::CertifiedKey(X509* leaf, STACK_OF(X509) * intermediates, EVP_PKEY* key) noexcept
    : leaf_(leaf), intermediates_(intermediates), key_(key) {}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(intermediates_, X509_free);
  EVP_PKEY_free(key_);
}

IoResult<std::shared_ptr<const CertifiedKey>> certified_key(
    const std::vector<morv_ir::CertPair>& pairs) {
  if (pairs.empty()) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "no certificate configured"));
  }
  const morv_ir::CertPair& pair = pairs.front();
  auto certs = load_certs(pair.cert_path);
  if (!certs) return std::unexpected(std::move(certs.error()));
  auto key_der = load_key(pair.key_path);
  if (!key_der) return std::unexpected(std::move(key_der.error()));
  return certified_key_from(pair.cert_path, *certs, *key_der);
}

IoResult<std::shared_ptr<const CertifiedKey>> certified_key_from_pem(std::string_view cert_path,
                                                                     const std::string& cert_pem,
                                                                     std::string_view key_path,
                                                                     const std::string& key_pem) {
  auto certs = certs_from_pem(cert_path, cert_pem);
  if (!certs) return std::unexpected(std::move(certs.error()));
  auto key_der = key_from_pem(key_path, key_pem);
  if (!key_der) return std::unexpected(std::move(key_der.error()));
  return certified_key_from(cert_path, *certs, *key_der);
}

IoResult<std::shared_ptr<const CertifiedKey>> certified_key_from(
    std::string_view cert_path, const std::vector<std::string>& certs,
    const PrivateKeyDer& key_der) {
  ERR_clear_error();
  ossl::X509Ptr leaf = ossl::parse_der(certs.front());
  if (!leaf) {
    return std::unexpected(pem_error(cert_path, library_error("invalid certificate")));
  }
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < certs.size(); ++i) {
    ossl::X509Ptr cert = ossl::parse_der(certs[i]);
    if (!cert) {
      return std::unexpected(pem_error(cert_path, library_error("invalid certificate")));
    }
    sk_X509_push(intermediates.get(), cert.release());
  }
  ossl::PkeyPtr key(parse_key(key_der));
  if (!key) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, library_error("invalid private key")));
  }
  if (!supported_key(key.get())) {
    ERR_clear_error();
    return std::unexpected(IoError(ErrorKind::InvalidInput, "unsupported private key type"));
  }
  // A key of another pair would fail every handshake: the pair is refused as it loads, so that
  // the one serving stays.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(pem_error(cert_path, "private key does not match the certificate"));
  }
  return std::make_shared<const CertifiedKey>(leaf.release(), intermediates.release(),
                                              key.release());
}

struct ClientTrust::Anchors {
  X509_STORE* store = nullptr;
  std::vector<std::string> subjects;
  ~Anchors() { X509_STORE_free(store); }
};

IoResult<ClientTrust> ClientTrust::load(std::string_view path) {
  auto certs = load_certs(path);
  if (!certs) return std::unexpected(std::move(certs.error()));
  return from_der(path, *certs);
}

IoResult<ClientTrust> ClientTrust::from_der(std::string_view path,
                                            const std::vector<std::string>& certs) {
  auto anchors = std::make_shared<Anchors>();
  anchors->store = X509_STORE_new();
  if (anchors->store == nullptr) {
    return std::unexpected(pem_error(path, library_error("out of memory")));
  }
  // Every certificate of the file is an anchor in its own right, as trust
  // anchors are: a path may end at an intermediate.
  X509_STORE_set_flags(anchors->store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  for (const std::string& der : certs) {
    ossl::X509Ptr cert = ossl::parse_der(der);
    if (!cert) return std::unexpected(pem_error(path, library_error("invalid certificate")));
    if (X509_STORE_add_cert(anchors->store, cert.get()) != 1) {
      return std::unexpected(pem_error(path, library_error("invalid trust anchor")));
    }
    unsigned char* name = nullptr;
    const int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &name);
    if (len > 0) {
      anchors->subjects.emplace_back(reinterpret_cast<const char*>(name),
                                     static_cast<std::size_t>(len));
    }
    OPENSSL_free(name);
  }
  return ClientTrust(std::move(anchors));
}

int ClientTrust::check(X509* leaf, STACK_OF(X509) * intermediates) const {
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) return X509_V_ERR_OUT_OF_MEM;
  int err = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(ctx.get(), anchors_->store, leaf, intermediates) == 1) {
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    X509_VERIFY_PARAM_set_depth(X509_STORE_CTX_get0_param(ctx.get()), 6);
    if (X509_verify_cert(ctx.get()) == 1) {
      err = check_chain_algorithms(X509_STORE_CTX_get0_chain(ctx.get()));
    } else {
      err = X509_STORE_CTX_get_error(ctx.get());
      if (err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
    }
  }
  ERR_clear_error();
  return err;
}

bool ClientTrust::verify(std::span<const std::string> der_chain) const {
  if (der_chain.empty()) return false;
  ossl::X509Ptr leaf = ossl::parse_der(der_chain.front());
  if (!leaf) {
    ERR_clear_error();
    return false;
  }
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < der_chain.size(); ++i) {
    // An intermediate that does not parse cannot be on a path; the others may.
    if (X509* cert = ossl::parse_der(der_chain[i]).release())
      sk_X509_push(intermediates.get(), cert);
  }
  ERR_clear_error();
  return check(leaf.get(), intermediates.get()) == X509_V_OK;
}

const std::vector<std::string>& ClientTrust::subjects() const noexcept {
  return anchors_->subjects;
}

}  // namespace morv_proxy::tls
