#pragma once
// The small root records that the phase operations refer to: references by id, certificate
// pairs, TLS versions and the upstream TLS settings. `ir.hpp` includes this header; include
// that one instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morv_ir {

// The `id` of a server.
struct ServerRef {
  std::uint32_t id = 0;
  friend bool operator==(const ServerRef&, const ServerRef&) = default;
};

// The `id` of an upstream; per-upstream runtime state is indexed by it.
struct UpstreamRef {
  std::uint32_t id = 0;
  friend bool operator==(const UpstreamRef&, const UpstreamRef&) = default;
};

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

// A PEM certificate chain file and the PEM private-key file that goes with it.
struct CertPair {
  std::string cert_path{};
  std::string key_path{};
  friend bool operator==(const CertPair&, const CertPair&) = default;
};

// TLS towards an upstream; equal settings share one connector.
struct UpstreamTls {
  bool verify = false;
  std::optional<std::string> trusted_ca{};
  std::uint32_t verify_depth = 0;
  bool server_name = false;
  // The name to verify and send; absent = the upstream's host.
  std::optional<std::string> name{};
  std::optional<CertPair> client_cert{};
  TlsVersion min_version = TlsVersion::Tls12;
  // Chains are verified against the system's trust store instead of `trusted_ca`.
  bool system_ca = false;
  // When either is not empty, the certificate must carry one of these subject alternative
  // names (DNS names, URIs), and `name` is only sent, never checked.
  std::vector<std::string> verify_dns_names{};
  std::vector<std::string> verify_uris{};
  friend bool operator==(const UpstreamTls&, const UpstreamTls&) = default;
};

}  // namespace morv_ir

template <>
struct std::hash<morv_ir::CertPair> {
  std::size_t operator()(const morv_ir::CertPair& c) const noexcept;
};

template <>
struct std::hash<morv_ir::UpstreamTls> {
  std::size_t operator()(const morv_ir::UpstreamTls& t) const noexcept;
};
