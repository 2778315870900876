/*
 * Issues certificates that should pass and others that should fail, and lets `openssl verify`
 * judge each against the root for a TLS purpose. A row pairs a certificate with its purpose and
 * the expected verdict. The end of the test reads the alternative names back and checks that the
 * server file is the leaf followed by the intermediate.
 */
#include "testing/pki.hpp"

#include <gtest/gtest.h>

namespace morv_testing::pki {
namespace {

// The PKI checked by an independent verifier: the openssl command.
TEST(Pki, ChainsVerifyForTheirUsage) {
  Pki pki;
  const Material server = pki.server("server", {"a.site.test"}, {"127.0.0.1"});
  const Material direct = pki.issue("direct", {.common_name = "direct", .issuer = Issuer::Root});
  const Material client = pki.client("client");
  const Material no_client_auth = pki.client("no-client-auth", false);
  const Material expired = pki.issue("expired", {.common_name = "old", .expired = true});
  const Material self = pki.issue("self", {.common_name = "self", .issuer = Issuer::Self});

  struct Row {
    const Material* leaf;
    const char* purpose;
    bool ok;
  };
  const Row rows[] = {
      {&server, "sslserver", true},   {&direct, "sslserver", true},
      {&client, "sslclient", true},   {&no_client_auth, "sslclient", false},
      {&expired, "sslserver", false}, {&self, "sslserver", false},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = {"openssl",  "verify", "-CAfile", pki.root().cert.string(),
                                     "-purpose", r.purpose};
    // The root is the sole trust anchor, so the intermediate is offered as untrusted, for path
    // building only. The chain files of `direct` and `self` are empty, and the option is left out
    // for them.
    if (!r.leaf->chain.empty() && std::filesystem::file_size(r.leaf->chain) > 0) {
      argv.insert(argv.end(), {"-untrusted", r.leaf->chain.string()});
    }
    argv.push_back(r.leaf->cert.string());
    const RunResult res = run(argv);
    EXPECT_EQ(res.status == 0, r.ok) << r.leaf->cert << ": " << res.output;
  }

  const RunResult text =
      run({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", server.cert.string()});
  EXPECT_NE(text.output.find("DNS:a.site.test, IP Address:127.0.0.1"), std::string::npos)
      << text.output;
  EXPECT_EQ(server.cert_pem, server.leaf_pem + pki.intermediate().cert_pem);
}

}  // namespace
}  // namespace morv_testing::pki
