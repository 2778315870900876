#include "morv_k8s/sink.hpp"

#include <ostream>

#include "morv_ir/text.hpp"
#include "morv_ir/validate.hpp"

namespace morv_k8s::sink {

std::string Refused::debug() const { return "Refused(" + morv_ir::quoted(message_) + ")"; }

std::ostream& operator<<(std::ostream& os, const Refused& r) { return os << r.message(); }

Outcome GatewaySink::validate(const morv_ir::IrConfig& config) {
  const morv_ir::validate::ValidationReport report = morv_ir::validate::validate(config);
  if (report.is_ok()) return {};
  return std::unexpected(Refused(report.display()));
}

ListenerState GatewaySink::listener_state(const morv_ir::SocketAddr&) const { return {}; }

void GatewaySink::on_listener_change(std::function<void()>) {}

}  // namespace morv_k8s::sink
