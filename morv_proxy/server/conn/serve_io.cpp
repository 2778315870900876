#include "morv_proxy/server/conn/serve_io.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "morv_engine/router.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/local_content/files.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/misdirected.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "morv_proxy/server/pipeline/request_run.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

using pipeline::LogFacts;
using pipeline::RequestRun;
using pipeline::carry_out;
using pipeline::carry_out_ready;
using pipeline::log_access;
using pipeline::request_head_len;
using pipeline::request_target;

namespace {

// What a line shows of a request refused before its head was read whole.
constexpr std::size_t kLoggedMethodBytes = 64;
constexpr std::size_t kLoggedTargetBytes = 4096;

}  // namespace

ConnService::ConnService(std::shared_ptr<const ProxyServer> server, ConnFacts facts,
                         std::shared_ptr<sendfile::Queue> queue)
    : server_(std::make_unique<std::shared_ptr<const ProxyServer>>(std::move(server))),
      facts_(std::move(facts)),
      queue_(std::move(queue)) {
  // Looked up once per connection, so that a request pays one plain increment. A connection
  // that refuses every request may come without a server.
  const std::shared_ptr<const ProxyServer>& bound = *server_;
  metrics::GenerationCounts* counts = bound ? metrics::current() : nullptr;
  if (counts != nullptr && bound->index < bound->routing->config->listeners.size()) {
    answered_ = &counts->listener(bound->routing->config->listeners[bound->index].addr);
  }
}

// What one request keeps while its response is made. It lives outside the frame that awaits the
// answer: with it inside, the frame is too large for the allocator's recycling of frames, and each
// request would cost a trip to the system allocator, and evict a recycled frame besides.
struct ConnService::RequestState {
  LogFacts log_facts;
  MatchedScope scope;
  RequestMeter meter;
  std::optional<RequestRun> run;
};

namespace {

// As many as requests in flight on a busy thread; a block is some 2 KB.
constexpr std::size_t kKeptStates = 128;

// Blocks for ConnService::RequestState, kept per thread for the requests that follow.
struct StateCache {
  std::array<void*, kKeptStates> free{};
  std::size_t count = 0;
  ~StateCache();
};

// Set when the thread's cache is gone: a state released later, as the thread ends, is freed at
// once. Plain data, so that it can be read at any time.
thread_local bool states_closed = false;
thread_local StateCache states;

StateCache::~StateCache() {
  states_closed = true;
  for (std::size_t i = 0; i < count; ++i) ::operator delete(free[i]);
  count = 0;
}

void* take_state_block() {
  if (states_closed || states.count == 0) return ::operator new(sizeof(ConnService::RequestState));
  return states.free[--states.count];
}

void give_state_block(void* block) noexcept {
  if (states_closed || states.count == kKeptStates) {
    ::operator delete(block);
    return;
  }
  states.free[states.count++] = block;
}

std::unique_ptr<ConnService::RequestState, ConnService::ReleaseState> new_request_state() {
  void* block = take_state_block();
  try {
    return std::unique_ptr<ConnService::RequestState, ConnService::ReleaseState>(
        new (block) ConnService::RequestState());
  } catch (...) {
    give_state_block(block);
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

// The engine's phases that must wait, then the verdict carried out. A coroutine of its own, taken
// only by the requests that need it: the verdict it awaits is large, and would otherwise have a
// slot in every request's frame.
boost::asio::awaitable<Response> finish_run(RequestRun& run) {
  run.started.action = co_await morv_engine::phases::finish(*run.started.pending);
  Response response;
  if (answer_ready(run, response)) co_return response;
  co_return co_await carry_out(*run.started.action, run.flow);
}

// The response of a request when its handler answered with an interim status: only a switch of
// protocols that something takes the connection over for can stand as the answer; after any other
// the client would wait for a final status for ever.
void no_interim_answer(const Request& request, Response& response) {
  if (response.status >= 200) return;
  if (response.status == 101 && request.upgrade != nullptr && request.upgrade->owner) return;
  response = Response{};
  response.status = 502;
  response.headers.emplace_back("server", std::string(signature()));
  response.own_answer = true;
}

// Whether the listener keeps the sites of its SNI entries apart and the request names a host
// of another entry than the connection's server name. A connection without a server name was
// opened for no site in particular: its requests are routed by their Host alone.
bool misdirected_on(const ProxyServer& server, const ConnFacts& facts, const Request& request) {
  if (!facts.server_name) return false;
  const auto& listeners = server.routing->config->listeners;
  if (server.index >= listeners.size()) return false;
  const std::optional<morv_ir::TlsConfig>& tls = listeners[server.index].tls;
  return tls && tls->refuse_misdirected && misdirected(*tls, *facts.server_name, request);
}

}  // namespace

void ConnService::ReleaseState::operator()(RequestState* state) const noexcept {
  state->~RequestState();
  give_state_block(state);
}

void ConnService::Exchange::release() noexcept {
  state_.reset();
  if (service_ != nullptr) {
    if (count_pending_ != 0 && service_->answered_ != nullptr) {
      service_->answered_->answered(count_pending_, std::chrono::steady_clock::now() - start_);
    }
    // The request no longer counts as being answered.
    --service_->in_flight_;
  }
  count_pending_ = 0;
  service_ = nullptr;
  server_ = nullptr;
}

void ConnService::rebind() {
  std::shared_ptr<const ProxyServer> slot;
  std::shared_ptr<const ProxyServer> live = ProxyServer::bound_to_live_snapshot(*server_, slot);
  if (in_flight_ == 0) {
    *server_ = std::move(live);
    return;
  }
  retired_.push_back(std::move(server_));
  server_ = std::make_unique<std::shared_ptr<const ProxyServer>>(std::move(live));
}

boost::asio::awaitable<Response> ConnService::respond(Request& request) {
  Exchange exchange;
  Response response;
  if (!begin(request, exchange, response)) response = co_await rest(exchange);
  end(exchange, request, response);
  co_return response;
}

bool ConnService::begin(Request& request, Exchange& exchange, Response& response) {
  ++requests_;
  if (facts_.refused) {
    response = bad_request(*facts_.refused);
    return true;
  }
  // Each request is routed by the configuration in force when it arrives, also on a connection
  // that opened before a change: one integer compare while nothing changed.
  if ((*server_)->runtime->routing_version() != (*server_)->routing->version) rebind();
  if (in_flight_ == 0 && !retired_.empty()) retired_.clear();
  ++in_flight_;
  exchange.service_ = this;
  exchange.server_ = server_.get();
  const std::shared_ptr<const ProxyServer>& server = *server_;
  // A file parked by an earlier request must not answer this one.
  local_content::forget_opened();
  // Timed for the duration histogram of the metrics, and for the access log.
  exchange.logged_ = !server->access_logs.is_empty();
  exchange.start_ = std::chrono::steady_clock::now();
  exchange.state_ = new_request_state();
  RequestState& state = *exchange.state_;
  // The request as received is kept for the access log only; without one, only its length is.
  LogFacts& log_facts = state.log_facts;
  if (!exchange.logged_) {
    log_facts.head_len =
        request_head_len(request.method, request_target(request), *request.headers);
  } else {
    log_facts = LogFacts::capture(request, facts_.client);
  }
  state.meter = RequestMeter::make(facts_.serial, requests_, log_facts.head_len);
  if (misdirected_on(*server, facts_, request)) {
    response = misdirected_response();
    return true;
  }
  // The pass through the pipeline lives in the request's state: awaited through
  // handle_request it would cost every request one more frame.
  RequestRun& run = state.run.emplace(server, request, facts_.client, facts_.scheme, state.scope,
                                      state.meter, queue_);
  return begin_run(run, response);
}

Drain* ConnService::drain() const noexcept {
  const std::shared_ptr<const ProxyServer>& server = *server_;
  return server && server->drain ? server->drain.get() : current_drain();
}

void ConnService::refused_head(std::uint16_t status, std::string_view received) {
  ++requests_;
  if (!*server_) return;
  if ((*server_)->runtime->routing_version() != (*server_)->routing->version) rebind();
  const ProxyServer& server = **server_;
  if (server.access_logs.is_empty()) return;
  LogFacts facts;
  facts.client = facts_.client;
  facts.head_len = received.size();
  facts.protocol = "HTTP/1.1";
  // The method and target as far as the request line shows them; a target cut at the limit of
  // what a line may hold of it.
  std::string_view line = received.substr(0, received.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  if (space != std::string_view::npos) {
    facts.method.assign(line.substr(0, std::min<std::size_t>(space, kLoggedMethodBytes)));
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    facts.target.assign(target.substr(0, kLoggedTargetBytes));
  }
  MatchedScope scope;
  if (server.routing->scoped_logs) {
    scope.server = morv_engine::router::select_server(*server.routing->config, server.index, "");
  }
  Response response;
  response.status = status;
  response.set_header("content-length", "0");
  log_access(server, facts, response, std::chrono::steady_clock::duration::zero(), facts_.scheme,
             scope, RequestMeter::make(facts_.serial, requests_, facts.head_len));
}

boost::asio::awaitable<Response> ConnService::rest(Exchange& exchange) {
  // Not a coroutine: a verdict to carry out is awaited straight from the caller's frame.
  RequestRun& run = *exchange.state_->run;
  if (!run.started.action) return finish_run(run);
  return carry_out(*run.started.action, run.flow);
}

void ConnService::end(Exchange& exchange, const Request& request, Response& response,
                      bool until_sent) {
  if (exchange.service_ == nullptr) return;
  RequestState& state = *exchange.state_;
  state.run.reset();
  no_interim_answer(request, response);
  const auto took = std::chrono::steady_clock::now() - exchange.start_;
  // A streamed body's length, time and trailers are known once it has gone: its line, its count
  // and its duration wait.
  const bool streamed = until_sent && !response.body.is_full() && !response.body.is_file();
  exchange.log_pending_ = streamed && exchange.logged_;
  // Before the keep-alive header below: the line logs the response as the connection sends it.
  if (exchange.logged_ && !exchange.log_pending_) {
    log_access(**exchange.server_, state.log_facts, response, took, facts_.scheme, state.scope,
               state.meter);
  }
  if (streamed) {
    exchange.count_pending_ = response.status;
  } else if (answered_ != nullptr) {
    answered_->answered(response.status, took);
  }
  if (const auto why = refusals::of_status(response.status)) {
    refusals::refused(*why, facts_.client.to_string());
  }
  // The log and the counts above keep the HTTP status the server meant; a gRPC client reads
  // the error in its own protocol's terms.
  if (response.own_answer && response.status >= 400 && request.headers != nullptr &&
      is_grpc(*request.headers)) {
    to_grpc_error(response);
  }
  if (facts_.keepalive_requests != 0 && requests_ >= facts_.keepalive_requests &&
      response.status != 101) {
    response.set_header("connection", "close");
  }
  if (!streamed) {
    exchange.release();
  } else if (!exchange.log_pending_) {
    // Only the count waits: the request's state goes now.
    exchange.state_.reset();
  }
}

void ConnService::log_streamed(Exchange& exchange, const Response& response,
                               const pipeline::StreamedBody& body) {
  if (exchange.log_pending_) {
    exchange.log_pending_ = false;
    const RequestState& state = *exchange.state_;
    log_access(**exchange.server_, state.log_facts, response,
               std::chrono::steady_clock::now() - exchange.start_, facts_.scheme, state.scope,
               state.meter, &body);
  }
  exchange.release();
}

}  // namespace morv_proxy::server::conn
