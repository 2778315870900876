// Client certificates on a Gateway's HTTPS ports: which CA certificates a port checks them
// against, and why its references cannot be used.

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {

FrontendCheck Ctx::frontend_validation(const ObjectKey& key, const api::Gateway& gateway,
                                       std::uint16_t port) {
  FrontendCheck out;
  const auto& tls = gateway.spec.tls;
  if (!tls || !tls->frontend) return out;
  // A port's own settings replace the default ones whole.
  const api::FrontendTlsConfig* config =
      tls->frontend->default_ ? &*tls->frontend->default_ : nullptr;
  std::string field = "tls.frontend.default";
  for (std::size_t i = 0; i < tls->frontend->perPort.size(); ++i) {
    if (tls->frontend->perPort[i].port == port) {
      config = &tls->frontend->perPort[i].tls;
      field = "tls.frontend.perPort[" + std::to_string(i) + "]";
      break;
    }
  }
  if (config == nullptr || !config->validation) return out;
  const api::FrontendTlsValidation& validation = *config->validation;

  std::string bundle;
  for (std::size_t r = 0; r < validation.caCertificateRefs.size(); ++r) {
    const api::ObjectReference& ref = validation.caCertificateRefs[r];
    const std::string ref_field =
        field + ".validation.caCertificateRefs[" + std::to_string(r) + "]";
    const std::string& ns = ref.namespace_ ? *ref.namespace_ : key.namespace_;
    if (ns != key.namespace_ && !grant_allows(ns, "Gateway", key.namespace_, ref.kind, ref.name)) {
      if (!out.refs) {
        out.refs = Refusal{"RefNotPermitted", ref_field + " " + ns + "/" + ref.name +
                                                  " is in another namespace and no "
                                                  "ReferenceGrant permits it"};
      }
      continue;
    }
    auto pem = ca_bundle_of(ObjectKey{ns, ref.name}, ref.group, ref.kind, ref_field,
                            "InvalidCACertificateKind");
    if (!pem) {
      if (!out.refs) out.refs = std::move(pem.error());
      continue;
    }
    bundle += *pem;
  }
  if (bundle.empty()) {
    out.no_valid = true;
    if (!out.refs)
      out.refs = Refusal{"InvalidCACertificateRef", field + " names no CA certificate"};
    return out;
  }
  // With the insecure fallback a certificate is still asked for, so that clients that have one
  // show it, but every client is served.
  out.client_ca = ca_file(std::move(bundle));
  out.insecure_fallback = validation.mode.value_or("AllowValidOnly") == "AllowInsecureFallback";
  return out;
}

}  // namespace morv_k8s::lower
