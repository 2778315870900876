#include "morv_k8s/controller/event_recorder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <optional>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/events.hpp"

namespace morv_k8s::controller {

namespace {

using morv_core::event::kv;

// What the API takes at most in an Event's fields.
constexpr std::size_t kMostNoteBytes = 1024;
constexpr std::size_t kMostReportingBytes = 128;
constexpr std::size_t kMostNamePrefixBytes = 200;

// `text` cut to at most `most` bytes, not inside a UTF-8 sequence.
std::string cut_text(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The time now as the API's MicroTime: "2026-12-17T08:00:00.123456Z".
std::string micro_time_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     micros % 1'000'000);
}

}  // namespace

bool EventLimiter::admit(const EventNote& e, Clock::time_point now) {
  const std::string key = e.regarding.ns + "/" + e.regarding.kind + "/" + e.regarding.name;
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    if (objects_.size() >= most_objects) {
      objects_.erase(std::ranges::min_element(
          objects_, {}, [](const auto& entry) { return entry.second.heard; }));
    }
    it = objects_.emplace(key, Object{static_cast<double>(burst), now, now, {}}).first;
  }
  Object& o = it->second;
  o.heard = now;
  std::erase_if(o.sent, [&](const auto& entry) { return now - entry.second >= repeat_after; });
  const auto what = std::make_tuple(e.kind, e.reason, e.note);
  if (o.sent.contains(what)) return false;
  const double gained =
      std::chrono::duration<double>(now - o.filled) / std::chrono::duration<double>(refill);
  o.tokens = std::min(static_cast<double>(burst), o.tokens + gained);
  o.filled = now;
  if (o.tokens < 1) return false;
  o.tokens -= 1;
  o.sent.emplace(what, now);
  return true;
}

EventRecorder::EventRecorder(kube::Client client, std::string controller_name, std::string instance)
    : client_(std::move(client)),
      controller_name_(std::move(controller_name)),
      instance_(std::move(instance)) {}

void EventRecorder::record(EventNote e) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= most_queued) return;
    if (!limiter_.admit(e, EventLimiter::Clock::now())) return;
    queue_.push_back(std::move(e));
  }
  wake_.notify_one();
}

void EventRecorder::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_one();
}

boost::asio::awaitable<void> EventRecorder::run(std::shared_ptr<EventRecorder> self) {
  for (;;) {
    co_await self->wake_.wait();
    for (;;) {
      EventNote e;
      std::uint64_t sequence = 0;
      {
        std::lock_guard lock(self->mu_);
        if (self->stopped_) co_return;
        if (self->queue_.empty()) break;
        e = std::move(self->queue_.front());
        self->queue_.pop_front();
        sequence = ++self->sequence_;
      }
      // Named as the API server's own clients name events: the object's name and a number
      // that grows, here the time in nanoseconds with this process's count added.
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      // A cut name must still end a label: no '-' or '.' before the suffix.
      std::string prefix = cut_text(e.regarding.name, kMostNamePrefixBytes);
      while (!prefix.empty() && (prefix.back() == '-' || prefix.back() == '.')) prefix.pop_back();
      const std::string name =
          fmt::format("{}.{:x}", prefix, static_cast<std::uint64_t>(nanos) + sequence);
      std::string document =
          event_document(e, name, self->controller_name_, self->instance_, micro_time_now());
      std::string target = "/apis/events.k8s.io/v1/namespaces/" + e.regarding.ns + "/events";
      auto send = [transport = self->client_.transport(), target = std::move(target),
                   document = std::move(document)]() -> std::optional<std::string> {
        auto answer =
            transport->send(kube::HttpRequest{"POST", target, document, "application/json", false});
        if (!answer) return answer.error().message();
        if (answer->status < 200 || answer->status > 299) {
          return kube::api_error(*answer).message();
        }
        return std::nullopt;
      };
      const std::optional<std::string> failed = co_await self->client_.offload(std::move(send));
      // One line when writing starts to fail, and one when it works again: a server that
      // refuses every event must not fill the log.
      if (failed && !self->failing_) {
        events().warn("could not write event; events are dropped until one can be written",
                      kv("reason", e.reason), kv("object", e.regarding.ns + "/" + e.regarding.name),
                      kv("err", *failed));
      } else if (failed) {
        events().debug("could not write event", kv("reason", e.reason), kv("err", *failed));
      } else if (self->failing_) {
        events().info("events are written again");
      }
      self->failing_ = failed.has_value();
    }
  }
}

std::string event_document(const EventNote& e, std::string_view name,
                           std::string_view controller_name, std::string_view instance,
                           std::string_view event_time) {
  namespace json = boost::json;
  json::object regarding{{"apiVersion", e.regarding.api_version},
                         {"kind", e.regarding.kind},
                         {"namespace", e.regarding.ns},
                         {"name", e.regarding.name}};
  if (!e.regarding.uid.empty()) regarding["uid"] = e.regarding.uid;
  const json::object event{
      {"apiVersion", "events.k8s.io/v1"},
      {"kind", "Event"},
      {"metadata", {{"name", name}, {"namespace", e.regarding.ns}}},
      {"eventTime", event_time},
      {"reportingController", cut_text(controller_name, kMostReportingBytes)},
      {"reportingInstance", cut_text(instance, kMostReportingBytes)},
      {"action", e.action},
      {"reason", e.reason},
      {"type", e.kind == EventKind::Warning ? "Warning" : "Normal"},
      {"regarding", std::move(regarding)},
      {"note", cut_text(e.note, kMostNoteBytes)},
  };
  return json::serialize(event);
}

std::string event_instance() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "morv-gateway";
  return cut_text(host, kMostReportingBytes);
}

}  // namespace morv_k8s::controller
