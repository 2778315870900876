#include "morv_proxy/server/serve_io.hpp"

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "morv_proxy/server/errorlog.hpp"
#include "morv_proxy/server/files.hpp"
#include "morv_proxy/server/request_run.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server {

ConnService::ConnService(std::shared_ptr<const ProxyServer> server, ConnFacts facts,
                         std::shared_ptr<sendfile::Queue> queue)
    : server_(std::move(server)), facts_(std::move(facts)), queue_(std::move(queue)) {}

namespace {

// What one request keeps while its response is made. It lives outside the coroutine frame: with
// it inside, the frame is too large for the allocator's recycling of frames, and each request
// would cost a trip to the system allocator, and evict a recycled frame besides.
struct RequestState {
  LogFacts log_facts;
  MatchedScope scope;
  RequestMeter meter;
  std::optional<RequestRun> run;
};

// Blocks for RequestState, kept per thread for the requests that follow.
class StateCache {
 public:
  StateCache() = default;
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;
  ~StateCache() {
    for (void* block : free_) ::operator delete(block, sizeof(RequestState));
  }

  void* take() {
    if (free_.empty()) return ::operator new(sizeof(RequestState));
    void* block = free_.back();
    free_.pop_back();
    return block;
  }

  void give(void* block) noexcept {
    if (free_.size() < kKept) {
      free_.push_back(block);
      return;
    }
    ::operator delete(block, sizeof(RequestState));
  }

 private:
  // As many as requests in flight on a busy thread; a block is some 2 KB.
  static constexpr std::size_t kKept = 128;
  std::vector<void*> free_ = reserved();

  static std::vector<void*> reserved() {
    std::vector<void*> v;
    v.reserve(kKept);
    return v;
  }
};

StateCache& state_cache() {
  thread_local StateCache cache;
  return cache;
}

struct ReturnState {
  void operator()(RequestState* state) const noexcept {
    state->~RequestState();
    state_cache().give(state);
  }
};

std::unique_ptr<RequestState, ReturnState> new_state() {
  void* block = state_cache().take();
  try {
    return std::unique_ptr<RequestState, ReturnState>(new (block) RequestState());
  } catch (...) {
    state_cache().give(block);
    throw;
  }
}

// The answer when the run's verdict is answered at once, into `response`; false otherwise.
bool answer_ready(RequestRun& run, Response& response) {
  auto ready = carry_out_ready(*run.started.action, run.flow);
  if (!ready) return false;
  response = std::move(*ready);
  return true;
}

// The run's first steps, and the answer when one is there without waiting, into `response`;
// false when the engine must go on or the verdict be carried out.
bool begin_run(RequestRun& run, Response& response) {
  if (auto refused = run.begin()) {
    response = std::move(*refused);
    return true;
  }
  return run.started.action && answer_ready(run, response);
}

// The engine's phases that must wait. A coroutine of its own, taken only by the requests that
// need it: the verdict it returns is large, and would otherwise have a slot in every request's
// frame.
boost::asio::awaitable<void> finish_run(RequestRun& run) {
  run.started.action = co_await morv_engine::phases::finish(*run.started.pending);
}

}  // namespace

boost::asio::awaitable<Response> ConnService::respond(Request& request) {
  ++requests_;
  if (facts_.refused) co_return bad_request(*facts_.refused);
  // A file parked by an earlier request must not answer this one.
  forget_opened();
  const auto start = std::chrono::steady_clock::now();
  const auto state = new_state();
  // The request as received is kept for the access log only; without one, only its length is.
  LogFacts& log_facts = state->log_facts;
  if (server_->access_logs.is_empty()) {
    log_facts.head_len =
        request_head_len(request.method, request_target(request), *request.headers);
  } else {
    log_facts = LogFacts::capture(request, facts_.client);
  }
  state->meter = RequestMeter::make(facts_.serial, requests_, log_facts.head_len);
  const RequestMeter& meter = state->meter;
  MatchedScope& scope = state->scope;
  Response response;
  {
    // The pass through the pipeline lives in the request's state: awaited through
    // handle_request it would cost every request one more frame.
    RequestRun& run =
        state->run.emplace(server_, request, facts_.client, facts_.scheme, scope, meter, queue_);
    bool done = begin_run(run, response);
    if (!done && !run.started.action) {
      co_await finish_run(run);
      done = answer_ready(run, response);
    }
    if (!done) response = co_await carry_out(*run.started.action, run.flow);
    state->run.reset();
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
