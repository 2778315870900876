#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "morv_proxy/tls/certs.hpp"

namespace morv_k8s::lower {
namespace {

std::unexpected<Refusal> refuse(std::string_view reason, std::string message) {
  return std::unexpected(Refusal{std::string(reason), std::move(message)});
}

std::string owned_text(const kube::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool names_core_secret(const api::SecretObjectReference& ref) {
  return (!ref.kind || *ref.kind == "Secret") && (!ref.group || ref.group->empty());
}

// Why a Secret's material is not usable, or nothing. Blocks in their places are not enough: the
// data plane refuses its whole configuration over material it cannot load, so the loader itself
// decides, also over a key of another certificate; its message names the data entries, never the
// controller's own files.
std::optional<std::string> unusable_material(const CertPem& pem) {
  if (auto checked = check_pem(pem); !checked) return checked.error();
  auto loaded = morv_proxy::tls::certified_key_from_pem("tls.crt", owned_text(pem.cert), "tls.key",
                                                        owned_text(pem.key));
  if (!loaded) return loaded.error().message();
  return std::nullopt;
}

// The same, decided once per distinct material (see decided_once).
std::optional<std::string> unusable_material_once(const CertPem& pem) {
  return decided_once(
      "pair:" + std::to_string(pem.cert.size()) + ':' + owned_text(pem.cert) + owned_text(pem.key),
      [&pem] { return unusable_material(pem); });
}

}  // namespace

std::optional<std::string> decided_once(std::string content,
                                        const std::function<std::optional<std::string>()>& decide) {
  constexpr std::size_t kMaxVerdicts = 4096;
  static std::mutex mu;
  static std::unordered_map<std::string, std::optional<std::string>> verdicts;
  {
    std::lock_guard lock(mu);
    if (auto known = verdicts.find(content); known != verdicts.end()) return known->second;
  }
  std::optional<std::string> verdict = decide();
  std::lock_guard lock(mu);
  if (verdicts.size() >= kMaxVerdicts) verdicts.clear();
  verdicts.emplace(std::move(content), verdict);
  return verdict;
}

std::string short_digest(std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // 128 bits are plenty to keep the objects of one cluster apart.
  for (unsigned int i = 0; i < std::min(len, 16u); ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string cert_file_name(const ObjectKey& secret) {
  // The names are hashed, not joined: a Secret's name may be as long as a whole file name, and
  // no name can reach outside the directory. A slash is in no Kubernetes name, so the input
  // names one Secret only.
  return short_digest(secret.namespace_ + "/" + secret.name);
}

std::expected<ir::CertPair, Refusal> Ctx::resolve_secret_pair(const ObjectKey& gateway,
                                                              const api::SecretObjectReference& ref,
                                                              std::string_view invalid,
                                                              std::string_view field) {
  if (!names_core_secret(ref)) {
    return refuse(invalid, std::string(field) + " " + morv_ir::quoted(ref.name) +
                               " must be a core/v1 Secret");
  }
  const std::string& ns = ref.namespace_ ? *ref.namespace_ : gateway.namespace_;
  if (ns != gateway.namespace_ &&
      !grant_allows(ns, parent_kind, gateway.namespace_, "Secret", ref.name)) {
    return refuse("RefNotPermitted", std::string(field) + " " + ns + "/" + ref.name +
                                         " is in another namespace and no ReferenceGrant "
                                         "permits it");
  }
  const ObjectKey key{ns, ref.name};
  auto secret = world.secrets.find(key);
  if (secret == world.secrets.end()) {
    return refuse(invalid, "Secret " + world::to_string(key) + " not found");
  }
  if (auto unusable = unusable_material_once(secret->second)) {
    return refuse(invalid,
                  "Secret " + world::to_string(key) + " is not usable TLS material: " + *unusable);
  }
  std::string base = options.cert_dir + "/" + cert_file_name(key);
  ir::CertPair pair{base + ".crt", base + ".key"};
  certs.emplace_back(std::move(base), secret->second);
  return pair;
}

std::expected<std::vector<ir::CertPair>, Refusal> Ctx::resolve_listener_tls(
    const ObjectKey& gateway, const api::Listener& listener) {
  if (!listener.tls) {
    return refuse("InvalidCertificateRef", "an HTTPS listener needs tls.certificateRefs");
  }
  const api::ListenerTls& tls = *listener.tls;
  if (tls.mode && *tls.mode != "Terminate") {
    return refuse("UnsupportedProtocol", "only tls.mode Terminate is supported");
  }
  if (tls.certificateRefs.empty()) {
    return refuse("InvalidCertificateRef", "tls.certificateRefs is empty");
  }

  std::vector<ir::CertPair> pairs;
  for (const api::SecretObjectReference& ref : tls.certificateRefs) {
    auto pair = resolve_secret_pair(gateway, ref, "InvalidCertificateRef", "certificateRef");
    if (!pair) return std::unexpected(std::move(pair.error()));
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

ir::ServerName server_name_for(std::string_view hostname) {
  if (hostname.starts_with('*')) {
    return ir::ServerName::SuffixWildcard{std::string(hostname.substr(1))};
  }
  return ir::ServerName::Exact{std::string(hostname)};
}

}  // namespace morv_k8s::lower
