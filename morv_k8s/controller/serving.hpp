#pragma once
// What the status says about programming, held against what the data plane really serves: a
// Gateway or listener the translation programmed is reported Programmed only once the data
// plane accepted the configuration and the listener is bound.

#include <set>
#include <span>
#include <string>
#include <utility>

#include "morv_core/error.hpp"
#include "morv_ir/net.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/sink.hpp"

namespace morv_k8s::controller {

// An endpoint of this process that holds a port of its own: the probes or the metrics.
struct OwnEndpoint {
  std::string flag;  // the option that placed it ("--metrics-bind-address")
  morv_ir::SocketAddr addr;
};

// The Programmed conditions whose answer waits for a bind: (Gateway key, listener name), with
// an empty name for the Gateway's own condition.
using AwaitingBind = std::set<std::pair<world::ObjectKey, std::string>>;

// Every listener with Programmed True that is not served turns Programmed False, reason
// "Pending", with a message that says why: the error of the programming step (`failed`, when
// it failed) or the bind failure in `sink` of one of its addresses (a listener is served once
// it is bound on every address of its Gateway), naming the endpoint of `own` that holds its
// port. A Gateway with Programmed True none of whose listeners is served turns the same way.
// Listeners still waiting for their first bind are not turned: they are returned, and so is
// their Gateway when none of its listeners is served or failed, so that their Programmed
// conditions are written from the bind's result.
AwaitingBind mark_unserved(lower::Lowered& lowered, const sink::GatewaySink& sink,
                           const morv_core::IoError* failed, std::span<const OwnEndpoint> own);

}  // namespace morv_k8s::controller
