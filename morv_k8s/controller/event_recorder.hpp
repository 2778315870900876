#pragma once
// Kubernetes Events (events.k8s.io/v1) about the Gateways and routes this controller serves, so
// that `kubectl describe` shows why one is not served. They are a courtesy: recording one only
// queues it, a writer beside the controller sends the queue, and a write that fails is logged
// and dropped. Nothing waits for an event.
//
//   auto recorder = std::make_shared<EventRecorder>(client, controller_name, instance);
//   co_spawn(executor, EventRecorder::run(recorder), ...);
//   recorder->record({subject, EventKind::Warning, "Pending", "Programming", "cannot bind ..."});

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/kube/notify.hpp"

namespace morv_k8s::controller {

// The object an event is about.
struct EventSubject {
  std::string api_version;  // "gateway.networking.k8s.io/v1"
  std::string kind;         // "Gateway"
  std::string ns;
  std::string name;
  std::string uid;  // may be empty
};

enum class EventKind : std::uint8_t { Normal, Warning };

struct EventNote {
  EventSubject regarding;
  EventKind kind = EventKind::Normal;
  std::string reason;  // CamelCase, what happened: "Programmed", "Pending"
  std::string action;  // what the controller was doing: "Programming"
  std::string note;    // for people; cut to the API's 1 kB
};

// Decides which events go out: an event the same as one sent for the object within
// `repeat_after` is dropped, and each object has `burst` events, given back one per
// `refill`. A controller in a steady state sends none; one that flaps sends a few.
class EventLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  std::chrono::seconds repeat_after{600};
  std::size_t burst = 10;
  std::chrono::seconds refill{60};
  // Objects remembered at most; beyond, the one least recently heard of is forgotten.
  std::size_t most_objects = 4096;

  // Whether `e` goes out at `now`; true counts it as sent.
  bool admit(const EventNote& e, Clock::time_point now);

 private:
  struct Object {
    double tokens = 0;
    Clock::time_point filled{};
    Clock::time_point heard{};
    // (type, reason, note) -> when last sent.
    std::map<std::tuple<EventKind, std::string, std::string>, Clock::time_point> sent;
  };
  // "namespace/kind/name" -> its state.
  std::map<std::string, Object, std::less<>> objects_;
};

class EventRecorder {
 public:
  // `instance` names this process among its replicas (reportingInstance).
  EventRecorder(kube::Client client, std::string controller_name, std::string instance);

  // Queues the event, unless the limiter drops it or the queue is full. Any thread; never
  // blocks on the API server.
  void record(EventNote e);
  // Sends what is queued, one event at a time, until `stop`.
  static boost::asio::awaitable<void> run(std::shared_ptr<EventRecorder> self);
  void stop();

  // Events waiting at most; more are dropped.
  std::size_t most_queued = 256;

 private:
  kube::Client client_;
  std::string controller_name_;
  std::string instance_;
  kube::Notify wake_;
  std::mutex mu_;
  EventLimiter limiter_;         // guarded by mu_
  std::deque<EventNote> queue_;  // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
  std::uint64_t sequence_ = 0;   // guarded by mu_
  bool failing_ = false;         // the last write failed (the writer's coroutine only)
};

// The events.k8s.io/v1 Event of `e` as JSON: named `name`, in the namespace of the object,
// stamped `event_time` (RFC 3339 with microseconds).
std::string event_document(const EventNote& e, std::string_view name,
                           std::string_view controller_name, std::string_view instance,
                           std::string_view event_time);

// This process's name among its replicas: the host name, which is the pod's name in a pod.
std::string event_instance();

}  // namespace morv_k8s::controller
