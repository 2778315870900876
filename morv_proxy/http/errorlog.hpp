#pragma once
// Which server and location a request matched, for choosing its logs. The
// error-log writer itself is `ProxyServer::diag` (runtime.hpp).
#include <optional>

#include "morv_ir/ir.hpp"

namespace morv_proxy::server {

struct MatchedScope {
  std::optional<morv_ir::ServerRef> server;
  std::optional<morv_ir::matcher::LocationId> location;
};

}  // namespace morv_proxy::server
