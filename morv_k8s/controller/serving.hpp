#pragma once
// What the status says about programming, held against what the data plane really serves: a
// Gateway or listener the translation programmed is reported Programmed only once the data
// plane accepted the configuration and the listener is bound.

#include "morv_core/error.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/sink.hpp"

namespace morv_k8s::controller {

// Every listener with Programmed True that is not served turns Programmed False, reason
// "Pending", with a message that says why: the error of the programming step (`failed`, when
// it failed) or its address's state in `sink`. A Gateway with Programmed True none of whose
// listeners is served turns the same way.
void mark_unserved(lower::Lowered& lowered, const sink::GatewaySink& sink,
                   const morv_core::IoError* failed);

}  // namespace morv_k8s::controller
