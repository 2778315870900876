/*
 * Pins down how cipher texts are parsed and how full suite lists are built and printed, comparing
 * exact values, order and error texts. The first test runs a table through tls12_suites alone; the
 * second follows a list through configured_suites and suite_list.
 */
#include "morv_proxy/tls/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_proxy::tls {
namespace {

using S = CipherSuite;

TEST(TlsCiphers, Tls12SuitesTable) {
  // An empty `error` marks a row that must succeed; `suites` is not read in the failing rows.
  struct Row {
    std::string ciphers;
    std::vector<S> suites;  // expected on success
    std::string error;      // expected text on failure
  };
  // The good rows cover empty pieces, order and duplicates. The failing ones cover an untrimmed
  // space, letter case, a library keyword, escaping in the message, and texts that name nothing.
  // "HIGH:!aNULL" reports only "HIGH" because parsing stops at the first unknown piece.
  const std::vector<Row> rows = {
      {"ECDHE-RSA-AES128-GCM-SHA256::ECDHE-ECDSA-AES256-GCM-SHA384:",
       {S::EcdheRsaAes128GcmSha256, S::EcdheEcdsaAes256GcmSha384},
       ""},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
       "ECDHE-RSA-AES256-GCM-SHA384",
       {S::EcdheEcdsaChacha20Poly1305Sha256, S::EcdheRsaChacha20Poly1305Sha256,
        S::EcdheEcdsaAes128GcmSha256, S::EcdheRsaAes256GcmSha384},
       ""},
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256",
       {S::EcdheRsaAes128GcmSha256, S::EcdheRsaAes128GcmSha256},
       ""},
      {"ECDHE-RSA-AES128-GCM-SHA256: ECDHE-ECDSA-AES256-GCM-SHA384",
       {},
       R"(ssl_ciphers: cannot map " ECDHE-ECDSA-AES256-GCM-SHA384" to a cipher suite)"},
      {"ecdhe-rsa-aes128-gcm-sha256",
       {},
       R"(ssl_ciphers: cannot map "ecdhe-rsa-aes128-gcm-sha256" to a cipher suite)"},
      {"HIGH:!aNULL", {}, R"(ssl_ciphers: cannot map "HIGH" to a cipher suite)"},
      {"a\"b\x1b", {}, R"(ssl_ciphers: cannot map "a\"b\u{1b}" to a cipher suite)"},
      {":::", {}, "ssl_ciphers: names no usable cipher suite"},
      {"", {}, "ssl_ciphers: names no usable cipher suite"},
  };
  for (const Row& r : rows) {
    const auto got = tls12_suites(r.ciphers);
    if (r.error.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result; the first such
      // failure ends the whole table.
      ASSERT_TRUE(got.has_value()) << r.ciphers << ": " << got.error();
      EXPECT_EQ(*got, r.suites) << r.ciphers;
    } else {
      ASSERT_FALSE(got.has_value()) << r.ciphers;
      EXPECT_EQ(got.error().message(), r.error);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(TlsCiphers, ConfiguredSuitesPutTls13First) {
  // RSA stands before ECDSA, the reverse of the default list, so the check below shows that the
  // text's order wins.
  const std::string ciphers = "ECDHE-RSA-AES128-GCM-SHA256::ECDHE-ECDSA-AES256-GCM-SHA384:";
  const auto got = configured_suites(&ciphers);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<S>{S::Tls13Aes256GcmSha384, S::Tls13Aes128GcmSha256,
                                  S::Tls13Chacha20Poly1305Sha256, S::EcdheRsaAes128GcmSha256,
                                  S::EcdheEcdsaAes256GcmSha384}));
  // The mixed list of five splits into three and two names, with no stray separator where suites
  // were skipped.
  EXPECT_EQ(suite_list(*got, true),
            "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(suite_list(*got, false), "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");

  const auto defaults = configured_suites(nullptr);
  ASSERT_TRUE(defaults.has_value());
  // Three TLS 1.3 suites plus all six TLS 1.2 ones.
  EXPECT_EQ(defaults->size(), 9u);
  EXPECT_EQ(suite_list(*defaults, false),
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
}

}  // namespace
}  // namespace morv_proxy::tls
