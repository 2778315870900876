#pragma once
// HTTP/1.1 to the API server on libcurl: keep-alive connections shared by every
// request of a client, the credentials and trust of its Config, a time limit on
// every call but a watch, and transfers that another thread can stop at once.
// Every call blocks its thread; the client runs them on threads of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morv_k8s/kube/config.hpp"
#include "morv_k8s/kube/error.hpp"

namespace morv_k8s::kube {

struct ClientOptions {
  // Whole time limit of every call but a watch, so a hung server cannot stall
  // the caller.
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // What a watch asks of the server (timeoutSeconds); the client gives up on a
  // watch that outlives it by a minute.
  std::chrono::seconds watch_timeout{290};
  // Threads that run the awaitable calls.
  std::size_t blocking_threads = 2;
};

struct Transfer;

// Stops the blocking transfers and sleeps of one thread from any other thread.
// Once stopped it stays stopped.
class Interrupt {
 public:
  void stop();
  bool stopped() const;
  // Sleeps for `d`; false when stopped before or during the sleep. A nudge ends it early.
  bool sleep_for(std::chrono::nanoseconds d);
  // Ends the current or next sleep early, without stopping anything, while nudges are accepted.
  void nudge();
  // Forgets an earlier nudge, and whether later ones end a sleep.
  void accept_nudges(bool accept);
  // Whether the last sleep ended by a nudge.
  bool nudged() const;

 private:
  friend struct Transfer;
  // The transfer under way, woken by stop(); false when already stopped.
  bool attach(void* multi);
  void detach();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool accept_nudges_ = false;
  bool nudge_pending_ = false;
  bool nudged_ = false;
  void* multi_ = nullptr;
};

struct HttpRequest {
  std::string_view method = "GET";  // GET, POST, PATCH, DELETE
  std::string target{};             // path and query ("/api/v1/namespaces?limit=500")
  std::string_view body{};
  std::string_view content_type{};
  // A write that changes nothing when carried out twice (a merge patch that sets whole
  // values) may go on a kept-alive connection, which libcurl sends again by itself when the
  // connection turns out to have died under it. Other writes go on a new connection.
  bool repeatable = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// A streaming answer read line by line (watch events).
class LineStream {
 public:
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // The next non-empty line; none when the server ended the answer. A
  // transfer failure, the client's own time limit or a stop is an error.
  Result<std::optional<std::string>> next();

  struct State;
  explicit LineStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Transport {
 public:
  // Builds the connection pool and checks the material; sends nothing.
  static Result<std::shared_ptr<Transport>> create(Config config, ClientOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its whole answer, whatever its status.
  Result<HttpResponse> send(const HttpRequest& request, Interrupt* interrupt = nullptr);
  // A GET whose answer streams. Succeeds once a 200 head arrived; any other
  // answer is read whole and returned as an Api error.
  Result<std::unique_ptr<LineStream>> open_lines(std::string target, Interrupt& interrupt);

  const Config& config() const noexcept;
  const ClientOptions& options() const noexcept;

  // Nudges `interrupt` whenever the server answers a request of any transport of the process
  // (with anything but a 5xx or a 429): something that waits for the server to come back need
  // not wait any longer. Stays until removed; the interrupt must outlive that.
  void nudge_on_answer(Interrupt& interrupt);
  void stop_nudging(Interrupt& interrupt);

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Api error for a non-success answer: its Status body, or the bare code
// with the start of the body when the body is no Status.
Error api_error(const HttpResponse& response);

}  // namespace morv_k8s::kube
