/*
 * Folds an access program into one verdict in a single pass. The loop only records the satisfy
 * mode, the address decision and whether basic credentials are demanded; the verdict is worked out
 * after it, so an op's position matters only among ops of its own kind.
 */
#include "morv_engine/access.hpp"

#include <optional>

namespace morv_engine::access {

std::uint8_t evaluate(std::span<const morv_ir::phase::AccessOp> ops, const morv_ir::IpAddr& client,
                      std::uint8_t credentials) {
  using morv_ir::phase::AccessOp;
  std::optional<morv_ir::phase::Satisfy> mode;
  std::optional<bool> address_allowed;
  bool basic_auth = false;
  for (const auto& op : ops) {
    if (const auto* s = op.get_if<AccessOp::Satisfy>()) {
      if (!mode) mode = s->mode;
    } else if (const auto* c = op.get_if<AccessOp::Cidr>()) {
      if (!address_allowed && c->cidr.contains(client)) address_allowed = c->allow;
    } else if (op.get_if<AccessOp::BasicAuth>()) {
      basic_auth = true;
    }
  }
  const bool allowed = address_allowed.value_or(true);
  const bool accepted = credentials == kCredentialsAccepted;
  const bool any = mode.value_or(morv_ir::phase::Satisfy::All) == morv_ir::phase::Satisfy::Any;
  if (!basic_auth) return allowed ? kAllow : kForbidden;
  if (any) return (allowed || accepted) ? kAllow : kUnauthorized;
  // Under All, a denied address gets 403 even with accepted credentials.
  if (!allowed) return kForbidden;
  return accepted ? kAllow : kUnauthorized;
}

}  // namespace morv_engine::access
