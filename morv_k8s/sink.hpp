#pragma once
// The interface through which the controller programs the data plane: whole configurations
// (`apply`, of what `validate` accepted), endpoint-only changes of one upstream
// (`apply_endpoints`), and certificate files rewritten under the same names
// (`refresh_certificates`). Every operation answers success or a refusal with one message.
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_ir/validate.hpp"

namespace morv_k8s::sink {

class Refused {
 public:
  explicit Refused(std::string message) : message_(std::move(message)) {}
  // The display form: the message as stored.
  const std::string& message() const noexcept { return message_; }
  // The debug form: Refused("message") with the message quoted and escaped.
  std::string debug() const;
  friend bool operator==(const Refused&, const Refused&) = default;

 private:
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const Refused& r);

using Outcome = std::expected<void, Refused>;
using morv_ir::validate::ValidConfig;

// Whether the data plane serves a listener address of the configuration it was given.
struct ListenerState {
  enum class Kind : std::uint8_t {
    Serving,  // bound and accepting
    Binding,  // not bound yet
    Failed,   // the last attempt failed; `error` says why (a bind is tried again)
  };
  Kind kind = Kind::Serving;
  std::string error;
  friend bool operator==(const ListenerState&, const ListenerState&) = default;
};

class GatewaySink {
 public:
  virtual ~GatewaySink() = default;
  // The configuration validator's verdict: the configuration as validated, or a refusal whose
  // message is the validator's report.
  virtual std::expected<ValidConfig, Refused> validate(
      std::shared_ptr<const morv_ir::IrConfig> config);
  // A configuration `validate` accepted; it is not validated again.
  virtual Outcome apply(ValidConfig config) = 0;
  virtual Outcome apply_endpoints(std::string_view upstream,
                                  std::span<const morv_ir::Endpoint> endpoints) = 0;
  // The certificate and key files named by the applied configuration were written again: a
  // listener whose pair changed serves the new one from its next handshake on. A pair that does
  // not load is reported and leaves the listener serving the one it has.
  virtual void refresh_certificates() {}
  // The state of the listener on `addr` of the configuration last applied. A sink that has no
  // sockets of its own answers Serving.
  virtual ListenerState listener_state(const morv_ir::SocketAddr& addr) const;
  // Calls `changed` (on any thread, without locks held) whenever an answer of
  // `listener_state` may have changed. Replaces the one given before.
  virtual void on_listener_change(std::function<void()> changed);
};

}  // namespace morv_k8s::sink
