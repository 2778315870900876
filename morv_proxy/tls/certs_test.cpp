#include "morv_proxy/tls/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "morv_proxy/tls/ossl.hpp"
#include "testing/pki.hpp"

namespace morv_proxy::tls {
namespace {

using morv_testing::pki::Issuer;
using morv_testing::pki::KeyType;
using morv_testing::pki::Material;
using morv_testing::pki::Pki;
using morv_testing::pki::Usage;

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ossl::X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The key of `m` rewritten in the library's traditional form (PKCS#1 for RSA,
// SEC1 for EC).
std::string traditional_key(const Material& m) {
  BIO* in = BIO_new_mem_buf(m.key_pem.data(), static_cast<int>(m.key_pem.size()));
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(out);
  return text;
}

TEST(TlsPem, LoadCerts) {
  Pki pki;
  const Material server = pki.server("server", {"a.site.test"});
  const std::string dir = pki.dir().string();
  const std::string missing = dir + "/missing.pem";
  struct Row {
    std::string path;
    std::vector<std::string> certs;
    std::string error;
  };
  const std::vector<Row> rows = {
      // Other blocks between certificates are skipped; the order is the file's.
      {pki.bundle("mixed.pem",
                  {"junk before\n", server.leaf_pem, server.key_pem, pki.intermediate().cert_pem})
           .string(),
       {der_of(server.leaf_pem), der_of(pki.intermediate().cert_pem)},
       ""},
      {server.key.string(), {}, server.key.string() + ": no certificates found"},
      {pki.bundle("empty.pem", {}).string(), {}, dir + "/empty.pem: no certificates found"},
      {missing, {}, missing + ": No such file or directory"},
  };
  for (const Row& r : rows) {
    const auto got = load_certs(r.path);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, r.certs);
    } else {
      ASSERT_FALSE(got.has_value()) << r.path;
      EXPECT_EQ(got.error().message(), r.error);
    }
  }

  // A PEM syntax error names the file; the text after it is the parser's.
  const std::string broken =
      pki.bundle("broken.pem", {"-----BEGIN CERTIFICATE-----\n!!!notbase64!!!\n"
                                "-----END CERTIFICATE-----\n"})
          .string();
  const auto bad = load_certs(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with(broken + ": ")) << bad.error();
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
}

TEST(TlsPem, LoadKey) {
  Pki pki;
  const Material ec = pki.server("ec", {"ec.test"});
  const Material rsa = pki.issue("rsa", {.common_name = "rsa", .key = KeyType::Rsa2048});
  struct Row {
    std::string name;
    std::vector<std::string> blocks;
    PrivateKeyDer::Format format;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"pkcs8.pem", {ec.leaf_pem, ec.key_pem}, PrivateKeyDer::Format::Pkcs8, ""},
      {"sec1.pem", {traditional_key(ec)}, PrivateKeyDer::Format::Sec1, ""},
      {"pkcs1.pem", {traditional_key(rsa)}, PrivateKeyDer::Format::Pkcs1, ""},
      // The first key block wins.
      {"two.pem", {traditional_key(rsa), ec.key_pem}, PrivateKeyDer::Format::Pkcs1, ""},
      {"cert-only.pem", {ec.leaf_pem}, {}, "no private key found"},
      {"encrypted.pem",
       {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n"},
       {},
       "no private key found"},
  };
  for (const Row& r : rows) {
    const std::string path = pki.bundle(r.name, r.blocks).string();
    const auto got = load_key(path);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error();
      EXPECT_EQ(got->format, r.format) << r.name;
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message(), path + ": " + r.error);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    }
  }
}

TEST(TlsPem, CertifiedKey) {
  Pki pki;
  const Material first = pki.server("first", {"first.test"});
  const Material second = pki.server("second", {"second.test"});
  const Material other = pki.server("other", {"other.test"});

  const auto empty = certified_key({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no certificate configured");
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidInput);

  // Only the first pair serves; its chain keeps the intermediate.
  const auto key = certified_key(
      {{first.cert.string(), first.key.string()}, {second.cert.string(), second.key.string()}});
  ASSERT_TRUE(key.has_value()) << key.error();
  unsigned char* der = nullptr;
  const int len = i2d_X509((*key)->leaf(), &der);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)),
            der_of(first.leaf_pem));
  OPENSSL_free(der);
  EXPECT_EQ(sk_X509_num((*key)->intermediates()), 1);

  // A key of another pair is refused as the pair loads: it would fail every handshake.
  const auto crossed = certified_key({{first.cert.string(), other.key.string()}});
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error().message(),
            first.cert.string() + ": private key does not match the certificate");

  for (const KeyType type : {KeyType::EcP521, KeyType::Rsa1024}) {
    const Material weak = pki.issue("weak", {.common_name = "weak", .key = type});
    const auto got = certified_key({{weak.cert.string(), weak.key.string()}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "unsupported private key type");
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  }
  for (const KeyType type : {KeyType::EcP384, KeyType::Ed25519, KeyType::Rsa2048}) {
    const Material fine = pki.issue("fine", {.common_name = "fine", .key = type});
    EXPECT_TRUE(certified_key({{fine.cert.string(), fine.key.string()}}).has_value());
  }
}

TEST(TlsClientTrust, Verify) {
  Pki pki;
  Pki foreign;
  const auto root_only = ClientTrust::load(pki.root().cert.string());
  ASSERT_TRUE(root_only.has_value()) << root_only.error();
  const auto intermediate_only = ClientTrust::load(pki.intermediate().cert.string());
  ASSERT_TRUE(intermediate_only.has_value());
  EXPECT_EQ(root_only->subjects().size(), 1u);

  const Material client = pki.client("client");
  const Material no_client_auth = pki.client("server-usage", false);
  const Material any_usage = pki.issue("any", {.common_name = "any", .usage = Usage::Any});
  const Material expired =
      pki.issue("expired", {.common_name = "expired", .usage = Usage::Client, .expired = true});
  const Material direct = pki.issue(
      "direct", {.common_name = "direct", .usage = Usage::Client, .issuer = Issuer::Root});
  const Material sha1 =
      pki.issue("sha1", {.common_name = "sha1", .usage = Usage::Client, .digest = "SHA1"});
  const Material stranger = foreign.client("stranger");
  const std::string inter = der_of(pki.intermediate().cert_pem);

  struct Row {
    const char* name;
    const ClientTrust* trust;
    std::vector<std::string> chain;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"through the intermediate", &*root_only, {der_of(client.leaf_pem), inter}, true},
      {"intermediate missing", &*root_only, {der_of(client.leaf_pem)}, false},
      {"anchor that is not self-signed", &*intermediate_only, {der_of(client.leaf_pem)}, true},
      {"issued by the root", &*root_only, {der_of(direct.leaf_pem)}, true},
      {"no extended key usage", &*root_only, {der_of(any_usage.leaf_pem), inter}, true},
      {"without clientAuth", &*root_only, {der_of(no_client_auth.leaf_pem), inter}, false},
      {"expired", &*root_only, {der_of(expired.leaf_pem), inter}, false},
      {"SHA-1 signature", &*root_only, {der_of(sha1.leaf_pem), inter}, false},
      {"another CA",
       &*root_only,
       {der_of(stranger.leaf_pem), der_of(foreign.intermediate().cert_pem)},
       false},
      {"empty chain", &*root_only, {}, false},
      {"not a certificate", &*root_only, {"garbage"}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(r.trust->verify(r.chain), r.ok) << r.name;

  const auto none = ClientTrust::load(client.key.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), client.key.string() + ": no certificates found");
}

}  // namespace
}  // namespace morv_proxy::tls
