#include "morv_proxy/server/serve_io.hpp"

#include <chrono>
#include <utility>

#include "morv_proxy/server/errorlog.hpp"
#include "morv_proxy/server/files.hpp"
#include "morv_proxy/server/request_run.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server {

ConnService::ConnService(std::shared_ptr<const ProxyServer> server, ConnFacts facts,
                         std::shared_ptr<sendfile::Queue> queue)
    : server_(std::move(server)), facts_(std::move(facts)), queue_(std::move(queue)) {}

boost::asio::awaitable<Response> ConnService::respond(Request& request) {
  ++requests_;
  if (facts_.refused) co_return bad_request(*facts_.refused);
  // A file parked by an earlier request must not answer this one.
  forget_opened();
  const auto start = std::chrono::steady_clock::now();
  // The request as received is kept for the access log only; without one, only its length is.
  LogFacts log_facts;
  if (server_->access_logs.is_empty()) {
    log_facts.head_len =
        request_head_len(request.method, request_target(request), *request.headers);
  } else {
    log_facts = LogFacts::capture(request, facts_.client);
  }
  const RequestMeter meter = RequestMeter::make(facts_.serial, requests_, log_facts.head_len);
  MatchedScope scope;
  Response response;
  {
    // The pass through the pipeline lives in this frame: awaited through handle_request it
    // would cost every request one more.
    RequestRun run(server_, request, facts_.client, facts_.scheme, scope, meter, queue_);
    if (auto refused = run.begin()) {
      response = std::move(*refused);
    } else {
      if (!run.started.action) {
        run.started.action = co_await morv_engine::phases::finish(*run.started.pending);
      }
      if (auto ready = carry_out_ready(*run.started.action, run.flow)) {
        response = std::move(*ready);
      } else {
        response = co_await carry_out(*run.started.action, run.flow);
      }
    }
  }
  // Before the keep-alive header below: the line logs the response as the handler made it.
  log_access(*server_, log_facts, response, std::chrono::steady_clock::now() - start, facts_.scheme,
             scope, meter);
  if (facts_.keepalive_requests != 0 && requests_ >= facts_.keepalive_requests &&
      response.status != 101) {
    response.set_header("connection", "close");
  }
  co_return response;
}

}  // namespace morv_proxy::server
