#pragma once
// The per-request rendering of a location's header operations and body filters into what the
// response steps apply.
#include <cstdint>
#include <vector>

#include "morv_engine/response.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/phase.hpp"

namespace morv_engine::phases {

// The added response headers of a location for one request, with their values as rendered (the
// response builder refuses an answer whose value cannot go on the wire).
response::HeaderList headers_of(const std::vector<morv_ir::phase::HeaderOp>& ops,
                                vars::VarContext& vars, std::int64_t now_ms);
// The same operations with their modes, for responses that carry headers of their own (proxied
// ones): Set, SetIfStatus and the Expires rows replace, Add appends, Remove removes. With
// `always` they apply on every status.
response::HeaderChanges header_changes_of(const std::vector<morv_ir::phase::HeaderOp>& ops,
                                          vars::VarContext& vars, std::int64_t now_ms,
                                          bool always = false);
// The cache-control and expires headers of one Expires operation.
void expand_expires(const morv_ir::phase::ExpiresKind& kind, std::int64_t now_ms,
                    response::HeaderList& out);
// The body filters of a location for one request. Without a substitution the result refers to
// the location's list; with one it is a copy whose substitution texts are rendered to literals.
response::BodyFilters filters_of(const std::vector<morv_ir::phase::BodyFilter>& filters,
                                 vars::VarContext& vars);

}  // namespace morv_engine::phases
