/*
 * Turns the statuses computed by a pass into status patches on the API server, and sends a patch
 * only where the stored status would change. post() leaves the newest statuses behind mu and wakes
 * run(), which hands them to write() and retries with a growing delay while writes fail. write()
 * takes one kind of object after another and spreads its items over a few concurrent coroutines;
 * each works out the present status, merges the desired one into it, compares, patches, and
 * records what it wrote. These records, guarded by written_mu, bridge the time until the caches
 * show the write, and the refusals, under their own mutex, keep an invalid document from being
 * sent again. A lost lease, a stop or newer statuses end a pass early.
 */
#include "morv_k8s/controller/status_writer.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/controller/events.hpp"
#include "morv_k8s/lower/status.hpp"
#include "morv_k8s/telemetry.hpp"

namespace morv_k8s::controller {

namespace {

using morv_core::event::kv;

// Refused: not sent, the same document having been refused as invalid at this version.
enum class Outcome : std::uint8_t { Ok, Gone, Failed, Refused };

// The code of an answer that refuses the document itself, which no retry can change.
constexpr std::uint16_t kInvalid = 422;

// The patch documents: compact JSON, keys of every object in ascending byte order, so that
// equal documents give equal texts.
std::string class_document(std::span<const kube::Condition> conditions) {
  std::string out = R"({"status":{"conditions":)";
  kube::serialize(conditions, out);
  out += "}}";
  return out;
}

std::string listener_set_document(const api::ListenerSetStatus& status) {
  std::string out = R"({"status":)";
  api::serialize(status, out);
  out += '}';
  return out;
}

std::string gateway_document(const api::GatewayStatus& status) {
  std::string out = R"({"status":)";
  api::serialize(status, out);
  out += '}';
  return out;
}

// `{"status":{"<list>":[...]}}` for the entries of a route's parents or a policy's ancestors.
template <class Entry>
std::string entries_document(std::string_view list, const std::vector<Entry>& entries) {
  // The list name goes in unescaped, so it must be a plain key. With "parents" and no entries the
  // text is {"status":{"parents":[]}}, which as a merge patch empties the stored list.
  std::string out = R"({"status":{")";
  out += list;
  out += R"(":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    api::serialize(entries[i], out);
  }
  out += "]}}";
  return out;
}

std::string policy_document(const std::vector<api::PolicyAncestorStatus>& ancestors) {
  std::string out = R"({"status":{"ancestors":[)";
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    if (i > 0) out += ',';
    api::serialize(ancestors[i], out);
  }
  out += "]}}";
  return out;
}

// The object of a status write, as its events name it.
template <class T>
EventSubject subject_of(const world::ObjectKey& key, const std::optional<std::string>& uid) {
  // An object whose uid is not known, such as one absent from the cache, gets an empty uid in its
  // events.
  const auto& id = kube::resource_of<T>();
  return EventSubject{std::string(id.api_version), std::string(id.kind), key.namespace_, key.name,
                      uid.value_or("")};
}

// Sends one status merge patch and reports its outcome. The documents set whole lists, so a
// patch sent twice changes nothing, and it may go on a kept-alive connection.
// A document refused as invalid for the object at `version` is not sent again.
template <class T>
boost::asio::awaitable<Outcome> patch(const kube::Api<T>& api, const std::string& name,
                                      const std::string& document, std::string_view kind,
                                      const world::ObjectKey& key, EventRecorder* recorder,
                                      const std::optional<std::string>& uid,
                                      StatusWriter::Refusals& refusals,
                                      const std::optional<std::string>& version) {
  // Asked before anything is sent, so a standing refusal costs no request and does not repeat the
  // log line, the metric or the event of the first one.
  if (refusals.stands(kind, key, document, version)) co_return Outcome::Refused;
  auto answer = co_await api.async_patch_status(name, document, true);
  if (answer) {
    // Once the server has taken a document, an earlier refusal for this object no longer says
    // anything about it.
    refusals.forget(kind, key);
    co_return Outcome::Ok;
  }
  // The object being gone is an ordinary race with its deletion: it is logged at debug level and
  // does not count as a failure to retry.
  if (answer.error().is_not_found()) {
    refusals.forget(kind, key);
    events().debug("object went away before its status could be written", kv("kind", kind),
                   kv("key", world::to_string(key)));
    co_return Outcome::Gone;
  }
  // Decides three things below: the hint in the log, whether the refusal is noted, and whether the
  // caller sees Refused or Failed.
  const bool invalid = answer.error().code() == kInvalid;
  events().error("could not write status", kv("kind", kind), kv("key", world::to_string(key)),
                 kv("err", answer.error()),
                 kv("again", invalid ? "once the object or its status changes" : "soon"));
  telemetry::control().status_write_failed(kind);
  // Noted under the version the caller read before the patch, the same one stands() will be asked
  // about while the cached object is unchanged.
  if (invalid) refusals.note(kind, key, document, version);
  // A cluster-scoped object has no namespace for its events to go in.
  if (recorder && !key.namespace_.empty()) {
    recorder->record({subject_of<T>(key, uid), EventKind::Warning, "StatusWriteFailed",
                      "WritingStatus",
                      "the API server did not take the status this controller wrote: " +
                          answer.error().message()});
  }
  // Refused does not ask for a retry, since write() counts Failed alone; sending the same invalid
  // document again would bring the same answer.
  co_return invalid ? Outcome::Refused : Outcome::Failed;
}

const kube::Condition* condition_named(std::span<const kube::Condition> conditions,
                                       std::string_view type) {
  // The pointer returned points into the caller's conditions, so it holds only as long as that
  // storage is neither changed nor freed.
  const auto it = std::ranges::find(conditions, type, &kube::Condition::type);
  return it == conditions.end() ? nullptr : &*it;
}

// Whether a condition came to be, or changed its status, reason or message.
bool condition_moved(const kube::Condition* before, const kube::Condition* after) {
  // Transition time and observed generation are left out, so a status that differs in these alone
  // raises no event. A condition that vanished does not count as moved either, which is why
  // callers may use `after` without a null check once this holds.
  return after != nullptr && (before == nullptr || before->status != after->status ||
                              before->reason != after->reason || before->message != after->message);
}

// The events of a Gateway status written over `before`: its Programmed condition whenever it
// changes, and a listener that stopped being programmed while the Gateway still is (when the
// Gateway is not, its own condition says why).
void tell_gateway(EventRecorder& recorder, const EventSubject& subject,
                  const api::GatewayStatus& before, const api::GatewayStatus& after) {
  const kube::Condition* was = condition_named(before.conditions, "Programmed");
  const kube::Condition* now = condition_named(after.conditions, "Programmed");
  if (condition_moved(was, now)) {
    // A condition that stays True with a new reason or message is passed over; False to True, or a
    // first True, gives a Normal event. Any other status, Unknown included, gives a Warning.
    if (now->status == "True") {
      if (!was || was->status != "True") {
        recorder.record({subject, EventKind::Normal, now->reason, "Programming", now->message});
      }
    } else {
      recorder.record({subject, EventKind::Warning, now->reason, "Programming",
                       "Programmed " + now->status + ": " + now->message});
    }
  }
  // A Gateway without a Programmed condition still has its listeners looked at; one whose
  // condition is not True ends here, so that one cause does not give an event for each listener as
  // well.
  if (now && now->status != "True") return;
  for (const api::ListenerStatus& listener : after.listeners) {
    const kube::Condition* l_now = condition_named(listener.conditions, "Programmed");
    if (!l_now || l_now->status == "True") continue;
    // There is no break in the search, so if several earlier listeners share the name, the last
    // one is compared against.
    const api::ListenerStatus* old = nullptr;
    for (const auto& l : before.listeners) {
      if (l.name == listener.name) old = &l;
    }
    const kube::Condition* l_was = old ? condition_named(old->conditions, "Programmed") : nullptr;
    // Without this, a listener that stays unprogrammed for the same reason would be reported again
    // on each write of the Gateway's status.
    if (!condition_moved(l_was, l_now)) continue;
    recorder.record(
        {subject, EventKind::Warning, l_now->reason, "Programming",
         "listener " + listener.name + " Programmed " + l_now->status + ": " + l_now->message});
  }
}

// "Gateway ns/name", with the listener or port the reference selects.
std::string parent_text(const api::ParentReference& ref, std::string_view route_namespace) {
  // A reference without a namespace means the route's own. For a route in "shop", name "web" with
  // sectionName "https" gives "Gateway shop/web listener https".
  std::string out = ref.kind.value_or("Gateway") + " " +
                    (ref.namespace_ ? *ref.namespace_ : std::string(route_namespace)) + "/" +
                    ref.name;
  if (ref.sectionName) out += " listener " + *ref.sectionName;
  if (ref.port) out += " port " + std::to_string(*ref.port);
  return out;
}

// The events of a route's parent entries written over `before`: an entry that comes to be
// refused or to have references it cannot use, and one that is well again after that.
void tell_route(EventRecorder& recorder, const EventSubject& subject,
                const std::vector<api::RouteParentStatus>& before,
                const std::vector<api::RouteParentStatus>& after,
                const std::string& controller_name) {
  for (const api::RouteParentStatus& entry : after) {
    // Entries of other controllers are carried along in the list, but their events are not this
    // controller's to tell.
    if (entry.controllerName != controller_name) continue;
    const api::RouteParentStatus* old = nullptr;
    for (const auto& e : before) {
      if (e.parentRef == entry.parentRef && e.controllerName == controller_name) old = &e;
    }
    // The two conditions are judged apart, so one write can give two events for the same parent.
    for (std::string_view type : {"Accepted", "ResolvedRefs"}) {
      const kube::Condition* now = condition_named(entry.conditions, type);
      const kube::Condition* was = old ? condition_named(old->conditions, type) : nullptr;
      // Past this line `now` is not null, as condition_moved() is false for a missing later
      // condition.
      if (!condition_moved(was, now)) continue;
      const std::string where = " on " + parent_text(entry.parentRef, subject.ns);
      if (now->status != "True") {
        recorder.record({subject, EventKind::Warning, now->reason, "Attaching",
                         std::string(type) + " " + now->status + where + ": " + now->message});
      } else if (was && was->status != "True") {
        recorder.record({subject, EventKind::Normal, now->reason, "Attaching",
                         std::string(type) + " True" + where});
      }
    }
  }
}

template <class T>
kube::Api<T> api_for(const kube::Client& client, const world::ObjectKey& key) {
  // An empty namespace marks a cluster-scoped object, the same convention patch() relies on when
  // it decides about events.
  if (key.namespace_.empty()) return kube::Api<T>::all(client);
  return kube::Api<T>::namespaced(client, key.namespace_);
}

// The status the object has now: the cached one, unless the caches have not yet seen what this
// writer last wrote for it.
template <class S, class Obj, class StatusOf>
S current(const std::map<world::ObjectKey, StatusWriter::Written<S>>& written,
          const world::ObjectKey& key, const std::shared_ptr<const Obj>& live, StatusOf status_of) {
  // version_before is the version the cache showed when the patch was made. If the patch was made
  // at version 10, the record counts while the cache still says 10; once it shows another version,
  // the cached status is taken again, with whatever others have written since.
  auto it = written.find(key);
  if (it != written.end() &&
      (!live || live->metadata.resourceVersion == it->second.version_before)) {
    return it->second.status;
  }
  // An object neither recorded nor cached starts from an empty status, so whatever is desired
  // counts as new.
  return live ? status_of(*live) : S{};
}

template <class Obj>
std::optional<std::string> version_of(const std::shared_ptr<const Obj>& live) {
  // The result is empty both for an object not in the cache and for one that carries no version;
  // comparisons treat two empty versions as equal.
  return live ? live->metadata.resourceVersion : std::nullopt;
}

template <class Obj>
std::optional<std::string> uid_of(const std::shared_ptr<const Obj>& live) {
  return live ? live->metadata.uid : std::nullopt;
}

// The first stored listener of that name, or none.
const api::ListenerStatus* stored_listener(const api::GatewayStatus& stored,
                                           const std::string& name) {
  for (const auto& l : stored.listeners) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// This controller's desired entries put among the stored ones, each where it stood.
template <class Entry, class Ref>
std::vector<Entry> merge_entries(const std::vector<Entry>& stored,
                                 const std::vector<Entry>& desired,
                                 const std::string& controller_name, Ref Entry::*ref) {
  // Keeping stored entries in their places matters because documents are compared as text, where
  // another order would look like a change. Stored [A ours, X other's, B ours] with desired [B, C]
  // gives [X, B, C]: A is dropped, X is copied, B is merged in place, and C is appended.
  std::vector<Entry> out;
  out.reserve(stored.size() + desired.size());
  // One flag for each desired entry, telling whether it has already taken the place of a stored
  // one.
  std::vector<bool> placed(desired.size(), false);
  for (const auto& old : stored) {
    if (old.controllerName != controller_name) {
      out.push_back(old);
      continue;
    }
    const auto same = std::ranges::find_if(desired, [&](const Entry& e) { return e.*ref == old.*ref; });
    // Equals desired.size() when nothing matched, so the test against end() has to come before
    // placed[i] is read.
    const auto i = static_cast<std::size_t>(same - desired.begin());
    // An entry this controller no longer gives, or a second one for the same reference, goes.
    if (same == desired.end() || placed[i]) continue;
    placed[i] = true;
    // A copy, because `desired` belongs to the pass and may be written again on a retry.
    Entry merged = *same;
    merged.conditions = lower::status::merge(old.conditions, std::move(merged.conditions));
    out.push_back(std::move(merged));
  }
  // What is left had no stored counterpart, so it goes at the end with its conditions as desired.
  for (std::size_t i = 0; i < desired.size(); ++i) {
    if (!placed[i]) out.push_back(desired[i]);
  }
  return out;
}


// Puts the stored Programmed condition in place of the desired one, or drops the desired one
// when none is stored.
void keep_stored_programmed(std::vector<kube::Condition>& desired,
                            std::span<const kube::Condition> stored) {
  const auto is_programmed = [](const kube::Condition& c) { return c.type == "Programmed"; };
  auto it = std::ranges::find_if(desired, is_programmed);
  // Nothing was desired for Programmed, so there is nothing to hold back and a stored one is not
  // brought in.
  if (it == desired.end()) return;
  auto old = std::ranges::find_if(stored, is_programmed);
  // With no earlier value to keep, the condition is left out altogether, so nothing is claimed
  // before the bind has been settled.
  if (old == stored.end()) {
    desired.erase(it);
  } else {
    *it = *old;
  }
}

using ClassItem = std::pair<world::ObjectKey, std::vector<kube::Condition>>;
using GatewayItem = std::pair<world::ObjectKey, api::GatewayStatus>;
using ListenerSetItem = std::pair<world::ObjectKey, api::ListenerSetStatus>;
using RouteItem = std::pair<world::ObjectKey, api::RouteStatus>;
using PolicyItem = std::pair<world::ObjectKey, api::PolicyStatus>;

// The writers of one fan-out.
struct Fan {
  // Needed because the coroutines of one fan-out may run on different threads of the executor.
  std::mutex mu;
  std::size_t next = 0;     // guarded by mu
  // Writers that have not left yet. It is set to the full number before any starts, so it reaches
  // zero exactly once.
  std::size_t running = 0;  // guarded by mu
  kube::Notify done;

  // The index of the next item of `n` to write, or none when every one is taken.
  std::optional<std::size_t> take(std::size_t n) {
    std::lock_guard lock(mu);
    if (next >= n) return std::nullopt;
    // Handing out the index and advancing under one lock is what keeps two writers from taking the
    // same item.
    return next++;
  }
  void leave() {
    std::lock_guard lock(mu);
    // Decrement and test are one step under the lock, so a single writer sees zero and notifies.
    if (--running == 0) done.notify_one();
  }
};

// One writer of a fan-out: takes the next item while there is one and `give_up` does not hold.
template <class Item, class WriteOne>
boost::asio::awaitable<void> take_turns(std::shared_ptr<Fan> fan, std::span<const Item> items,
                                        const WriteOne* write_one,
                                        const std::function<bool()>* give_up) {
  // The last writer out ends the fan-out, however it ends.
  struct Leave {
    Fan& fan;
    // Being a destructor, this also runs when write_one throws; without it `running` would never
    // reach zero and fan_out would wait for ever.
    ~Leave() { fan.leave(); }
  } const leave{*fan};
  for (;;) {
    // Asked before an item is taken, so a write already started is left to finish and giving up
    // takes effect between items.
    if ((*give_up)()) co_return;
    const std::optional<std::size_t> taken = fan->take(items.size());
    if (!taken) co_return;
    // write_one and give_up are pointers into the frame of fan_out's caller. They stay valid
    // because fan_out does not return before this writer has left, and nothing after that uses
    // them.
    co_await (*write_one)(items[*taken]);
  }
}

// Writes `items` with `write_one`, at most `width` at a time, starting none once `give_up`
// holds; returns when every write started has ended. The writes may run on several threads at
// once.
template <class Item, class WriteOne>
boost::asio::awaitable<void> fan_out(std::span<const Item> items, std::size_t width,
                                     const WriteOne& write_one,
                                     const std::function<bool()>& give_up) {
  // With no items there would be no writer to notify, and the clamp below would get an upper bound
  // under its lower one, which std::clamp does not allow.
  if (items.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the writers, as the last one may still be inside leave() when fan_out resumes and
  // drops its own reference.
  auto fan = std::make_shared<Fan>();
  // No more writers than items, and at least one: width 8 with 3 items gives 3, width 0 gives 1.
  const std::size_t writers = std::clamp<std::size_t>(width, 1, items.size());
  // Set before the first spawn, because an early writer could otherwise finish and bring the count
  // to zero while others are still to come. No lock is needed while no writer exists.
  fan->running = writers;
  for (std::size_t i = 0; i < writers; ++i) {
    boost::asio::co_spawn(executor, take_turns(fan, items, &write_one, &give_up),
                          morv_core::task::logged(events(), "status write"));
  }
  // All writers may have ended before this point, so it relies on Notify keeping a notification
  // that came before the wait.
  co_await fan->done.wait();
}

// Answers each lookup from the reader of that kind. write() reads stored objects through the
// StoredObjects interface, so it does not depend on the caches directly.
class CachedObjects final : public StoredObjects {
 public:
  explicit CachedObjects(const Readers& readers_) : readers(readers_) {}
  std::shared_ptr<const api::GatewayClass> gateway_class(
      const world::ObjectKey& key) const override {
    return readers.gateway_classes.get(key);
  }
  std::shared_ptr<const api::Gateway> gateway(const world::ObjectKey& key) const override {
    return readers.gateways.get(key);
  }
  std::shared_ptr<const api::TrafficPolicy> traffic_policy(
      const world::ObjectKey& key) const override {
    return readers.traffic_policies.get(key);
  }
  std::shared_ptr<const api::AuthPolicy> auth_policy(const world::ObjectKey& key) const override {
    return readers.auth_policies.get(key);
  }
  std::shared_ptr<const api::HttpRoute> http_route(const world::ObjectKey& key) const override {
    return readers.http_routes.get(key);
  }
  std::shared_ptr<const api::TlsRoute> tls_route(const world::ObjectKey& key) const override {
    return readers.tls_routes.get(key);
  }
  std::shared_ptr<const api::GrpcRoute> grpc_route(const world::ObjectKey& key) const override {
    return readers.grpc_routes.get(key);
  }
  std::shared_ptr<const api::BackendTlsPolicy> backend_tls_policy(
      const world::ObjectKey& key) const override {
    return readers.backend_tls_policies.get(key);
  }
  std::shared_ptr<const api::ListenerSet> listener_set(const world::ObjectKey& key) const override {
    return readers.listener_sets.get(key);
  }
  std::shared_ptr<const api::TcpRoute> tcp_route(const world::ObjectKey& key) const override {
    return readers.tcp_routes.get(key);
  }
  std::shared_ptr<const api::UdpRoute> udp_route(const world::ObjectKey& key) const override {
    return readers.udp_routes.get(key);
  }

 private:
  // Its own copy, so the Readers given to cached_objects() need not outlive this object.
  Readers readers;
};

}  // namespace

// An entry is this controller's if controllerName says so, and is paired by parentRef. With
// nothing desired, this controller's entries all go and the others remain as stored.
std::vector<api::RouteParentStatus> merge_parents(const std::vector<api::RouteParentStatus>& stored,
                                                  const std::vector<api::RouteParentStatus>& desired,
                                                  const std::string& controller_name) {
  return merge_entries(stored, desired, controller_name, &api::RouteParentStatus::parentRef);
}

std::vector<api::PolicyAncestorStatus> merge_ancestors(
    const std::vector<api::PolicyAncestorStatus>& stored,
    const std::vector<api::PolicyAncestorStatus>& desired, const std::string& controller_name) {
  return merge_entries(stored, desired, controller_name, &api::PolicyAncestorStatus::ancestorRef);
}

namespace {

// A document without its transition times: a condition new to the stored status takes the time
// of the pass that makes it, so a document refused once comes back with other times only.
std::string without_times(std::string_view document) {
  // Ends with the opening quote of the value and fits compact JSON alone, without a space after
  // the colon. The same words inside a message do not match, since quotes within a JSON string are
  // escaped.
  constexpr std::string_view kKey = R"("lastTransitionTime":")";
  std::string out;
  out.reserve(document.size());
  for (;;) {
    const std::size_t at = document.find(kKey);
    if (at == std::string_view::npos) break;
    // Searched from behind the opening quote, so this is the quote that closes the time.
    const std::size_t end = document.find('"', at + kKey.size());
    if (end == std::string_view::npos) break;
    // Keeps the key and skips the value: "lastTransitionTime":"T1","message" becomes
    // "lastTransitionTime":"","message". The rest then starts at the closing quote, past the key
    // just found, so the loop always moves on.
    out.append(document.substr(0, at + kKey.size()));
    document.remove_prefix(end);
  }
  // The tail after the last time, or the whole document if it held none.
  out.append(document);
  return out;
}

}  // namespace

bool StatusWriter::Refusals::stands(std::string_view kind, const world::ObjectKey& key,
                                    const std::string& document,
                                    const std::optional<std::string>& version) const {
  std::lock_guard lock(mu);
  const auto it = by_object.find({std::string(kind), key});
  // The refusal stands while both the object's version and the text without times are the same. A
  // new version lets even an equal document through, since the server may judge it differently
  // against the changed object. The times are stripped last, after the cheaper tests have passed.
  return it != by_object.end() && it->second.version == version &&
         it->second.document == without_times(document);
}

void StatusWriter::Refusals::note(std::string_view kind, const world::ObjectKey& key,
                                  std::string document, std::optional<std::string> version) {
  std::lock_guard lock(mu);
  // One refusal is kept for each kind and object, so a newer one replaces the older. The text is
  // stored without its times already, as stands() expects it.
  by_object.insert_or_assign({std::string(kind), key},
                             Refused{without_times(document), std::move(version)});
}

void StatusWriter::Refusals::forget(std::string_view kind, const world::ObjectKey& key) {
  std::lock_guard lock(mu);
  // Does nothing when no refusal is noted, so patch() may call it after each success.
  by_object.erase({std::string(kind), key});
}

std::shared_ptr<const StoredObjects> cached_objects(const Readers& readers) {
  return std::make_shared<CachedObjects>(readers);
}

Statuses Statuses::of(lower::Lowered&& lowered) {
  // Moves the statuses out, so the Lowered should not be read for them afterwards. awaiting_bind
  // starts empty; a caller that wants Programmed held back has to fill it before post(), which
  // makes the statuses const.
  return Statuses{.classes = std::move(lowered.class_statuses),
                  .gateways = std::move(lowered.gateway_statuses),
                  .routes = std::move(lowered.route_statuses),
                  .traffic_policies = std::move(lowered.traffic_policy_statuses),
                  .auth_policies = std::move(lowered.auth_policy_statuses),
                  .policies = std::move(lowered.policy_statuses),
                  .awaiting_bind = {},
                  .tls_routes = std::move(lowered.tls_route_statuses),
                  .grpc_routes = std::move(lowered.grpc_route_statuses),
                  .listener_sets = std::move(lowered.listener_set_statuses),
                  .tcp_routes = std::move(lowered.tcp_route_statuses),
                  .udp_routes = std::move(lowered.udp_route_statuses)};
}

// Returns whether some write failed in a way worth retrying. The records of earlier writes and
// gateways_served outlive the call, so calls must not overlap; run() makes them one after another.
boost::asio::awaitable<bool> StatusWriter::write(const Statuses& statuses) {
  // False here means no retry: run() then sleeps until it is woken, rather than polling for the
  // lease.
  if (!leading()) co_return false;
  // In between two terms another replica may have written the same objects, so the records of the
  // earlier term could hide its statuses. Forgetting gateways_served also keeps this term from
  // handing back Gateways that it has not served itself. Refusals may stay, as they are bound to
  // an object's version.
  if (leadership && leadership->term() != written_term) {
    written_term = leadership->term();
    classes_written.clear();
    gateways_written.clear();
    routes_written.clear();
    tls_routes_written.clear();
    grpc_routes_written.clear();
    tcp_routes_written.clear();
    udp_routes_written.clear();
    traffic_policies_written.clear();
    auth_policies_written.clear();
    policies_written.clear();
    listener_sets_written.clear();
    gateways_served.clear();
  }
  // A lost lease stops the writes at once; newer statuses take over from these, their Gateways
  // first, instead of waiting behind the rest of this pass's routes.
  const std::function<bool()> give_up = [this, &statuses] {
    if (!leading()) return true;
    std::lock_guard lock(mu);
    // Compares addresses: run() passes the very object held in `posted`, so the two differ as soon
    // as post() has put another in its place. Passing a copy while something is posted would make
    // the pass give up at once.
    return stopped || (posted && posted.get() != &statuses);
  };
  // Atomic because the writers that set it may be on different threads.
  std::atomic<bool> failed{false};
  const auto count = [&failed](Outcome o) {
    // Gone and Refused are left out, since repeating the pass would not help either of them.
    if (o == Outcome::Failed) failed.store(true);
  };

  const auto classes = kube::Api<api::GatewayClass>::all(client);
  const auto write_class = [&](const ClassItem& item) -> boost::asio::awaitable<void> {
    const auto& [key, desired] = item;
    // Read once and used for the status, the version of the refusal and the version of the record,
    // so that all three speak of the same state of the object.
    const auto live = stored->gateway_class(key);
    std::vector<kube::Condition> now;
    {
      // The lock covers the copy alone and is released before the patch is awaited; held across
      // it, it would block the other writers and might be released on another thread.
      std::lock_guard lock(written_mu);
      now = current(classes_written, key, live, [](const api::GatewayClass& c) {
        return c.status ? c.status->conditions : std::vector<kube::Condition>{};
      });
    }
    std::vector<kube::Condition> merged = lower::status::merge_kept(now, desired);
    // Equal statuses give equal documents: the texts are made only where they may differ, which
    // at many routes is most of the cost of a pass through them all.
    if (merged == now) co_return;
    std::string document = class_document(merged);
    // Statuses can differ as values and still serialize alike, and then there is nothing to send.
    if (document == class_document(now)) co_return;
    // patch() takes the uid by reference and suspends, so it needs a named object that lives until
    // the answer. It stays empty because a class has no recorder to use it.
    const std::optional<std::string> no_uid;
    const Outcome o =
        co_await patch(classes, key.name, document, "gatewayclass", key, nullptr, no_uid,
                       refusals, version_of(live));
    // Recorded after a success alone; a record made earlier would let the next pass take an
    // unwritten status for the stored one and skip it. Document and status are moved from here on,
    // as patch() no longer refers to them.
    if (o == Outcome::Ok) {
      std::lock_guard lock(written_mu);
      classes_written.insert_or_assign(
          key, Written<std::vector<kube::Condition>>{std::move(document), version_of(live),
                                                     std::move(merged)});
    }
    count(o);
  };

  const auto write_gateway = [&](const GatewayItem& item) -> boost::asio::awaitable<void> {
    const auto& [key, desired] = item;
    const auto live = stored->gateway(key);
    api::GatewayStatus now;
    {
      std::lock_guard lock(written_mu);
      now = current(gateways_written, key, live,
                    [](const api::Gateway& g) { return g.status.value_or(api::GatewayStatus{}); });
    }
    // A copy, as the item is shared with a possible retry, which must start again from the desired
    // status and not from a merged one.
    api::GatewayStatus next = desired;
    next.conditions = lower::status::merge_kept(now.conditions, std::move(next.conditions));
    for (auto& listener : next.listeners) {
      // Listeners are paired by name, so reordering them keeps their stored conditions; a new name
      // goes out with its conditions as desired.
      const auto* old = stored_listener(now, listener.name);
      if (old) {
        listener.conditions =
            lower::status::merge_kept(old->conditions, std::move(listener.conditions));
      }
      // Runs after the merge, since it has to override the merged Programmed condition with the
      // stored one.
      if (statuses.awaiting_bind.contains({key, listener.name})) {
        keep_stored_programmed(listener.conditions,
                               old ? std::span<const kube::Condition>(old->conditions)
                                   : std::span<const kube::Condition>());
      }
    }
    // An entry with an empty listener name stands for the Gateway's own Programmed condition.
    if (statuses.awaiting_bind.contains({key, std::string()})) {
      keep_stored_programmed(next.conditions, now.conditions);
    }
    if (next == now) co_return;
    std::string document = gateway_document(next);
    if (document == gateway_document(now)) co_return;
    const auto api = api_for<api::Gateway>(client, key);
    const std::optional<std::string> uid = uid_of(live);
    const Outcome o = co_await patch(api, key.name, document, "gateway", key, recorder.get(), uid,
                                     refusals, version_of(live));
    // Events are told after the write is accepted, so that they do not announce a status nobody
    // can read, and before `next` is moved into the record.
    if (o == Outcome::Ok && recorder) {
      tell_gateway(*recorder, subject_of<api::Gateway>(key, uid), now, next);
    }
    if (o == Outcome::Ok) {
      std::lock_guard lock(written_mu);
      gateways_written.insert_or_assign(
          key, Written<api::GatewayStatus>{std::move(document), version_of(live), std::move(next)});
    }
    count(o);
  };

  // Gateways whose release failed in this pass; merged into gateways_served at the end, so that
  // the next pass finds them again.
  std::set<world::ObjectKey> release_again;  // guarded by written_mu
  // A Gateway of an earlier pass that is no longer among those served (its class is gone or
  // names another controller) is handed back as no controller had seen it: Accepted and
  // Programmed Unknown, as the API's defaults say, without listeners or addresses, so that
  // nothing reads a stale "Programmed" for it. Other parties' conditions stay. Done once: a
  // controller that takes the Gateway over writes its own.
  const auto release_gateway = [&](const world::ObjectKey& key) -> boost::asio::awaitable<void> {
    const auto live = stored->gateway(key);
    api::GatewayStatus now;
    {
      std::lock_guard lock(written_mu);
      now = current(gateways_written, key, live,
                    [](const api::Gateway& g) { return g.status.value_or(api::GatewayStatus{}); });
    }
    // An object not in the cache has no status left to hand back.
    if (!live) co_return;
    // Taken once, so that both conditions carry the same time.
    const kube::Time at = lower::status::system_clock()();
    const auto waiting = [&](std::string type) {
      kube::Condition c;
      c.lastTransitionTime = at;
      c.message = "Waiting for controller";
      c.observedGeneration = live->metadata.generation.value_or(0);
      c.reason = "Pending";
      c.status = "Unknown";
      c.type = std::move(type);
      return c;
    };
    api::GatewayStatus next;
    next.conditions =
        lower::status::merge_kept(now.conditions, {waiting("Accepted"), waiting("Programmed")});
    // Stays Ok when the stored status already reads as released; the record below is then dropped
    // without a patch.
    Outcome o = Outcome::Ok;
    if (next != now) {
      const std::string document = gateway_document(next);
      const auto api = api_for<api::Gateway>(client, key);
      const std::optional<std::string> uid = uid_of(live);
      o = co_await patch(api, key.name, document, "gateway", key, recorder.get(), uid, refusals,
                         version_of(live));
      if (o == Outcome::Ok) {
        events().info("gateway no longer served: its status is handed back",
                      kv("key", world::to_string(key)));
      }
    }
    {
      std::lock_guard lock(written_mu);
      // Dropped whatever the outcome, so that a Gateway served again later is compared with its
      // cached status and not with one from before its release.
      gateways_written.erase(key);
      // A refused or vanished Gateway is not queued again; a failed one also makes write() return
      // true, and the retry takes it up.
      if (o == Outcome::Failed) release_again.insert(key);
    }
    count(o);
  };

  // A ListenerSet's status is this controller's alone, as a Gateway's is; listeners keep the
  // transition times stored under their names.
  const auto write_listener_set = [&](const ListenerSetItem& item) -> boost::asio::awaitable<void> {
    const auto& [key, desired] = item;
    const auto live = stored->listener_set(key);
    api::ListenerSetStatus now;
    {
      std::lock_guard lock(written_mu);
      now = current(listener_sets_written, key, live, [](const api::ListenerSet& s) {
        return s.status.value_or(api::ListenerSetStatus{});
      });
    }
    api::ListenerSetStatus next = desired;
    next.conditions = lower::status::merge_kept(now.conditions, std::move(next.conditions));
    for (auto& listener : next.listeners) {
      // Finds the stored listener of the same name; without one the listener keeps its conditions
      // as desired.
      const auto old = std::ranges::find(now.listeners, listener.name, &api::ListenerStatus::name);
      if (old != now.listeners.end()) {
        listener.conditions =
            lower::status::merge_kept(old->conditions, std::move(listener.conditions));
      }
    }
    if (next == now) co_return;
    std::string document = listener_set_document(next);
    if (document == listener_set_document(now)) co_return;
    const auto api = api_for<api::ListenerSet>(client, key);
    const std::optional<std::string> uid = uid_of(live);
    const Outcome o =
        co_await patch(api, key.name, document, "listenerset", key, recorder.get(), uid,
                       refusals, version_of(live));
    if (o == Outcome::Ok) {
      std::lock_guard lock(written_mu);
      listener_sets_written.insert_or_assign(
          key, Written<api::ListenerSetStatus>{std::move(document), version_of(live),
                                               std::move(next)});
    }
    count(o);
  };

  // HTTPRoutes, GRPCRoutes, TLSRoutes, TCPRoutes and UDPRoutes alike: the same parent list, under
  // their own resources, each kind with its own record of what was written.
  const auto write_route_of = [&]<class Route>(
                                  const RouteItem& item, std::shared_ptr<const Route> live,
                                  std::map<world::ObjectKey, Written<api::RouteStatus>>& written,
                                  std::string_view what) -> boost::asio::awaitable<void> {
    const auto& [key, desired] = item;
    api::RouteStatus now;
    {
      std::lock_guard lock(written_mu);
      now = current(written, key, live,
                    [](const Route& r) { return r.status.value_or(api::RouteStatus{}); });
    }
    // Puts this controller's parents among the stored ones. An empty desired list therefore
    // removes its entries and leaves those of other controllers alone.
    api::RouteStatus next{merge_parents(now.parents, desired.parents, controller_name)};
    if (next == now) co_return;
    std::string document = entries_document("parents", next.parents);
    if (document == entries_document("parents", now.parents)) co_return;
    const auto api = api_for<Route>(client, key);
    const std::optional<std::string> uid = uid_of(live);
    const Outcome o = co_await patch(api, key.name, document, what, key, recorder.get(), uid,
                                     refusals, version_of(live));
    // Told before the record is made, because that moves `next` away.
    if (o == Outcome::Ok && recorder) {
      tell_route(*recorder, subject_of<Route>(key, uid), now.parents, next.parents,
                 controller_name);
    }
    if (o == Outcome::Ok) {
      std::lock_guard lock(written_mu);
      written.insert_or_assign(
          key, Written<api::RouteStatus>{std::move(document), version_of(live), std::move(next)});
    }
    count(o);
  };
  // Hands back the awaitable without being a coroutine itself. That works because the item lives
  // in `statuses` for the whole pass and the live object is passed by value into the coroutine's
  // own frame.
  const auto write_route = [&](const RouteItem& item) {
    return write_route_of(item, stored->http_route(item.first), routes_written, "httproute");
  };
  const auto write_tls_route = [&](const RouteItem& item) {
    return write_route_of(item, stored->tls_route(item.first), tls_routes_written, "tlsroute");
  };
  const auto write_grpc_route = [&](const RouteItem& item) {
    return write_route_of(item, stored->grpc_route(item.first), grpc_routes_written, "grpcroute");
  };
  const auto write_tcp_route = [&](const RouteItem& item) {
    return write_route_of(item, stored->tcp_route(item.first), tcp_routes_written, "tcproute");
  };
  const auto write_udp_route = [&](const RouteItem& item) {
    return write_route_of(item, stored->udp_route(item.first), udp_routes_written, "udproute");
  };

  // This controller's ancestor entries replace those it wrote before; other controllers' stay.
  const auto write_policy =
      [&]<class P>(const PolicyItem& item, std::string_view kind,
                   std::map<world::ObjectKey, Written<api::PolicyStatus>>& written,
                   const std::shared_ptr<const P>& live) -> boost::asio::awaitable<void> {
    const auto& [key, desired] = item;
    api::PolicyStatus now;
    {
      std::lock_guard lock(written_mu);
      now = current(written, key, live,
                    [](const P& p) { return p.status.value_or(api::PolicyStatus{}); });
    }
    api::PolicyStatus next;
    // An ancestor list is merged as a route's parents are, keyed by ancestorRef.
    next.ancestors = merge_ancestors(now.ancestors, desired.ancestors, controller_name);
    if (next == now) co_return;
    std::string document = policy_document(next.ancestors);
    if (document == policy_document(now.ancestors)) co_return;
    const auto api = api_for<P>(client, key);
    const std::optional<std::string> uid = uid_of(live);
    const Outcome o = co_await patch(api, key.name, document, kind, key, recorder.get(), uid,
                                     refusals, version_of(live));
    if (o == Outcome::Ok) {
      std::lock_guard lock(written_mu);
      written.insert_or_assign(
          key, Written<api::PolicyStatus>{std::move(document), version_of(live), std::move(next)});
    }
    count(o);
  };
  // A coroutine of its own, unlike the route wrappers, because write_policy takes the live object
  // by reference: `live` has to stay in this frame until the write is awaited to its end.
  const auto write_traffic_policy = [&](const PolicyItem& item) -> boost::asio::awaitable<void> {
    const auto live = stored->traffic_policy(item.first);
    const std::string_view kind = "trafficpolicy";
    auto write = write_policy(item, kind, traffic_policies_written, live);
    co_await std::move(write);
  };
  const auto write_auth_policy = [&](const PolicyItem& item) -> boost::asio::awaitable<void> {
    const auto live = stored->auth_policy(item.first);
    const std::string_view kind = "authpolicy";
    auto write = write_policy(item, kind, auth_policies_written, live);
    co_await std::move(write);
  };
  const auto write_backend_tls_policy =
      [&](const PolicyItem& item) -> boost::asio::awaitable<void> {
    const auto live = stored->backend_tls_policy(item.first);
    const std::string_view kind = "backendtlspolicy";
    auto write = write_policy(item, kind, policies_written, live);
    co_await std::move(write);
  };

  // Each kind is written whole before the next starts: a Gateway reads Programmed without
  // waiting for the statuses of its routes.
  const std::span<const ClassItem> class_items(statuses.classes);
  co_await fan_out(class_items, concurrency, write_class, give_up);
  const std::span<const GatewayItem> gateway_items(statuses.gateways);
  co_await fan_out(gateway_items, concurrency, write_gateway, give_up);
  std::set<world::ObjectKey> served;
  for (const auto& [key, status] : statuses.gateways) served.insert(key);
  std::vector<world::ObjectKey> released;
  // std::set_difference needs both ranges sorted, which the sets are. With {a, b, c} served before
  // and {a, c} now, b is released.
  std::ranges::set_difference(gateways_served, served, std::back_inserter(released));
  // A pass that gives up by now leaves gateways_served as it was, so the next pass compares with
  // the same earlier set and still finds the Gateways to release.
  if (!give_up()) {
    const std::span<const world::ObjectKey> released_items(released);
    co_await fan_out(released_items, concurrency, release_gateway, give_up);
    std::lock_guard lock(written_mu);
    // A release that failed counts as served: if b failed above, {a, b, c} is stored, and the next
    // pass without b releases it again.
    served.merge(release_again);
    gateways_served = std::move(served);
  }
  // Once give_up holds, the fan-outs from here on still start, but their writers leave before
  // taking an item, so the pass runs out quickly.
  const std::span<const ListenerSetItem> listener_set_items(statuses.listener_sets);
  co_await fan_out(listener_set_items, concurrency, write_listener_set, give_up);
  const std::span<const RouteItem> route_items(statuses.routes);
  co_await fan_out(route_items, concurrency, write_route, give_up);
  const std::span<const RouteItem> tls_route_items(statuses.tls_routes);
  co_await fan_out(tls_route_items, concurrency, write_tls_route, give_up);
  const std::span<const RouteItem> grpc_route_items(statuses.grpc_routes);
  co_await fan_out(grpc_route_items, concurrency, write_grpc_route, give_up);
  const std::span<const RouteItem> tcp_route_items(statuses.tcp_routes);
  co_await fan_out(tcp_route_items, concurrency, write_tcp_route, give_up);
  const std::span<const RouteItem> udp_route_items(statuses.udp_routes);
  co_await fan_out(udp_route_items, concurrency, write_udp_route, give_up);
  const std::span<const PolicyItem> traffic_items(statuses.traffic_policies);
  co_await fan_out(traffic_items, concurrency, write_traffic_policy, give_up);
  const std::span<const PolicyItem> auth_items(statuses.auth_policies);
  co_await fan_out(auth_items, concurrency, write_auth_policy, give_up);
  const std::span<const PolicyItem> policy_items(statuses.policies);
  co_await fan_out(policy_items, concurrency, write_backend_tls_policy, give_up);
  // All writers have ended by now, as each fan-out waited for its own, so no further failure can
  // come in.
  co_return failed.load();
}

void StatusWriter::post(Statuses statuses) {
  {
    std::lock_guard lock(mu);
    // Replaces statuses not yet written, so a burst of posts leads to writing the newest alone.
    // The old object is not freed under a running pass, which holds its own reference.
    posted = std::make_shared<const Statuses>(std::move(statuses));
  }
  // Notified outside the lock, so that the woken coroutine does not run straight into a mutex
  // still held.
  wake.notify_one();
}

// Has run() write the last posted statuses again. It is the way to resume after gaining the lease,
// since a pass made without it ends with nothing written and no retry pending.
void StatusWriter::recheck() { wake.notify_one(); }

void StatusWriter::stop() {
  {
    std::lock_guard lock(mu);
    // Set before the wake, so that run() sees it when it wakes. A pass in progress sees it through
    // give_up and ends once the writes already started have.
    stopped = true;
  }
  wake.notify_one();
}

boost::asio::awaitable<void> StatusWriter::run(std::shared_ptr<StatusWriter> self,
                                               std::chrono::steady_clock::duration retry_first,
                                               std::chrono::steady_clock::duration retry_cap) {
  // Whether the last pass had failures; it picks between sleeping until woken and waking by itself
  // after `delay`. `self` is held by value, which keeps the writer alive as long as this coroutine
  // runs.
  bool retry = false;
  auto delay = retry_first;
  for (;;) {
    if (!retry) {
      co_await self->wake.wait();
    } else {
      const bool woken = co_await self->wake.wait_for(delay);
      // Doubles on each timeout up to the cap: from 1 s with a cap of 10 s the waits are 1, 2, 4,
      // 8, 10, 10. A wake means something new to write, so the delay starts over.
      delay = woken ? retry_first : std::min(delay * 2, retry_cap);
    }
    std::shared_ptr<const Statuses> latest;
    {
      std::lock_guard lock(self->mu);
      // Looked at after each wait and before writing, so that stop() starts no further pass.
      if (self->stopped) co_return;
      // This reference keeps the statuses alive through the pass even when post() replaces them,
      // and it is the address give_up compares with.
      latest = self->posted;
    }
    // Woken before anything was posted, for instance by recheck(): there is nothing to write yet.
    if (!latest) continue;
    retry = co_await self->write(*latest);
    events().debug("statuses written", kv("failed", retry));
    // After a pass without failures the next failure starts again from the shortest delay.
    if (!retry) delay = retry_first;
  }
}

}  // namespace morv_k8s::controller
