#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "morv_proxy/tls/certs.hpp"

namespace morv_k8s::lower {
namespace {

std::unexpected<Refusal> refuse(std::string_view reason, std::string message) {
  return std::unexpected(Refusal{std::string(reason), std::move(message)});
}

// Whether a namespace or name can be part of a certificate file name without reaching outside
// the certificate directory. Every valid Kubernetes name can.
bool safe_file_part(std::string_view text) {
  return text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

std::string owned_text(const kube::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool names_core_secret(const api::SecretObjectReference& ref) {
  return (!ref.kind || *ref.kind == "Secret") && (!ref.group || ref.group->empty());
}

}  // namespace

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
    if (!names_core_secret(ref)) {
      return refuse("InvalidCertificateRef",
                    "certificateRef " + morv_ir::quoted(ref.name) + " must be a core/v1 Secret");
    }
    const std::string& ns = ref.namespace_ ? *ref.namespace_ : gateway.namespace_;
    if (ns != gateway.namespace_ &&
        !grant_allows(ns, "Gateway", gateway.namespace_, "Secret", ref.name)) {
      return refuse("RefNotPermitted", "certificateRef " + ns + "/" + ref.name +
                                           " is in another namespace and no ReferenceGrant "
                                           "permits it");
    }
    const ObjectKey key{ns, ref.name};
    // A name that would lead the file outside the directory counts as no Secret at all.
    auto secret = safe_file_part(ns) && safe_file_part(ref.name) ? world.secrets.find(key)
                                                                 : world.secrets.end();
    if (secret == world.secrets.end()) {
      return refuse("InvalidCertificateRef", "Secret " + world::to_string(key) + " not found");
    }
    if (auto checked = check_pem(secret->second); !checked) {
      return refuse("InvalidCertificateRef", "Secret " + world::to_string(key) +
                                                 " is not usable TLS material: " + checked.error());
    }
    std::string base = options.cert_dir + "/" + ns + "_" + ref.name;
    // Blocks in their places are not enough: the data plane refuses its whole configuration
    // over material it cannot load, so the loader itself decides here, for this listener alone.
    if (auto loaded =
            morv_proxy::tls::certified_key_from_pem(base + ".crt", owned_text(secret->second.cert),
                                                    base + ".key", owned_text(secret->second.key));
        !loaded) {
      return refuse("InvalidCertificateRef",
                    "Secret " + world::to_string(key) +
                        " is not usable TLS material: " + loaded.error().message());
    }
    pairs.push_back({base + ".crt", base + ".key"});
    certs.emplace_back(std::move(base), secret->second);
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
