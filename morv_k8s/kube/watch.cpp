#include "morv_k8s/kube/watch.hpp"

#include <fmt/format.h>

#include <atomic>

#include "morv_core/event.hpp"
#include "morv_k8s/kube/events.hpp"
#include "morv_k8s/telemetry.hpp"

namespace morv_k8s::kube {

namespace {

std::atomic<bool>& server_named() {
  static std::atomic<bool> named{false};
  return named;
}

std::string with_cause(std::string_view text, const Error& cause) {
  std::string out(text);
  out += cause.message();
  return out;
}

}  // namespace

template <class T>
ListWatch<T>::ListWatch(std::shared_ptr<Transport> transport, Interrupt& stop)
    : transport_(std::move(transport)), stop_(stop) {}

template <class T>
std::string ListWatch<T>::list_target() const {
  // No resourceVersion: the server answers from its current state.
  std::string target = collection_path(resource_of<T>());
  target += fmt::format("?limit={}", kListPageSize);
  if (!continue_.empty()) target += "&continue=" + percent_encode(continue_);
  return target;
}

template <class T>
std::string ListWatch<T>::watch_target() const {
  return fmt::format("{}?watch=true&resourceVersion={}&allowWatchBookmarks=true&timeoutSeconds={}",
                     collection_path(resource_of<T>()), percent_encode(version_),
                     transport_->options().watch_timeout.count());
}

template <class T>
std::optional<WatchItem<T>> ListWatch<T>::next() {
  for (;;) {
    if (stop_.stopped()) return std::nullopt;
    switch (state_) {
      case State::Empty:
        state_ = State::Paging;
        fetched_ = false;
        continue_.clear();
        list_version_.clear();
        page_.clear();
        return Item{Item::Kind::Restart, nullptr, {}};

      case State::Paging: {
        if (!page_.empty()) {
          auto obj = std::move(page_.front());
          page_.pop_front();
          return Item{Item::Kind::Listed, std::move(obj), {}};
        }
        if (fetched_ && continue_.empty()) {
          if (list_version_.empty()) {
            state_ = State::Empty;
            return failed(std::string(kNoResourceVersion));
          }
          version_ = list_version_;
          state_ = State::Listed;
          return Item{Item::Kind::Done, nullptr, {}};
        }
        auto page = detail::decode_answer<ObjectList<T>>(
            transport_->send(HttpRequest{"GET", list_target()}, &stop_));
        if (!page) {
          if (page.error().kind() == Error::Kind::Stopped) return std::nullopt;
          state_ = State::Empty;
          return failed(with_cause(kListFailed, page.error()));
        }
        fetched_ = true;
        continue_ = std::move(page->metadata.continue_token);
        // Only the last page's version counts; the whole list is as of it.
        list_version_ = std::move(page->metadata.resource_version);
        for (auto& obj : page->items) page_.push_back(std::make_shared<const T>(std::move(obj)));
        continue;
      }

      case State::Listed: {
        auto stream = transport_->open_lines(watch_target(), stop_);
        if (!stream) {
          if (stream.error().kind() == Error::Kind::Stopped) return std::nullopt;
          // A resume position the server no longer has cannot be watched from:
          // list again.
          if (stream.error().code() == 410) {
            state_ = State::Empty;
            expired_ = true;
          }
          return failed(with_cause(kWatchStartFailed, stream.error()));
        }
        stream_ = std::move(*stream);
        state_ = State::Watching;
        continue;
      }

      case State::Watching: {
        auto line = stream_->next();
        if (!line) {
          if (line.error().kind() == Error::Kind::Stopped) return std::nullopt;
          stream_.reset();
          state_ = State::Listed;
          return failed(with_cause(kWatchStreamFailed, line.error()));
        }
        if (!*line) {
          // The server ended this watch request: open the next one silently.
          stream_.reset();
          state_ = State::Listed;
          continue;
        }
        auto event = api::deserialize<WatchEvent<T>>(**line);
        if (!event) {
          return failed(fmt::format("{}error decoding watch event: {}", kWatchStreamFailed,
                                    event.error().message));
        }
        switch (event->type) {
          case EventType::Added:
          case EventType::Modified:
          case EventType::Deleted: {
            const auto& version = event->object->metadata.resourceVersion;
            if (!version || version->empty()) return failed(std::string(kNoResourceVersion));
            version_ = *version;
            const auto kind =
                event->type == EventType::Deleted ? Item::Kind::Deleted : Item::Kind::Applied;
            return Item{kind, std::make_shared<const T>(std::move(*event->object)), {}};
          }
          case EventType::Bookmark:
            if (!event->resource_version.empty()) version_ = std::move(event->resource_version);
            continue;
          case EventType::Error: {
            if (event->status.code == 410) {
              stream_.reset();
              state_ = State::Empty;
              expired_ = true;
            }
            return failed(std::string(kWatchErrorEvent) + to_string(event->status));
          }
        }
        continue;
      }
    }
  }
}

template <class T>
void run_watch(ListWatch<T>& source, Writer<T>& writer, Clock& clock, Interrupt& stop,
               Notify& wake) {
  using Kind = typename WatchItem<T>::Kind;
  Backoff backoff;
  std::optional<std::chrono::milliseconds> delay;
  for (;;) {
    // Back-off: the read after an error waits; the delay counts from the error.
    if (delay) {
      if (!clock.sleep_for(*delay, stop)) return;
      delay.reset();
    }
    auto item = source.next();
    if (!item) return;
    // Only an answer with content is a success: a list that starts (the restart marker) and
    // fails again must not start the delays over, or an unreachable server is asked, and the
    // failure logged, several times a second for ever.
    // A watch position that expired (the server was away, or compacted its history) is not a
    // fault of the server: the list that replaces it goes out at once, or changes made meanwhile
    // would wait out a back-off that the outage itself drove up.
    if (item->kind == Kind::Failed) {
      if (!source.take_expired()) delay = backoff.next(clock.now());
    } else if (item->kind != Kind::Restart) {
      backoff.reset();
    }
    // Cache update, then the wake-up, so a woken pass sees the change. Listed objects
    // only fill the writer's buffer: the list wakes the loop once it is the cache's content,
    // when it listed anything or left objects out (they went while no watch ran). A pass
    // woken earlier would read the old content and, with nothing to wake it again, keep it.
    switch (item->kind) {
      case Kind::Restart:
        writer.restart();
        break;
      case Kind::Listed:
        writer.listed(item->object);
        break;
      case Kind::Done:
        // The wake-up comes before readiness, so whoever waited for that finds it stored.
        if (writer.list_done()) wake.notify_one();
        writer.mark_ready();
        break;
      case Kind::Applied:
        writer.applied(item->object);
        wake.notify_one();
        break;
      case Kind::Deleted:
        writer.deleted(*item->object);
        wake.notify_one();
        break;
      case Kind::Failed:
        // The watches share one message: the resource tells an operator which one failed.
        // The first of the process also names the server, which every later one shares.
        if (!server_named().exchange(true)) {
          events().warn("watch error", morv_core::event::kv("resource", resource_of<T>().plural),
                        morv_core::event::kv("server", source.server()),
                        morv_core::event::kv("err", item->error));
        } else {
          events().warn("watch error", morv_core::event::kv("resource", resource_of<T>().plural),
                        morv_core::event::kv("err", item->error));
        }
        telemetry::control().watch_error(resource_of<T>().plural);
        break;
    }
  }
}

template <class T>
Reader<T> spawn_watch(Client client, std::shared_ptr<Notify> wake, WatchOptions options) {
  auto cache = make_cache<T>();
  auto clock = options.clock ? std::move(options.clock) : std::make_shared<SystemClock>();
  client.start_task(fmt::format("watch-{}", resource_of<T>().plural),
                    [transport = client.transport(), writer = std::move(cache.writer),
                     wake = std::move(wake), clock = std::move(clock)](Interrupt& stop) mutable {
                      // The writer ends with the task, failing readiness waits if no list
                      // completed.
                      Writer<T> own = std::move(writer);
                      ListWatch<T> source(std::move(transport), stop);
                      run_watch(source, own, *clock, stop, *wake);
                    });
  return cache.reader;
}

#define MORV_KUBE_WATCH_INSTANTIATE(T)                                              \
  template class ListWatch<T>;                                                      \
  template Reader<T> spawn_watch<T>(Client, std::shared_ptr<Notify>, WatchOptions); \
  template void run_watch<T>(ListWatch<T>&, Writer<T>&, Clock&, Interrupt&, Notify&);
MORV_KUBE_WATCH_INSTANTIATE(api::GatewayClass)
MORV_KUBE_WATCH_INSTANTIATE(api::Gateway)
MORV_KUBE_WATCH_INSTANTIATE(api::HttpRoute)
MORV_KUBE_WATCH_INSTANTIATE(api::ReferenceGrant)
MORV_KUBE_WATCH_INSTANTIATE(Service)
MORV_KUBE_WATCH_INSTANTIATE(EndpointSlice)
MORV_KUBE_WATCH_INSTANTIATE(Secret)
MORV_KUBE_WATCH_INSTANTIATE(Namespace)
MORV_KUBE_WATCH_INSTANTIATE(api::TlsRoute)
MORV_KUBE_WATCH_INSTANTIATE(api::GrpcRoute)
MORV_KUBE_WATCH_INSTANTIATE(api::TrafficPolicy)
MORV_KUBE_WATCH_INSTANTIATE(api::AuthPolicy)
MORV_KUBE_WATCH_INSTANTIATE(api::BackendTlsPolicy)
MORV_KUBE_WATCH_INSTANTIATE(ConfigMap)
#undef MORV_KUBE_WATCH_INSTANTIATE

}  // namespace morv_k8s::kube
