/*
 * Gives the two texts of a rejected route rule: a short reason picked by kind, and a message that
 * says why the rule was dropped, with the rule's label in front when it has one.
 */
#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {

std::string_view Rejection::reason() const {
  switch (kind) {
    case Kind::ExtensionRef:
    case Kind::UnknownFilter:
      return "InvalidKind";
    case Kind::RequestTimeout:
    case Kind::SessionPersistence:
    case Kind::Retry:
    case Kind::InvalidValue:
      break;
  }
  return "UnsupportedValue";
}

namespace {

std::string rejection_text(const Rejection& r) {
  using Kind = Rejection::Kind;
  switch (r.kind) {
    case Kind::RequestTimeout:
      return "rules[].timeouts.request is not supported: morv has no client-perceived request "
             "deadline (needs morv_ir Limits::request_deadline_ms). The rule was not programmed.";
    case Kind::ExtensionRef:
      return "filters[].extensionRef names an implementation-specific filter, which this "
             "controller does not implement. The rule was not programmed.";
    case Kind::UnknownFilter:
      return "filters[].type " + morv_ir::quoted(r.type_name) +
             " is not recognised by this controller. The rule was not programmed.";
    case Kind::SessionPersistence:
      return "rules[].sessionPersistence is not supported: no cookie or header keeps a client's "
             "requests on one backend. The rule was not programmed.";
    case Kind::InvalidValue:
    case Kind::Retry:
      break;
  }
  // For these last two kinds `type_name` holds the whole problem text, put there without a full
  // stop by `unsupported_rule` and `lower_route`; for UnknownFilter it holds just the filter's
  // type, which is why that case quotes it.
  return r.type_name + ". The rule was not programmed.";
}

}  // namespace

std::string Rejection::message() const {
  return rule.empty() ? rejection_text(*this) : rule + ": " + rejection_text(*this);
}

}  // namespace morv_k8s::lower
