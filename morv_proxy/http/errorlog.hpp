#pragma once
// Which server and location a request matched, for choosing its logs. The
// error-log writer itself is `ProxyServer::diag` (runtime.hpp).
#include <optional>
#include <string_view>

#include "morv_ir/ir.hpp"

namespace morv_proxy::http {

struct MatchedScope {
  std::optional<morv_ir::ServerRef> server;
  std::optional<morv_ir::matcher::LocationId> location;
};

// Where request-level failures are written: the error log of the request's scope.
class DiagSink {
 public:
  virtual ~DiagSink() = default;
  virtual void diag(std::string_view message) = 0;
};

}  // namespace morv_proxy::http
