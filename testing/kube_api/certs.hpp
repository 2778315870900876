#pragma once
// Certificates for the API server double's HTTPS, issued by the shared test
// PKI at run time: a root, a server certificate for 127.0.0.1 and localhost, a
// client certificate, and an unrelated root.

#include <string>

namespace morv_testing::kube_api {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  // A second root that signed nothing here: trusting it must fail.
  std::string other_ca_cert_pem;
};

// Made once per process.
const TestPki& test_pki();

// Standard Base64 with padding, as kubeconfig "-data" fields hold it.
std::string base64(std::string_view bytes);

}  // namespace morv_testing::kube_api
