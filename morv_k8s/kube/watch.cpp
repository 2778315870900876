#include "morv_k8s/kube/watch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Whether a failure is the server's being away or overloaded, which its next answer to anyone
// ends.
bool is_outage(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Transport:
    case Error::Kind::TimedOut:
      return true;
    case Error::Kind::Api:
      return error.code() >= 500 || error.code() == 429;
    default:
      return false;
  }
}

Error decode_error(std::string_view message) {
  return Error(Error::Kind::Decode, "error decoding response body: " + std::string(message));
}

const api::JsonValue* member_of(const api::JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// An object of any kind as the watch moves it: the cache's own shared pointer to a T. The list and
// watch machinery below handles every kind through this and the few functions of its KindOps, so
// that it is compiled once instead of once per kind.
using AnyObject = std::shared_ptr<const void>;

struct AnyPage {
  ListMeta metadata;
  std::vector<AnyObject> items;
};

struct AnyEvent {
  EventType type = EventType::Added;
  AnyObject object;              // Added, Modified, Deleted
  std::string resource_version;  // Bookmark
  ApiStatus status;              // Error
};

// What the watch needs to know of one kind.
struct KindOps {
  const ResourceIdentity& resource;
  const ObjectMeta& (*meta)(const void* object);
  // A whole list page; an error when any of it does not decode.
  std::expected<AnyPage, api::DecodeError> (*page)(std::string_view body);
  std::expected<AnyEvent, api::DecodeError> (*event)(std::string_view line);
  std::expected<AnyObject, api::DecodeError> (*object)(const api::JsonValue& value);
  // An object of which only the metadata decodes: its metadata alone, when it names the object.
  AnyObject (*named_only)(const api::JsonValue& value);
};

template <class T>
std::expected<AnyPage, api::DecodeError> decode_page(std::string_view body) {
  auto whole = api::deserialize<ObjectList<T>>(body);
  if (!whole) return std::unexpected(std::move(whole.error()));
  AnyPage out{std::move(whole->metadata), {}};
  out.items.reserve(whole->items.size());
  for (auto& obj : whole->items) out.items.push_back(std::make_shared<const T>(std::move(obj)));
  return out;
}

template <class T>
std::expected<AnyEvent, api::DecodeError> decode_event(std::string_view line) {
  auto event = api::deserialize<WatchEvent<T>>(line);
  if (!event) return std::unexpected(std::move(event.error()));
  AnyEvent out{event->type, nullptr, std::move(event->resource_version),
               std::move(event->status)};
  if (event->object) out.object = std::make_shared<const T>(std::move(*event->object));
  return out;
}

template <class T>
std::expected<AnyObject, api::DecodeError> decode_object(const api::JsonValue& value) {
  auto obj = api::deserialize<T>(value);
  if (!obj) return std::unexpected(std::move(obj.error()));
  return std::make_shared<const T>(std::move(*obj));
}

template <class T>
AnyObject named_only(const api::JsonValue& object) {
  const api::JsonValue* meta = member_of(object, "metadata");
  if (meta == nullptr) return nullptr;
  auto decoded = api::deserialize<ObjectMeta>(*meta);
  if (!decoded || !decoded->name || decoded->name->empty()) return nullptr;
  auto out = std::make_shared<T>();
  out->metadata = std::move(*decoded);
  return out;
}

template <class T>
const KindOps& ops_of() {
  static const KindOps ops{
      resource_of<T>(),
      [](const void* object) -> const ObjectMeta& {
        return static_cast<const T*>(object)->metadata;
      },
      &decode_page<T>,
      &decode_event<T>,
      &decode_object<T>,
      &named_only<T>,
  };
  return ops;
}

// The cache's write side of one kind, behind the calls the watch makes.
class AnyWriter {
 public:
  virtual ~AnyWriter() = default;
  virtual void restart() = 0;
  virtual void listed(AnyObject obj) = 0;
  virtual bool list_done() = 0;
  virtual void mark_ready() = 0;
  virtual void applied(AnyObject obj) = 0;
  virtual void deleted(const void* obj) = 0;
};

template <class T>
class KindWriter final : public AnyWriter {
 public:
  explicit KindWriter(Writer<T> writer) : writer_(std::move(writer)) {}
  void restart() override { writer_.restart(); }
  void listed(AnyObject obj) override {
    writer_.listed(std::static_pointer_cast<const T>(std::move(obj)));
  }
  bool list_done() override { return writer_.list_done(); }
  void mark_ready() override { writer_.mark_ready(); }
  void applied(AnyObject obj) override {
    writer_.applied(std::static_pointer_cast<const T>(std::move(obj)));
  }
  void deleted(const void* obj) override { writer_.deleted(*static_cast<const T*>(obj)); }

 private:
  Writer<T> writer_;
};

std::string object_name(const ObjectMeta& meta) {
  return meta.namespace_ ? *meta.namespace_ + "/" + meta.name.value_or("") : meta.name.value_or("");
}

struct WatchItem {
  // Skipped: an object that did not decode, of which only the metadata is known; it is not
  // (or no longer) in the collection as this client sees it.
  enum class Kind : std::uint8_t { Restart, Listed, Done, Applied, Deleted, Failed, Skipped };
  // Why an item Failed.
  enum class Failure : std::uint8_t {
    Other,
    Outage,  // no answer, or a 5xx or 429 one: the server is away or overloaded
    Absent,  // the list answered 404: the server does not serve the kind
  };
  Kind kind;
  AnyObject object;   // Listed, Applied, Deleted, Skipped
  std::string error;  // Failed: the whole watch-error text; Skipped: the reason
  Failure failure = Failure::Other;
};

// Layer 1 for one kind across the whole cluster, or in namespace `ns` when one is given and the
// kind is namespaced. Blocking; next() gives none once `stop` fired.
class ListWatch {
 public:
  ListWatch(const KindOps& ops, std::shared_ptr<Transport> transport, Interrupt& stop,
            std::string ns)
      : ops_(ops), transport_(std::move(transport)), stop_(stop), ns_(std::move(ns)) {}
  std::optional<WatchItem> next();
  // The API server's URL, for the first error message.
  const std::string& server() const { return transport_->config().server; }
  // The namespace watched; empty: every namespace.
  const std::string& ns() const { return ns_; }
  // Whether the last failure was a watch position the server no longer has (410 Gone), after
  // which the next item starts a list; asking forgets it.
  bool take_expired() { return std::exchange(expired_, false); }

 private:
  enum class State : std::uint8_t { Empty, Paging, Listed, Watching };
  using Item = WatchItem;

  std::string list_target() const;
  std::string watch_target() const;
  static Item failed(std::string text, const Error* cause = nullptr);
  // A list page whose items do not all decode, item by item; the items that do not are added
  // to `skipped_`.
  Result<AnyPage> decode_leniently(std::string_view body);
  // A watch event whose object does not decode: the item it stands for, if it names its object.
  std::optional<Item> undecodable_event(std::string_view line);

  const KindOps& ops_;
  std::shared_ptr<Transport> transport_;
  Interrupt& stop_;
  std::string ns_;
  State state_ = State::Empty;
  bool expired_ = false;
  // Paging
  bool fetched_ = false;
  std::string continue_;
  std::string list_version_;
  std::deque<AnyObject> page_;
  std::deque<Item> skipped_;
  // Watching: the resume position.
  std::string version_;
  std::unique_ptr<LineStream> stream_;
};

WatchItem ListWatch::failed(std::string text, const Error* cause) {
  Item item{Item::Kind::Failed, nullptr, std::move(text)};
  if (cause != nullptr && is_outage(*cause)) item.failure = Item::Failure::Outage;
  return item;
}

Result<AnyPage> ListWatch::decode_leniently(std::string_view body) {
  auto value = api::parse_json_value(body);
  if (!value) return std::unexpected(decode_error(value.error().message));
  if (!value->is_object()) return std::unexpected(decode_error("a list is not a JSON object"));
  AnyPage out;
  for (const auto& [key, member] : value->as_object()) {
    if (key == "metadata") {
      auto meta = api::deserialize<ListMeta>(member);
      if (!meta) return std::unexpected(decode_error(meta.error().message));
      out.metadata = std::move(*meta);
    } else if (key == "items" && member.is_array()) {
      for (const auto& item : member.as_array()) {
        auto obj = ops_.object(item);
        if (obj) {
          out.items.push_back(std::move(*obj));
          continue;
        }
        // An object without a name could not even be left out by name: the list fails.
        auto named = ops_.named_only(item);
        if (!named) return std::unexpected(decode_error(obj.error().message));
        skipped_.push_back(Item{Item::Kind::Skipped, std::move(named), obj.error().message});
      }
    }
  }
  return out;
}

std::optional<WatchItem> ListWatch::undecodable_event(std::string_view line) {
  auto value = api::parse_json_value(line);
  if (!value) return std::nullopt;
  const api::JsonValue* type = member_of(*value, "type");
  const api::JsonValue* object = member_of(*value, "object");
  if (type == nullptr || object == nullptr || !type->is_string()) return std::nullopt;
  const bool deleted = type->as_string() == "DELETED";
  if (!deleted && type->as_string() != "ADDED" && type->as_string() != "MODIFIED") {
    return std::nullopt;
  }
  // The reason as a list would give it, without a position in the event's text, so that the
  // object is named once whichever way it came.
  auto decoded = ops_.object(*object);
  if (decoded) return std::nullopt;
  auto named = ops_.named_only(*object);
  if (!named) return std::nullopt;
  const auto& version = ops_.meta(named.get()).resourceVersion;
  if (!version || version->empty()) return std::nullopt;
  version_ = *version;
  return Item{deleted ? Item::Kind::Deleted : Item::Kind::Skipped, std::move(named),
              std::move(decoded.error().message)};
}

std::string ListWatch::list_target() const {
  // No resourceVersion: the server answers from its current state.
  std::string target = collection_path(ops_.resource, ns_);
  target += fmt::format("?limit={}", kListPageSize);
  if (!continue_.empty()) target += "&continue=" + percent_encode(continue_);
  return target;
}

std::string ListWatch::watch_target() const {
  return fmt::format("{}?watch=true&resourceVersion={}&allowWatchBookmarks=true&timeoutSeconds={}",
                     collection_path(ops_.resource, ns_), percent_encode(version_),
                     transport_->options().watch_timeout.count());
}

std::optional<WatchItem> ListWatch::next() {
  for (;;) {
    if (stop_.stopped()) return std::nullopt;
    switch (state_) {
      case State::Empty:
        state_ = State::Paging;
        fetched_ = false;
        continue_.clear();
        list_version_.clear();
        page_.clear();
        skipped_.clear();
        return Item{Item::Kind::Restart, nullptr, {}};

      case State::Paging: {
        if (!skipped_.empty()) {
          Item item = std::move(skipped_.front());
          skipped_.pop_front();
          return item;
        }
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
        auto answer = transport_->send(HttpRequest{"GET", list_target()}, &stop_);
        if (!answer) {
          if (answer.error().kind() == Error::Kind::Stopped) return std::nullopt;
          state_ = State::Empty;
          return failed(with_cause(kListFailed, answer.error()), &answer.error());
        }
        if (answer->status < 200 || answer->status > 299) {
          const Error error = api_error(*answer);
          state_ = State::Empty;
          Item item = failed(with_cause(kListFailed, error), &error);
          // The collection itself is not found: the server serves no such kind (or version).
          if (answer->status == 404) item.failure = Item::Failure::Absent;
          return item;
        }
        // Whole, as every page should; else item by item, leaving out what does not decode.
        auto whole = ops_.page(answer->body);
        auto page = whole ? Result<AnyPage>(std::move(*whole)) : decode_leniently(answer->body);
        if (!page) {
          skipped_.clear();
          state_ = State::Empty;
          return failed(with_cause(kListFailed, page.error()));
        }
        fetched_ = true;
        continue_ = std::move(page->metadata.continue_token);
        // Only the last page's version counts; the whole list is as of it.
        list_version_ = std::move(page->metadata.resource_version);
        for (auto& obj : page->items) page_.push_back(std::move(obj));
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
          Item item = failed(with_cause(kWatchStartFailed, stream.error()), &stream.error());
          // The kind went while it was watched (its CRD deleted): as at start-up, it is listed
          // again until it is served, and its objects are gone with it.
          if (stream.error().code() == 404) {
            state_ = State::Empty;
            item.failure = Item::Failure::Absent;
          }
          return item;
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
          return failed(with_cause(kWatchStreamFailed, line.error()), &line.error());
        }
        if (!*line) {
          // The server ended this watch request: open the next one silently.
          stream_.reset();
          state_ = State::Listed;
          continue;
        }
        auto event = ops_.event(**line);
        if (!event) {
          // An object that does not decode is left out, and the watch goes on behind it.
          if (auto item = undecodable_event(**line)) return item;
          return failed(fmt::format("{}error decoding watch event: {}", kWatchStreamFailed,
                                    event.error().message));
        }
        switch (event->type) {
          case EventType::Added:
          case EventType::Modified:
          case EventType::Deleted: {
            const auto& version = ops_.meta(event->object.get()).resourceVersion;
            if (!version || version->empty()) return failed(std::string(kNoResourceVersion));
            version_ = *version;
            const auto kind =
                event->type == EventType::Deleted ? Item::Kind::Deleted : Item::Kind::Applied;
            return Item{kind, std::move(event->object), {}};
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

// Runs layers 2 to 4 and the task over `source` until it gives none.
void run_watch(ListWatch& source, const KindOps& ops, AnyWriter& writer, Clock& clock,
               Interrupt& stop, Notify& wake, const WatchOptions& options) {
  using Kind = WatchItem::Kind;
  using Failure = WatchItem::Failure;
  const std::string_view plural = ops.resource.plural;
  Backoff backoff;
  std::optional<std::chrono::milliseconds> delay;
  // The server answered the last list with 404: the kind is not served.
  bool absent = false;
  // A list is being gathered (from its restart marker to its end).
  bool listing = false;
  // The objects left out as undecodable, each with the reason last logged for it, and those of
  // them the list being gathered left out again.
  std::map<world::ObjectKey, std::string> left_out;
  std::set<world::ObjectKey> left_out_again;
  for (;;) {
    // Back-off: the read after an error waits; the delay counts from the error. A wait after an
    // outage ends as soon as the server answers another request: the back-off starts over.
    if (delay) {
      if (!clock.sleep_for(*delay, stop)) return;
      if (stop.nudged()) backoff.reset();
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
      if (!source.take_expired()) {
        delay = backoff.next(clock.now());
        stop.accept_nudges(item->failure == Failure::Outage);
      }
    } else if (item->kind != Kind::Restart) {
      backoff.reset();
    }
    const auto forget = [&](const AnyObject& obj) {
      if (!left_out.empty()) left_out.erase(world::key_of(ops.meta(obj.get())));
    };
    // Cache update, then the wake-up, so a woken pass sees the change. Listed objects
    // only fill the writer's buffer: the list wakes the loop once it is the cache's content,
    // when it listed anything or left objects out (they went while no watch ran). A pass
    // woken earlier would read the old content and, with nothing to wake it again, keep it.
    switch (item->kind) {
      case Kind::Restart:
        writer.restart();
        listing = true;
        left_out_again.clear();
        break;
      case Kind::Listed:
        forget(item->object);
        writer.listed(std::move(item->object));
        break;
      case Kind::Done:
        listing = false;
        std::erase_if(left_out,
                      [&](const auto& entry) { return !left_out_again.contains(entry.first); });
        if (absent) {
          absent = false;
          if (options.tells_served) {
            events().info("resource served; watching", morv_core::event::kv("resource", plural));
          }
        }
        telemetry::control().set_resource_served(plural, true);
        // The wake-up comes before readiness, so whoever waited for that finds it stored.
        if (writer.list_done()) wake.notify_one();
        writer.mark_ready();
        break;
      case Kind::Applied:
        forget(item->object);
        writer.applied(std::move(item->object));
        wake.notify_one();
        break;
      case Kind::Deleted:
        forget(item->object);
        writer.deleted(item->object.get());
        wake.notify_one();
        break;
      case Kind::Skipped: {
        const ObjectMeta& meta = ops.meta(item->object.get());
        auto key = world::key_of(meta);
        if (auto was = left_out.find(key); was == left_out.end() || was->second != item->error) {
          events().error("object left out: it cannot be decoded",
                         morv_core::event::kv("resource", plural),
                         morv_core::event::kv("object", object_name(meta)),
                         morv_core::event::kv("err", item->error));
          left_out.insert_or_assign(key, item->error);
        }
        if (listing) {
          left_out_again.insert(std::move(key));
        } else {
          // Whatever version was cached before is gone with it.
          writer.deleted(item->object.get());
          wake.notify_one();
        }
        break;
      }
      case Kind::Failed:
        if (item->failure == Failure::Absent) {
          if (!absent) {
            absent = true;
            telemetry::control().set_resource_served(plural, false, options.crd);
            const std::string_view what =
                options.optional
                    ? "resource not served; it is not watched until its CRD is installed"
                    : "resource not served; nothing is programmed until its CRD is installed";
            if (options.tells_served) {
              events().error(what, morv_core::event::kv("resource", plural),
                             morv_core::event::kv("crd", options.crd),
                             morv_core::event::kv("install", options.install));
            }
          }
          if (options.optional) {
            // Its objects (if the CRD went) are gone with it, and the kind holds up nothing.
            listing = false;
            writer.restart();
            if (writer.list_done()) wake.notify_one();
            writer.mark_ready();
            break;
          }
        }
        // The watches share one message: the resource (and the namespace of a watch of one)
        // tells an operator which one failed. The first of the process also names the server,
        // which every later one shares.
        if (events().enabled(morv_core::event::Level::Warn)) {
          std::vector<morv_core::event::Field> fields{{"resource", std::string(plural)}};
          if (!source.ns().empty()) fields.push_back({"namespace", source.ns()});
          if (!server_named().exchange(true)) fields.push_back({"server", source.server()});
          fields.push_back({"err", item->error});
          events().emit(morv_core::event::Level::Warn, "watch error", fields);
        }
        telemetry::control().watch_error(plural);
        break;
    }
  }
}

// One watch task: layers 1 to 4 until `stop` fires. The writer ends with the task, failing
// readiness waits if no list completed.
void run_task(const KindOps& ops, const std::shared_ptr<Transport>& transport,
              std::unique_ptr<AnyWriter> writer, Clock& clock, Notify& wake,
              const WatchOptions& options, std::string ns, Interrupt& stop) {
  // Any answer of the server ends a back-off after an outage.
  transport->nudge_on_answer(stop);
  struct StopNudging {
    Transport& transport;
    Interrupt& stop;
    ~StopNudging() { transport.stop_nudging(stop); }
  } const stop_nudging{*transport, stop};
  ListWatch source(ops, transport, stop, std::move(ns));
  run_watch(source, ops, *writer, clock, stop, wake, options);
}

}  // namespace

template <class T>
Reader<T> spawn_watch(Client client, std::shared_ptr<Notify> wake, WatchOptions options) {
  // A kind of the whole cluster has no namespaces to pick from.
  std::vector<std::string> namespaces;
  if (resource_of<T>().scope == Scope::Namespaced) namespaces = std::move(options.namespaces);
  if (namespaces.empty()) namespaces.emplace_back();
  auto cache = make_shared_cache<T>(namespaces.size());
  auto clock = options.clock ? std::move(options.clock) : std::make_shared<SystemClock>();
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    std::string name = fmt::format("watch-{}", resource_of<T>().plural);
    if (!namespaces[i].empty()) name += "-" + namespaces[i];
    // Whether the server serves the kind is the same in every namespace: said once.
    options.tells_served = i == 0;
    client.start_task(
        std::move(name),
        [transport = client.transport(),
         writer = std::make_unique<KindWriter<T>>(std::move(cache.writers[i])), wake, clock,
         options, ns = std::move(namespaces[i])](Interrupt& stop) mutable {
          run_task(ops_of<T>(), transport, std::move(writer), *clock, *wake, options,
                   std::move(ns), stop);
        });
  }
  return cache.reader;
}

#define MORV_KUBE_WATCH_INSTANTIATE(T) \
  template Reader<T> spawn_watch<T>(Client, std::shared_ptr<Notify>, WatchOptions);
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
MORV_KUBE_WATCH_INSTANTIATE(api::ListenerSet)
MORV_KUBE_WATCH_INSTANTIATE(api::TcpRoute)
MORV_KUBE_WATCH_INSTANTIATE(api::UdpRoute)
#undef MORV_KUBE_WATCH_INSTANTIATE

}  // namespace morv_k8s::kube
