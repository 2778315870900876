// A Secret's TLS material as a tenant may write it: PEM texts for tls.crt and tls.key, read by
// the translation's own block scan and by the data plane's loader, which the translation runs
// on it too. Besides crashes and leaks it stops on a certificate read as no bytes at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"
#include "morv_k8s/lower/pem.hpp"
#include "morv_proxy/tls/certs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where tls.crt ends and tls.key begins.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.size() * data[0] / 255;
  const std::string cert(rest.substr(0, split));
  const std::string key(rest.substr(split));

  morv_k8s::world::CertPem pem;
  pem.cert.assign(cert.begin(), cert.end());
  pem.key.assign(key.begin(), key.end());
  (void)morv_k8s::lower::check_pem(pem);

  auto certs = morv_proxy::tls::certs_from_pem("tls.crt", cert);
  if (certs) {
    for (const std::string& der : *certs) {
      if (der.empty()) fuzz::fail("an empty certificate was read", cert);
    }
  }
  (void)morv_proxy::tls::key_from_pem("tls.key", key);
  (void)morv_proxy::tls::certified_key_from_pem("tls.crt", cert, "tls.key", key);
  return 0;
}
