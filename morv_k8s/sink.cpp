#include "morv_k8s/sink.hpp"

#include <ostream>

#include "morv_ir/text.hpp"

namespace morv_k8s::sink {

std::string Refused::debug() const { return "Refused(" + morv_ir::quoted(message_) + ")"; }

std::ostream& operator<<(std::ostream& os, const Refused& r) { return os << r.message(); }

std::expected<ValidConfig, Refused> GatewaySink::validate(
    std::shared_ptr<const morv_ir::IrConfig> config) {
  auto valid = morv_ir::validate::validated(std::move(config));
  if (!valid) return std::unexpected(Refused(valid.error().display()));
  return *valid;
}

ListenerState GatewaySink::listener_state(const morv_ir::SocketAddr&) const { return {}; }

void GatewaySink::on_listener_change(std::function<void()>) {}

}  // namespace morv_k8s::sink
