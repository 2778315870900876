#include "testing/kube_api/certs.hpp"

#include <openssl/evp.h>

#include "testing/pki.hpp"

namespace morv_testing::kube_api {

namespace {

TestPki generate() {
  // Function-local statics: their folders live as long as the process.
  static const pki::Pki ours;
  static const pki::Pki unrelated;
  auto server = ours.issue("kube-api", {.common_name = "kube-api",
                                        .dns = {"localhost"},
                                        .ips = {"127.0.0.1"},
                                        .usage = pki::Usage::Server,
                                        .issuer = pki::Issuer::Root});
  auto client = ours.issue(
      "kube-client",
      {.common_name = "tester", .usage = pki::Usage::Client, .issuer = pki::Issuer::Root});
  TestPki out;
  out.ca_cert_pem = ours.root().cert_pem;
  out.server_cert_pem = server.cert_pem;
  out.server_key_pem = server.key_pem;
  out.client_cert_pem = client.cert_pem;
  out.client_key_pem = client.key_pem;
  out.other_ca_cert_pem = unrelated.root().cert_pem;
  return out;
}

}  // namespace

const TestPki& test_pki() {
  static const TestPki pki = generate();
  return pki;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace morv_testing::kube_api
