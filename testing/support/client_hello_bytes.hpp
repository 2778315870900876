#pragma once
// The first flight of OpenSSL's own TLS client, for tests that feed a real ClientHello to a
// reader of server names or to a passthrough listener.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace morv_testing {

// The ClientHello OpenSSL's client sends when it asks for `name`; with `extra` bytes (at most
// 65000) of a private extension added, as clients that carry large key shares or tickets make it
// longer.
inline std::string openssl_client_hello(const char* name, std::size_t extra = 0) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  static const std::string padding(65000, 'p');
  if (extra > 0) {
    SSL_CTX_add_custom_ext(
        ctx.get(), 0xfe99, SSL_EXT_CLIENT_HELLO,
        [](SSL*, unsigned, unsigned, const unsigned char** out, std::size_t* outlen, X509*,
           std::size_t, int*, void* arg) {
          *out = reinterpret_cast<const unsigned char*>(padding.data());
          *outlen = reinterpret_cast<std::size_t>(arg);
          return 1;
        },
        nullptr, reinterpret_cast<void*>(extra < 65000 ? extra : 65000), nullptr, nullptr);
  }
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), name);
  SSL_connect(ssl.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace morv_testing
