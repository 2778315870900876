#pragma once
// One request's pass through the pipeline, kept by whoever awaits its answer: the
// steps that need no waiting are plain calls, and the caller awaits only the engine's rest (when it
// must wait) and the verdict's handler. A coroutine of its own would cost every request a frame.
#include <memory>
#include <optional>
#include <string_view>

#include "morv_engine/phases.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/handlers/subrequests.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"

namespace morv_proxy::server::pipeline {

class RequestRun {
 public:
  // Every argument must outlive the run; `queue` as for handle_request.
  RequestRun(const std::shared_ptr<const ProxyServer>& server, Request& request,
             const morv_ir::SocketAddr& client, std::string_view scheme, MatchedScope& scope,
             const RequestMeter& meter, const std::shared_ptr<sendfile::Queue>& queue);
  RequestRun(const RequestRun&) = delete;
  RequestRun& operator=(const RequestRun&) = delete;

  // Host validation, path normalisation and the engine's phases as far as they need no waiting:
  // the answer when the request is refused before the engine runs, else nothing, and `started`
  // holds the verdict or the run that must wait for it.
  std::optional<Response> begin();

  Flow flow;
  morv_engine::phases::Started started{};

 private:
  std::optional<handlers::Authorizer> subrequests_;
  morv_engine::phases::EngineRequest view_{};
};

// carry_out for a verdict that is answered at once (a bare Respond): its response, without a
// coroutine; nothing for any other verdict, which is left as it was.
std::optional<Response> carry_out_ready(morv_engine::phases::Action& verdict, Flow& flow);

}  // namespace morv_proxy::server::pipeline
