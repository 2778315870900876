#include <gtest/gtest.h>

#include <set>

#include "morv_k8s/lower/ctx.hpp"
#include "testing/pki.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

const ObjectKey kSiteGw{"site", "gw"};

// A snapshot with the Secrets site/tls-a, site/tls-b, other/shared (granted to Gateways of
// "site"), other/private (not granted) and site/broken (no certificate).
struct TlsFixture {
  PinnedClock pinned;
  status::Clock clock = pinned.clock();
  World world;
  Options options;

  TlsFixture() {
    world.secrets[ObjectKey{"site", "tls-a"}] = good_pem();
    world.secrets[ObjectKey{"site", "tls-b"}] = good_pem();
    world.secrets[ObjectKey{"other", "shared"}] = good_pem();
    world.secrets[ObjectKey{"other", "private"}] = good_pem();
    world.secrets[ObjectKey{"site", "broken"}] = CertPem{bytes("no pem"), bytes(kKeyPem)};
    world.reference_grants.emplace_back(
        ObjectKey{"other", "grant"},
        parse<api::ReferenceGrant>(
            R"({"metadata":{"namespace":"other","name":"grant"},"spec":{
              "from":[{"group":"gateway.networking.k8s.io","kind":"Gateway","namespace":"site"}],
              "to":[{"group":"","kind":"Secret","name":"shared"}]}})"));
  }

  // Resolves one HTTPS listener with the given `tls` block (JSON, or "" for none).
  std::pair<std::expected<std::vector<morv_ir::CertPair>, Refusal>,
            std::vector<std::pair<std::string, CertPem>>>
  resolve(std::string_view tls) {
    Ctx ctx(world, options, clock);
    std::string json = R"({"name":"l","port":443,"protocol":"HTTPS")";
    if (!tls.empty()) json += R"(,"tls":)" + std::string(tls);
    auto result = ctx.resolve_listener_tls(kSiteGw, parse<api::Listener>(json + "}"));
    return {std::move(result), std::move(ctx.certs)};
  }
};

TEST(ResolveListenerTls, RefusesInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::string tls;
    Refusal refusal;
    std::size_t queued;  // entries in the certificate list despite the refusal
  };
  const Case cases[] = {
      {"no tls block",
       "",
       {"InvalidCertificateRef", "an HTTPS listener needs tls.certificateRefs"},
       0},
      {"passthrough, even with valid references",
       R"({"mode":"Passthrough","certificateRefs":[{"name":"tls-a"}]})",
       {"UnsupportedProtocol", "only tls.mode Terminate is supported"},
       0},
      {"no references",
       R"({"mode":"Terminate"})",
       {"InvalidCertificateRef", "tls.certificateRefs is empty"},
       0},
      {"group core",
       R"({"certificateRefs":[{"group":"core","kind":"Secret","name":"tls-a"}]})",
       {"InvalidCertificateRef", "certificateRef \"tls-a\" must be a core/v1 Secret"},
       0},
      {"another kind, name quoted",
       R"({"certificateRefs":[{"kind":"ConfigMap","name":"a\"b\n"}]})",
       {"InvalidCertificateRef", "certificateRef \"a\\\"b\\n\" must be a core/v1 Secret"},
       0},
      {"another namespace without a grant",
       R"({"certificateRefs":[{"namespace":"other","name":"private"}]})",
       {"RefNotPermitted",
        "certificateRef other/private is in another namespace and no ReferenceGrant permits it"},
       0},
      {"empty namespace counts as another one",
       R"({"certificateRefs":[{"namespace":"","name":"tls-a"}]})",
       {"RefNotPermitted",
        "certificateRef /tls-a is in another namespace and no ReferenceGrant permits it"},
       0},
      {"second reference missing, the first one stays queued",
       R"({"certificateRefs":[{"name":"tls-a"},{"name":"missing"}]})",
       {"InvalidCertificateRef", "Secret site/missing not found"},
       1},
      {"unusable material",
       R"({"certificateRefs":[{"name":"broken"}]})",
       {"InvalidCertificateRef",
        "Secret site/broken is not usable TLS material: tls.crt contains no PEM certificate"},
       0},
  };
  TlsFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, queued] = f.resolve(c.tls);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
    EXPECT_EQ(queued.size(), c.queued);
  }
}

TEST(ResolveListenerTls, NamesOneFilePairPerReference) {
  TlsFixture f;
  f.options.cert_dir = "/certs/";  // not normalised: the slash doubles
  auto [result, queued] = f.resolve(
      R"({"certificateRefs":[{"kind":"Secret","group":"","name":"tls-a"},
                             {"namespace":"site","name":"tls-b"},
                             {"namespace":"other","name":"shared"}]})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto pair = [](std::string_view ns, std::string_view name) {
    const std::string base = "/certs//" + cert_file_name(ObjectKey::create(ns, name));
    return morv_ir::CertPair{base + ".crt", base + ".key"};
  };
  const std::vector<morv_ir::CertPair> expected = {pair("site", "tls-a"), pair("site", "tls-b"),
                                                   pair("other", "shared")};
  EXPECT_EQ(*result, expected);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[2].first + ".crt", pair("other", "shared").cert_path);
  EXPECT_EQ(queued[2].second, good_pem());
}

// Whatever a Secret is called, its files get one name of fixed length inside the directory,
// and no two Secrets share it: a name the length Kubernetes allows would not fit a file name
// with the writer's temporary suffix, and no name may lead outside the directory.
TEST(ResolveListenerTls, FileNamesFitAndStayInsideWhateverTheSecretIsCalled) {
  TlsFixture f;
  const std::string nul("a\0b", 3);
  const std::vector<ObjectKey> keys = {{"site", std::string(253, 'x')},
                                       {"site", "../x"},
                                       {"site", ".."},
                                       {"site", nul},
                                       {"a", "b_c"},
                                       {"a_b", "c"},
                                       {"site", "a..b"}};
  std::set<std::string> names;
  for (const ObjectKey& key : keys) {
    SCOPED_TRACE(key.namespace_ + " " + key.name);
    const std::string name = cert_file_name(key);
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), keys.size());
  f.world.secrets[ObjectKey{"site", "../x"}] = good_pem();
  auto [result, queued] = f.resolve(R"({"certificateRefs":[{"name":"../x"}]})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(queued.at(0).first,
            "/tmp/morv-gateway-certs/" + cert_file_name(ObjectKey{"site", "../x"}));
}

// Blocks in their places are not enough: what the data plane's loader refuses is refused here,
// for this listener, with the loader's own text.
TEST(ResolveListenerTls, RefusesMaterialTheDataPlaneCannotLoad) {
  const morv_testing::pki::Pki pki;
  auto leaf = [&](std::string_view name, morv_testing::pki::KeyType type) {
    return pki.issue(
        name,
        {.common_name = "tenant.test", .issuer = morv_testing::pki::Issuer::Self, .key = type});
  };
  const auto p521 = leaf("p521", morv_testing::pki::KeyType::EcP521);
  const auto rsa1024 = leaf("rsa1024", morv_testing::pki::KeyType::Rsa1024);
  const auto p384 = leaf("p384", morv_testing::pki::KeyType::EcP384);
  const std::string not_der =
      "-----BEGIN CERTIFICATE-----\nTUlJQmNlcnQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    CertPem pem;
    std::string error;  // the loader's text (the TLS library's reason); empty: loads
  };
  const Case cases[] = {
      {"P-521 key", {bytes(p521.cert_pem), bytes(p521.key_pem)}, "unsupported private key type"},
      {"RSA key below 2048 bits",
       {bytes(rsa1024.cert_pem), bytes(rsa1024.key_pem)},
       "unsupported private key type"},
      {"certificate block that is no DER", {bytes(not_der), bytes(kKeyPem)}, "tls.crt: too long"},
      {"key block that is no DER",
       {bytes(kCertPem),
        bytes("-----BEGIN PRIVATE KEY-----\nTUlJQmtleQ==\n-----END PRIVATE KEY-----\n")},
       "too long"},
      {"key of another certificate",
       {bytes(p384.cert_pem), bytes(kKeyPem)},
       "tls.crt: private key does not match the certificate"},
      {"P-384 key", {bytes(p384.cert_pem), bytes(p384.key_pem)}, ""},
      {"P-256 key", good_pem(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFixture f;
    f.world.secrets[ObjectKey{"site", "x"}] = c.pem;
    auto [result, queued] = f.resolve(R"({"certificateRefs":[{"name":"x"}]})");
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(queued.size(), 1u);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, "InvalidCertificateRef");
    const std::string prefix = "Secret site/x is not usable TLS material: ";
    EXPECT_TRUE(result.error().message.starts_with(prefix + c.error)) << result.error().message;
    EXPECT_TRUE(queued.empty());
  }
}

std::string block(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " +
         std::string(label) + "-----\n";
}

TEST(CheckPem, FindsACertificateAndAPrivateKeyBlock) {
  const std::string cert = block("CERTIFICATE", "TUlJQmNlcnQ=");
  const std::string key = block("PRIVATE KEY", "TUlJQmtleQ==");
  const std::string no_cert = "tls.crt contains no PEM certificate";
  const std::string no_key = "tls.key contains no PEM private key";
  struct Case {
    const char* name;
    std::string crt;
    std::string key;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"plain pair", cert, key, ""},
      {"public key, then certificate", block("PUBLIC KEY", "AAAA") + cert, key, ""},
      {"text around blocks, CRLF lines",
       "subject=CN=x\r\n-----BEGIN CERTIFICATE-----\r\nTUlJ\r\nQmNl\r\n-----END "
       "CERTIFICATE-----\r\n",
       key, ""},
      {"chain of two", cert + cert, key, ""},
      {"an unreadable certificate alone", block("CERTIFICATE", "!!!!"), key, no_cert},
      {"an unreadable certificate, then a good one", block("CERTIFICATE", "!!!!") + cert, key, ""},
      {"a certificate without its end line", "-----BEGIN CERTIFICATE-----\nTUlJQmNlcnQ=\n", key,
       no_cert},
      {"a missing end line, then a good block", "-----BEGIN CERTIFICATE-----\nAAAA\n" + cert, key,
       ""},
      {"end line of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509-----\n", key,
       no_cert},
      {"bad padding", block("CERTIFICATE", "AAA"), key, no_cert},
      {"empty body", block("CERTIFICATE", ""), key, no_cert},
      {"a dash inside the body", block("CERTIFICATE", "AA-A"), key, no_cert},
      {"neither: the certificate is reported", "", "", no_cert},
      {"only a key in tls.crt", key, key, no_cert},
      {"RSA key", cert, block("RSA PRIVATE KEY", "AAAA"), ""},
      {"certificate, then EC key", cert, cert + block("EC PRIVATE KEY", "AAAA"), ""},
      {"unreadable block before the key", cert, block("CERTIFICATE", "!!!!") + key, no_key},
      {"unreadable key block", cert, block("PRIVATE KEY", "!!!!"), no_key},
      {"encrypted key does not count", cert, block("ENCRYPTED PRIVATE KEY", "AAAA"), no_key},
      {"encrypted key, then a plain one", cert, block("ENCRYPTED PRIVATE KEY", "AAAA") + key, ""},
      {"legacy encrypted key with headers", cert,
       block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA"),
       no_key},
      {"no key at all", cert, "", no_key},
      {"lower-case label", cert, block("private key", "AAAA"), no_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_pem(CertPem{bytes(c.crt), bytes(c.key)});
    EXPECT_EQ(r.has_value() ? "" : r.error(), c.error);
  }
}

TEST(ServerNameFor, KeepsTheDotOfAWildcardAndTheCase) {
  using morv_ir::ServerName;
  EXPECT_EQ(server_name_for("*.Example.com"),
            ServerName(ServerName::SuffixWildcard{".Example.com"}));
  EXPECT_EQ(server_name_for("*"), ServerName(ServerName::SuffixWildcard{""}));
  EXPECT_EQ(server_name_for("Www.Example.com"), ServerName(ServerName::Exact{"Www.Example.com"}));
  EXPECT_EQ(server_name_for(""), ServerName(ServerName::Exact{""}));
}

}  // namespace
}  // namespace morv_k8s::lower
