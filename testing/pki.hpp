#pragma once
// A throw-away PKI for TLS tests, made with OpenSSL when the test runs: a root
// CA, an intermediate CA under it, and leaf certificates issued on demand
// (server names and addresses, client usage with or without clientAuth, expired,
// self-signed). Keys are EC P-256 unless a leaf asks for another type, and exist
// only in the temporary folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace morv_testing::pki {

// One certificate with its key, as PEM files and texts.
struct Material {
  // The certificate followed by its intermediates, as a server or client sends them.
  std::filesystem::path cert;
  std::filesystem::path key;
  // The intermediates alone (empty file when issued by the root or self-signed).
  std::filesystem::path chain;
  std::string cert_pem;  // content of `cert`
  std::string key_pem;   // PKCS#8
  std::string leaf_pem;  // the certificate alone
};

enum class Issuer { Root, Intermediate, Self };

enum class Usage {
  Server,  // extended key usage serverAuth
  Client,  // extended key usage clientAuth
  // Extended key usage present without clientAuth (serverAuth only): a client
  // certificate that must be refused.
  ClientWithoutClientAuth,
  // No extended key usage extension at all.
  Any,
};

enum class KeyType { EcP256, EcP384, EcP521, Ed25519, Rsa1024, Rsa2048 };

struct LeafSpec {
  std::string common_name;
  std::vector<std::string> dns = {};
  std::vector<std::string> ips = {};
  Usage usage = Usage::Server;
  Issuer issuer = Issuer::Intermediate;
  bool expired = false;
  // Marks the certificate as a CA (basicConstraints CA:TRUE).
  bool ca = false;
  KeyType key = KeyType::EcP256;
  // The signature digest ("SHA256", "SHA1", ...); ignored for Ed25519 signers.
  std::string digest = "SHA256";
  // URIs among the subject alternative names (SPIFFE identities, for example).
  std::vector<std::string> uris = {};
};

class Pki {
 public:
  // Makes the root and the intermediate in a fresh temporary folder.
  Pki();

  const std::filesystem::path& dir() const noexcept { return dir_.path(); }
  const Material& root() const noexcept { return root_; }
  // Issued by the root; `chain` names the root's certificate.
  const Material& intermediate() const noexcept { return intermediate_; }

  // Issues a leaf and writes `name`.crt, `name`.key and `name`.chain.
  Material issue(std::string_view name, const LeafSpec& spec) const;

  // Shorthands: a server certificate for DNS names and IP addresses, and a client
  // certificate, both through the intermediate.
  Material server(std::string_view name, std::vector<std::string> dns,
                  std::vector<std::string> ips = {}) const;
  Material client(std::string_view name, bool client_auth = true) const;

  // Writes a PEM file holding the given texts one after the other.
  std::filesystem::path bundle(std::string_view name, const std::vector<std::string>& pems) const;

 private:
  TempDir dir_;
  Material root_;
  Material intermediate_;
};

}  // namespace morv_testing::pki
