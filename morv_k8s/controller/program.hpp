#pragma once
// Programming the data plane with one translation result: the certificate and key files the
// listeners name, then the configuration itself, either as in-place endpoint updates when
// nothing but endpoint lists changed since the last accepted configuration, or whole after
// validation.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_ir/ir.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/sink.hpp"

namespace morv_k8s::controller {

// (upstream name, its new endpoint list), both taken from the next configuration.
using EndpointChange = std::pair<std::string, std::vector<morv_ir::Endpoint>>;

// Absent when the configurations differ in anything but endpoint lists (or in the number of
// upstreams); otherwise one entry per upstream whose endpoint list changed, in the order of
// `upstreams` (empty when the configurations are equal). Pure.
std::optional<std::vector<EndpointChange>> endpoints_only_change(const morv_ir::IrConfig& previous,
                                                                 const morv_ir::IrConfig& next);

// Programs a change of Service endpoints alone without a translation: each upstream of
// `backends` that takes endpoints from a Service whose endpoints differ between `before` and
// `now.endpoints` gets its endpoint list worked out from `now`. False when the sink refused one:
// the change must then go the full way.
bool patch_endpoints(sink::GatewaySink& sink, const decltype(world::World::endpoints)& before,
                     const world::World& now, const lower::UpstreamBackends& backends);

// Writes the certificate and key files of `lowered.certs`, each base path once, into folders
// that only this user can change (made 0700 when missing); temporary files that a killed
// writer left in a folder are removed the first time it is opened. Returns the base paths
// that could not be written, each with its error, whose message names no path.
std::map<std::string, morv_core::IoError> write_certificates(const lower::Lowered& lowered);

// Programs `sink` with a shared copy of `lowered.config` (the certificate files must be written
// already), and on success makes that copy `last_applied`. A failure leaves `last_applied` as
// it was. The error's `message()` is the sink's refusal message, to report on its own;
// `chain()` adds the causes where there are any.
morv_core::IoResult<void> program(sink::GatewaySink& sink,
                                  std::shared_ptr<const morv_ir::IrConfig>& last_applied,
                                  const lower::Lowered& lowered);
// The same without a copy: the configuration is taken out of `lowered`, which keeps the rest.
morv_core::IoResult<void> program_taking_config(
    sink::GatewaySink& sink, std::shared_ptr<const morv_ir::IrConfig>& last_applied,
    lower::Lowered& lowered);

}  // namespace morv_k8s::controller
