#include "morv_k8s/controller/leader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <ctime>
#include <random>

#include "morv_core/event.hpp"
#include "morv_core/event_format.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/controller/events.hpp"
#include "morv_k8s/telemetry.hpp"

namespace morv_k8s::controller {

namespace json = boost::json;
using morv_core::event::kv;

namespace {

constexpr std::string_view kLeases = "/apis/coordination.k8s.io/v1/namespaces/";
constexpr std::string_view kNoLeaseNamespace = "of the leader Lease does not exist";
constexpr std::chrono::seconds kNamespaceErrorSpacing{10};

std::int64_t seconds_up(std::chrono::milliseconds d) {
  return std::max<std::int64_t>(1, (d.count() + 999) / 1000);
}

std::optional<std::int64_t> int_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->as_int64();
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace

std::optional<LeaseTimings> parse_lease_timings(std::string_view text) {
  std::int64_t ms[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms[i]);
    if (ec != std::errc() || end != part.data() + part.size() || ms[i] <= 0) return std::nullopt;
    if ((i < 2) == (comma == std::string_view::npos)) return std::nullopt;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  if (ms[1] >= ms[0] || ms[2] >= ms[1]) return std::nullopt;
  return LeaseTimings{std::chrono::milliseconds(ms[0]), std::chrono::milliseconds(ms[1]),
                      std::chrono::milliseconds(ms[2])};
}

std::string lease_name_for(std::string_view controller_name) {
  std::string out;
  for (const char c : controller_name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ||
                      lower == '.' || lower == '-';
    out += kept ? lower : '-';
  }
  // A name starts and ends with a letter or digit and is at most 253 characters.
  while (!out.empty() && (out.front() == '-' || out.front() == '.')) out.erase(0, 1);
  if (out.size() > 253) out.resize(253);
  while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
  return out.empty() ? std::string("morv-gateway") : out;
}

std::string make_identity() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "morv-gateway");
  }
  std::random_device random;
  return fmt::format("{}_{:08x}", host, random());
}

bool is_missing_namespace(const kube::Error& error) {
  return error.kind() == kube::Error::Kind::Api && error.message().ends_with(kNoLeaseNamespace);
}

bool Leadership::leading() const noexcept {
  return Clock::now().time_since_epoch().count() < until_.load(std::memory_order_acquire);
}

void Leadership::observe(std::function<void(bool)> observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

bool Leadership::hold_until(Clock::time_point until) {
  until_.store(until.time_since_epoch().count(), std::memory_order_release);
  if (announced_.exchange(true)) return false;
  term_.fetch_add(1, std::memory_order_acq_rel);
  tell(true);
  return true;
}

bool Leadership::drop() {
  until_.store(0, std::memory_order_release);
  if (!announced_.exchange(false)) return false;
  tell(false);
  return true;
}

void Leadership::tell(bool leading) {
  std::vector<std::function<void(bool)>> observers;
  {
    std::lock_guard lock(mu_);
    observers = observers_;
  }
  for (const auto& observer : observers) observer(leading);
}

LeaderElector::LeaderElector(std::shared_ptr<kube::Transport> transport, LeaseConfig config,
                             std::shared_ptr<Leadership> leadership)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      leadership_(std::move(leadership)) {}

std::string LeaderElector::object_path() const {
  return fmt::format("{}{}/leases/{}", kLeases, config_.ns, config_.name);
}

kube::Result<bool> LeaderElector::try_acquire_or_renew() {
  const auto now = Leadership::Clock::now();
  const std::int64_t duration = seconds_up(config_.timings.lease_duration);
  auto current = transport_->send(kube::HttpRequest{"GET", object_path()});
  if (!current) return std::unexpected(std::move(current.error()));

  if (current->status == 404) {
    json::object lease{{"apiVersion", "coordination.k8s.io/v1"},
                       {"kind", "Lease"},
                       {"metadata", {{"name", config_.name}, {"namespace", config_.ns}}},
                       {"spec",
                        {{"holderIdentity", config_.identity},
                         {"leaseDurationSeconds", duration},
                         {"acquireTime", morv_core::event::utc_micro_now()},
                         {"renewTime", morv_core::event::utc_micro_now()},
                         {"leaseTransitions", 0}}}};
    const std::string body = json::serialize(lease);
    auto created = transport_->send(kube::HttpRequest{
        "POST", fmt::format("{}{}/leases", kLeases, config_.ns), body, "application/json"});
    if (!created) return std::unexpected(std::move(created.error()));
    // Another instance created it first: it leads.
    if (created->status == 409) return false;
    // A create answered "not found" names a namespace that does not exist.
    if (created->status == 404) {
      return std::unexpected(kube::Error(
          kube::Error::Kind::Api,
          "the namespace " + morv_ir::quoted(config_.ns) + " " + std::string(kNoLeaseNamespace)));
    }
    if (created->status < 200 || created->status > 299) {
      return std::unexpected(kube::api_error(*created));
    }
    observed_spec_ = json::serialize(lease.at("spec"));
    observed_at_ = now;
    return true;
  }
  if (current->status < 200 || current->status > 299) {
    return std::unexpected(kube::api_error(*current));
  }

  json::error_code ec;
  json::value parsed = json::parse(current->body, ec);
  if (ec || !parsed.is_object()) {
    return std::unexpected(
        kube::Error(kube::Error::Kind::Decode, "the Lease is not a JSON object"));
  }
  json::object& object = parsed.as_object();
  json::object spec;
  if (const auto* s = object.if_contains("spec"); s != nullptr && s->is_object()) {
    spec = s->as_object();
  }
  // Expiry is judged from when this instance saw the record change, by its own clock.
  const std::string spec_text = json::serialize(spec);
  if (spec_text != observed_spec_) {
    observed_spec_ = spec_text;
    observed_at_ = now;
  }
  const std::string holder = text_of(spec, "holderIdentity");
  if (holder != last_holder_) {
    last_holder_ = holder;
    if (!holder.empty() && holder != config_.identity) {
      events().info("another instance holds the leader lease", kv("holder", holder));
    }
  }
  const auto held_for = std::chrono::seconds(int_of(spec, "leaseDurationSeconds").value_or(0));
  if (!holder.empty() && holder != config_.identity && now < observed_at_ + held_for) {
    return false;
  }

  json::object next = spec;
  next["holderIdentity"] = config_.identity;
  next["leaseDurationSeconds"] = duration;
  next["renewTime"] = morv_core::event::utc_micro_now();
  if (holder != config_.identity) {
    next["acquireTime"] = morv_core::event::utc_micro_now();
    next["leaseTransitions"] = int_of(spec, "leaseTransitions").value_or(0) + 1;
  }
  object["spec"] = next;
  const std::string body = json::serialize(object);
  auto updated =
      transport_->send(kube::HttpRequest{"PUT", object_path(), body, "application/json"});
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Someone wrote the Lease since we read it: not ours this time.
  if (updated->status == 409) return false;
  if (updated->status < 200 || updated->status > 299) {
    return std::unexpected(kube::api_error(*updated));
  }
  observed_spec_ = json::serialize(next);
  observed_at_ = now;
  return true;
}

kube::Result<bool> LeaderElector::step() {
  std::lock_guard lock(step_mu_);
  if (released_) return false;
  const auto started = Leadership::Clock::now();
  auto held = try_acquire_or_renew();
  if (held && *held) {
    // Counted from before the request went out: others count the lease from its arrival.
    if (leadership_->hold_until(started + config_.timings.renew_deadline)) {
      events().info("became the leader", kv("lease", config_.ns + "/" + config_.name),
                    kv("identity", config_.identity));
    }
    last_error_.reset();
    last_namespace_error_.reset();
    telemetry::control().set_leader_problem({});
    return held;
  }
  if (held) {
    // Another instance holds it: whatever this one thought, it does not lead.
    if (leadership_->drop()) {
      events().warn("lost the leader lease; no longer writing to the cluster",
                    kv("holder", last_holder_));
    }
    last_error_.reset();
    last_namespace_error_.reset();
    telemetry::control().set_leader_problem({});
    return held;
  }
  if (is_missing_namespace(held.error())) {
    // Without its namespace this instance never leads and writes no status: an ERROR at every
    // attempt, spaced out, and the readiness probe says why.
    const auto now = Leadership::Clock::now();
    if (!last_namespace_error_ || now - *last_namespace_error_ >= kNamespaceErrorSpacing) {
      last_namespace_error_ = now;
      events().error(
          "cannot take the leader lease: its namespace does not exist; no status is written "
          "until it does (set POD_NAMESPACE or --leader-election-namespace)",
          kv("namespace", config_.ns), kv("lease", config_.name));
    }
    telemetry::control().set_leader_problem("the namespace " + morv_ir::quoted(config_.ns) + " " +
                                            std::string(kNoLeaseNamespace) +
                                            "; set POD_NAMESPACE or --leader-election-namespace");
    last_error_ = held.error().message();
    return held;
  }
  last_namespace_error_.reset();
  telemetry::control().set_leader_problem({});
  // One line per kind of failure, not one per retry period.
  if (last_error_ != held.error().message()) {
    last_error_ = held.error().message();
    events().warn("leader election failed", kv("err", held.error()));
  }
  return held;
}

void LeaderElector::run(kube::Interrupt& stop) {
  for (;;) {
    (void)step();
    // The deadline passed without a renewal: writing stopped then; say why.
    if (!leadership_->leading() && leadership_->drop()) {
      events().warn("lost the leader lease; no longer writing to the cluster",
                    kv("reason", std::string_view("not renewed within the renew deadline")));
    }
    if (!stop.sleep_for(config_.timings.retry_period)) return;
  }
}

void LeaderElector::release() {
  // An attempt stuck in a request must not hold up the stop for long: the Lease then runs out
  // instead.
  std::unique_lock lock(step_mu_, std::defer_lock);
  if (!lock.try_lock_for(std::min<std::chrono::milliseconds>(config_.timings.renew_deadline,
                                                             std::chrono::seconds(5)))) {
    return;
  }
  released_ = true;
  if (!leadership_->leading()) return;
  leadership_->drop();
  auto current = transport_->send(kube::HttpRequest{"GET", object_path()});
  if (!current || current->status != 200) return;
  json::error_code ec;
  json::value parsed = json::parse(current->body, ec);
  if (ec || !parsed.is_object()) return;
  json::object& object = parsed.as_object();
  json::value* spec = object.if_contains("spec");
  if (spec == nullptr || !spec->is_object() ||
      text_of(spec->as_object(), "holderIdentity") != config_.identity) {
    return;
  }
  // As the usual clients hand it back: no holder, and a lease that ends a second from now.
  spec->as_object()["holderIdentity"] = "";
  spec->as_object()["leaseDurationSeconds"] = 1;
  spec->as_object()["renewTime"] = morv_core::event::utc_micro_now();
  const std::string body = json::serialize(object);
  (void)transport_->send(kube::HttpRequest{"PUT", object_path(), body, "application/json"});
}

}  // namespace morv_k8s::controller
