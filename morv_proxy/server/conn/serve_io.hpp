#pragma once
// The per-request step of a client connection: counts the request, routes it by the configuration
// in force when it arrives, takes its facts for the access log, runs the request flow and closes
// keep-alive once the connection has served its allowance of requests. One per connection, shared
// by HTTP/1.x and HTTP/2.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"

namespace morv_proxy::server::conn {

struct ConnFacts {
  std::uint64_t serial = 0;
  morv_ir::SocketAddr client{};
  // "https" on listeners with TLS, else "http".
  std::string_view scheme = "http";
  // The request whose response ends the connection ("connection: close"); 0: no such limit.
  // HTTP/1.x only.
  std::uint64_t keepalive_requests = 0;
  // Why the client's certificate was refused, when it was: every request is answered 400 with it.
  std::optional<std::string> refused{};
  // The TLS server name the client sent, lower case without a trailing dot; none on plain
  // connections and when the client sent none.
  std::optional<std::string> server_name{};
};

class ConnService final : public RequestService {
 public:
  // `queue`: the connection's sendfile queue, plain HTTP/1.x connections only.
  ConnService(std::shared_ptr<const ProxyServer> server, ConnFacts facts,
              std::shared_ptr<sendfile::Queue> queue = nullptr);

  boost::asio::awaitable<Response> respond(Request& request) override;
  ConnService* stepwise() noexcept override { return this; }
  void refused_head(std::uint16_t status, std::string_view received) override;
  Drain* drain() const noexcept override;

  struct RequestState;
  struct ReleaseState {
    void operator()(RequestState* state) const noexcept;
  };

  // respond() in steps, for a connection that awaits the answer in its own frame rather than in
  // one more coroutine's: begin(), then, when it gave no answer, the awaitable of rest(), then
  // end(). What the request keeps in between lives here, in the connection's frame; dropped
  // before end(), it ends the request without the last steps, as a cancelled respond() does.
  class Exchange {
   public:
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { release(); }

   private:
    friend class ConnService;
    void release() noexcept;

    ConnService* service_ = nullptr;
    // The handle the request was bound to when it arrived.
    const std::shared_ptr<const ProxyServer>* server_ = nullptr;
    std::unique_ptr<RequestState, ReleaseState> state_;
    std::chrono::steady_clock::time_point start_{};
    bool logged_ = false;
    // The line waits for the streamed body to end (sent()).
    bool log_pending_ = false;
    // The status whose count and duration wait for the streamed body to end (0: none waits);
    // counted when the exchange is let go, whichever way it ends.
    std::uint16_t count_pending_ = 0;
  };
  // The first steps; true with the answer in `response` when it is there at once.
  bool begin(Request& request, Exchange& exchange, Response& response);
  // The answer when begin() gave none; `exchange` must outlive the operation.
  boost::asio::awaitable<Response> rest(Exchange& exchange);
  // The last steps, on the answer begin() or rest() gave; `exchange` is empty after it. With
  // `until_sent`, an answer whose body is streamed keeps the exchange for its access-log line,
  // which sent() writes once the body has gone.
  void end(Exchange& exchange, const Request& request, Response& response,
           bool until_sent = false);
  // The body of `response` has gone to the client, or stopped going, after end(): the line an
  // exchange kept is written with the time until now and what went, and `exchange` is empty.
  // Nothing when end() left nothing.
  void sent(Exchange& exchange, const Response& response, const pipeline::StreamedBody& body) {
    if (exchange.service_ != nullptr) log_streamed(exchange, response, body);
  }

  // The connection turned out to speak HTTP/2: no keep-alive allowance, no sendfile queue.
  void as_http2() noexcept {
    facts_.keepalive_requests = 0;
    queue_.reset();
  }

  // Requests seen so far.
  std::uint64_t requests() const noexcept { return requests_; }

 private:
  // Binds the connection to the newest routing snapshot; handles that requests in flight still
  // use are kept until the last of them ends.
  void rebind();
  void log_streamed(Exchange& exchange, const Response& response,
                    const pipeline::StreamedBody& body);

  // The handle requests are bound to. Boxed so that a request in flight keeps reading the handle
  // it started with when a later one rebinds the connection.
  std::unique_ptr<std::shared_ptr<const ProxyServer>> server_;
  ConnFacts facts_;
  std::shared_ptr<sendfile::Queue> queue_;
  std::uint64_t requests_ = 0;
  // The listener's response counts in this generation's table; null off a generation thread.
  metrics::ListenerCounts* answered_ = nullptr;
  // Requests of this connection being answered (several on HTTP/2).
  std::size_t in_flight_ = 0;
  std::vector<std::unique_ptr<std::shared_ptr<const ProxyServer>>> retired_;
};

// The answer `service` has still to give `request` after ConnService::begin: the rest of
// `exchange` when `steps` is the service, else the whole of respond(). Not a coroutine.
inline boost::asio::awaitable<Response> awaited_answer(RequestService& service, ConnService* steps,
                                                       Request& request,
                                                       ConnService::Exchange& exchange) {
  if (steps != nullptr) return steps->rest(exchange);
  return service.respond(request);
}

}  // namespace morv_proxy::server::conn
