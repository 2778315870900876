/*
 * Builds a small certificate authority with OpenSSL and writes what it makes as PEM files into one
 * temporary folder. The constructor makes a self-signed root and then an intermediate signed by
 * it. issue() makes a fresh key, reads the chosen issuer back from its stored PEM text and has
 * make_cert() sign the new certificate; server() and client() only fill in a LeafSpec for it. The
 * issuers do not change after construction, but a reused name replaces the earlier files.
 */
#include "testing/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace morv_testing::pki {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("pki: ") + what); }

// OpenSSL reports failure as 0 or, in some functions, a negative number. X509_sign returns the
// signature's length, so any positive number counts as success.
void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

KeyPtr new_key(KeyType type = KeyType::EcP256) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::EcP256:
      key = EVP_EC_gen("P-256");
      break;
    case KeyType::EcP384:
      key = EVP_EC_gen("P-384");
      break;
    case KeyType::EcP521:
      key = EVP_EC_gen("P-521");
      break;
    case KeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::Rsa1024:
      key = EVP_RSA_gen(1024);
      break;
    case KeyType::Rsa2048:
      key = EVP_RSA_gen(2048);
      break;
  }
  if (key == nullptr) fail("key generation");
  return KeyPtr(key);
}

// The memory still belongs to the BIO and has no terminating zero, so it is copied by length
// before the caller frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

// The BIO reads straight from `pem` without copying it, so the text must outlive the BIO. Just the
// first certificate in the text is read.
CertPtr parse_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("PEM_read_bio_X509");
  return cert;
}

KeyPtr parse_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("PEM_read_bio_PrivateKey");
  return key;
}

// Adds one extension from its text form, as in an openssl configuration file. The context lets
// values refer to the certificates: "hash" is worked out from the public key of `cert`,
// "keyid:always" from the identifier of `issuer`. X509_add_ext stores a copy, so `ext` is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1), "X509_add_ext");
  X509_EXTENSION_free(ext);
}

struct Params {
  std::string common_name;
  std::vector<std::string> dns = {};
  std::vector<std::string> ips = {};
  Usage usage = Usage::Any;
  bool ca = false;
  bool expired = false;
  std::string digest = "SHA256";
  std::vector<std::string> uris = {};
};

// Makes a certificate for `key`, signed by `issuer_key` as `issuer` (both null:
// self-signed).
CertPtr make_cert(const Params& p, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
  // Clearing the top bit (0xff becomes 0x7f) keeps the DER integer within 16 bytes, since a set
  // top bit would call for a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr ? 1 : 0, "serial");
  BN_free(bn);

  // Expired certificates were valid from 30 days ago until yesterday. The others start an hour
  // ago, so a slightly slow clock still accepts them, and last 30 days.
  const long day = 24L * 60 * 60;
  if (p.expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30 * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -day);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * day);
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("morv test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(p.common_name.c_str()), -1, -1,
                             0);
  // For a self-signed certificate the signer is the certificate itself, so its subject must be
  // complete before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key;
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer name");
  // The public key must be set before the extensions, because the subject key identifier is a hash
  // of it.
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

  if (p.ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The identifier can be found because this same function gave the issuer its subject key
  // identifier. A self-signed certificate has no other issuer to name.
  if (issuer != nullptr) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (p.usage) {
    case Usage::Server:
    case Usage::ClientWithoutClientAuth:
      add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      break;
    case Usage::Client:
      add_ext(cert.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
    case Usage::Any:
      break;
  }
  std::string san;
  for (const std::string& d : p.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : p.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (const std::string& u : p.uris) san += (san.empty() ? "URI:" : ",URI:") + u;
  if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);

  // The signer's key decides, not the certificate's own: Ed25519 hashes internally and needs a
  // null digest, while an Ed25519 leaf signed by the EC intermediate still uses p.digest.
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_get_base_id(signer_key) != EVP_PKEY_ED25519) {
    md = EVP_get_digestbyname(p.digest.c_str());
    if (md == nullptr) fail("unknown digest");
  }
  check(X509_sign(cert.get(), signer_key, md), "X509_sign");
  return cert;
}

// Replaces an existing file. Empty content passes the size check, as 0 bytes written equals 0
// wanted, which is how the empty .chain files come about.
void write_file(const std::filesystem::path& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("fopen");
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  std::fclose(f);
  if (!ok) fail("fwrite");
}

}  // namespace

Pki::Pki() {
  KeyPtr root_key = new_key();
  CertPtr root =
      make_cert({.common_name = "morv test root", .ca = true}, root_key.get(), nullptr, nullptr);
  root_.cert = dir_.path() / "root.crt";
  root_.key = dir_.path() / "root.key";
  root_.chain = dir_.path() / "root.chain";
  root_.leaf_pem = root_.cert_pem = cert_pem(root.get());
  root_.key_pem = key_pem(root_key.get());
  write_file(root_.cert, root_.cert_pem);
  write_file(root_.key, root_.key_pem);
  write_file(root_.chain, "");

  KeyPtr inter_key = new_key();
  CertPtr inter = make_cert({.common_name = "morv test intermediate", .ca = true}, inter_key.get(),
                            root.get(), root_key.get());
  intermediate_.cert = dir_.path() / "intermediate.crt";
  intermediate_.key = dir_.path() / "intermediate.key";
  intermediate_.chain = root_.cert;
  intermediate_.leaf_pem = intermediate_.cert_pem = cert_pem(inter.get());
  intermediate_.key_pem = key_pem(inter_key.get());
  write_file(intermediate_.cert, intermediate_.cert_pem);
  write_file(intermediate_.key, intermediate_.key_pem);
}

Material Pki::issue(std::string_view name, const LeafSpec& spec) const {
  KeyPtr key = new_key(spec.key);
  const Params params{.common_name = spec.common_name,
                      .dns = spec.dns,
                      .ips = spec.ips,
                      .usage = spec.usage,
                      .ca = spec.ca,
                      .expired = spec.expired,
                      .digest = spec.digest,
                      .uris = spec.uris};
  CertPtr cert;
  // Stays empty unless the intermediate signs: the root is not sent along, since a verifier must
  // already hold it.
  std::string chain;
  switch (spec.issuer) {
    case Issuer::Self:
      cert = make_cert(params, key.get(), nullptr, nullptr);
      break;
    case Issuer::Root: {
      CertPtr issuer = parse_cert(root_.cert_pem);
      KeyPtr issuer_key = parse_key(root_.key_pem);
      cert = make_cert(params, key.get(), issuer.get(), issuer_key.get());
      break;
    }
    case Issuer::Intermediate: {
      CertPtr issuer = parse_cert(intermediate_.cert_pem);
      KeyPtr issuer_key = parse_key(intermediate_.key_pem);
      cert = make_cert(params, key.get(), issuer.get(), issuer_key.get());
      chain = intermediate_.cert_pem;
      break;
    }
  }
  Material m;
  const std::string stem(name);
  m.cert = dir_.path() / (stem + ".crt");
  m.key = dir_.path() / (stem + ".key");
  m.chain = dir_.path() / (stem + ".chain");
  m.leaf_pem = cert_pem(cert.get());
  m.cert_pem = m.leaf_pem + chain;
  m.key_pem = key_pem(key.get());
  write_file(m.cert, m.cert_pem);
  write_file(m.key, m.key_pem);
  write_file(m.chain, chain);
  return m;
}

Material Pki::server(std::string_view name, std::vector<std::string> dns,
                     std::vector<std::string> ips) const {
  // Initializers run in order, so dns.front() is copied before `dns` is moved from on the next
  // line. Without DNS names the common name is `name`; usage and issuer keep the defaults of
  // LeafSpec, serverAuth through the intermediate.
  LeafSpec spec{.common_name = dns.empty() ? std::string(name) : dns.front(),
                .dns = std::move(dns),
                .ips = std::move(ips)};
  return issue(name, spec);
}

Material Pki::client(std::string_view name, bool client_auth) const {
  return issue(name, {.common_name = std::string(name),
                      .usage = client_auth ? Usage::Client : Usage::ClientWithoutClientAuth});
}

std::filesystem::path Pki::bundle(std::string_view name,
                                  const std::vector<std::string>& pems) const {
  std::string all;
  // Nothing is put between the texts, so each must end with a newline, as PEM written by OpenSSL
  // does.
  for (const std::string& p : pems) all += p;
  const std::filesystem::path path = dir_.path() / std::string(name);
  write_file(path, all);
  return path;
}

}  // namespace morv_testing::pki
