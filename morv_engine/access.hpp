#pragma once
// One verdict from a location's access program: address rules, the satisfy
// mode and the basic-credentials verdict of the host.
#include <cstdint>
#include <span>

#include "morv_ir/net.hpp"
#include "morv_ir/phase.hpp"

namespace morv_engine::access {

// Access verdicts.
inline constexpr std::uint8_t kAllow = 0;
inline constexpr std::uint8_t kForbidden = 1;     // 403
inline constexpr std::uint8_t kUnauthorized = 2;  // 401 with a Basic challenge

// Credentials verdicts of the host's credentials service; only accepted counts.
inline constexpr std::uint8_t kCredentialsNotChecked = 0;
inline constexpr std::uint8_t kCredentialsAccepted = 1;
inline constexpr std::uint8_t kCredentialsRejected = 2;
// The check is too costly for the calling thread: the run waits for `verify_waiting`.
inline constexpr std::uint8_t kCredentialsPending = 3;
// The check could not be made now (too many waiting): the request is answered 503 where the
// credentials would have decided it.
inline constexpr std::uint8_t kCredentialsUnavailable = 4;

// Never kUnauthorized unless the program has a BasicAuth op. Authorisation
// subrequests are decided by the caller before this runs.
std::uint8_t evaluate(std::span<const morv_ir::phase::AccessOp> ops, const morv_ir::IpAddr& client,
                      std::uint8_t credentials);

}  // namespace morv_engine::access
