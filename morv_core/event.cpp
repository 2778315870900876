/*
 * Turns an event into one line on standard output through spdlog, and into a record in each live
 * capture. A process-wide Shared object holds the one sink, the level filter, the capture list and
 * the JSON flag, and init() must have filled in the sink before a logger is built on it. An event
 * goes first to the captures, whatever its level, and then to its target's spdlog logger if the
 * threshold lets it through. Lists and filter change under one mutex, while the hot path reads
 * atomics.
 */
#include "morv_core/event.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "morv_core/event_format.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"

namespace morv_core::event {
namespace {

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enum, which is then logged as an error rather than
  // dropped.
  return spdlog::level::err;
}

// Prints level names padded to five characters, so that the target names after them line up.
// spdlog copies a formatter by cloning its custom flags, hence clone().
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      // Covers err and critical alike.
      default:
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added before the pattern is set, because setting the pattern compiles it and looks
  // up '*' at that moment. %^ and %$ bound the coloured part, here the level alone.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset; automatic mode then colours only on a
  // terminal.
  auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never
                                                         : spdlog::color_mode::automatic;
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
}

struct Shared {
  std::once_flag once;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::mutex mu;  // guards logger creation and the capture list
  std::vector<std::shared_ptr<Capture::State>> captures;
  // Follows the size of captures and changes under mu, but is read without it, so that an event
  // costs no lock when nothing captures.
  std::atomic<int> capture_count{0};
  std::optional<Filter> filter;  // set by configure(); guarded by mu
  std::atomic<bool> json{false};
};

spdlog::level::level_enum threshold_of(const Filter& filter, std::string_view target) {
  const auto level = filter.threshold(target);
  // off ranks above the other levels, so no event reaches it.
  return level ? to_spdlog(*level) : spdlog::level::off;
}

Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: events may be emitted during exit
  return *s;
}

bool needs_quotes(std::string_view v) noexcept {
  if (v.empty()) return true;
  for (char c : v) {
    // Plain char may be signed; without the cast the bytes of UTF-8 text, 0x80 and up, would be
    // negative and count as control bytes.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// A JSON string of outside text: escaped for the log as the text form is (so that valid UTF-8
// stays readable and nothing else passes raw), then for JSON.
void append_json_string(std::string& out, std::string_view text) {
  const std::string safe = morv_ir::log_escaped(text, morv_ir::utf8::is_valid(text)
                                                          ? morv_ir::LogEscaping::ProcessLog
                                                          : morv_ir::LogEscaping::AccessDefault);
  out += '"';
  for (const char c : safe) {
    const auto u = static_cast<unsigned char>(c);
    // Backslashes from the first pass are doubled here: a newline became \n there and is written
    // \\n, so a JSON reader gets those two characters and not a line break.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) {
  std::string out = R"({"time":")";
  out += utc_micro_now();
  out += R"(","level":")";
  out += level_text(level);
  out += R"(","logger":)";
  append_json_string(out, target);
  out += R"(,"message":)";
  append_json_string(out, message);
  for (const Field& f : fields) {
    out += ',';
    // A field called "time" is written as "field.time", so that it cannot repeat a member the line
    // already has.
    const bool reserved =
        f.key == "time" || f.key == "level" || f.key == "logger" || f.key == "message";
    append_json_string(out, reserved ? "field." + std::string(f.key) : std::string(f.key));
    out += ':';
    append_json_string(out, f.value);
  }
  out += '}';
  return out;
}

}  // namespace

std::string utc_micro_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // Both parts come from the same reading of the clock, so the fraction belongs to the second.
  // 1700000000123456 microseconds since the epoch leave 123456, giving
  // 2023-11-14T22:13:20.123456Z.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Shared between a Capture and any emit() in progress, so it can outlive the Capture. Its mutex
// guards records, and cv is signalled after an append.
struct Capture::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Record> records;
};

struct Target::Impl {
  std::shared_ptr<spdlog::logger> logger;
};

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

void init() {
  Shared& s = shared();
  std::call_once(s.once, [&s] {
    s.sink = make_sink();
    // The registry hands its formatter to every logger it initialises.
    spdlog::set_formatter(make_formatter());
    // The default comes first, so that a level from the environment replaces it.
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  });
}

Target::Target(std::string_view name) : name_(name), impl_(std::make_shared<Impl>()) {
  init();
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  impl_->logger = spdlog::get(name_);
  // Targets of one name share a logger, since spdlog throws when a name is registered twice.
  // Lookup and registration happen under one lock, so two threads cannot both find the name free.
  if (!impl_->logger) {
    impl_->logger = std::make_shared<spdlog::logger>(name_, s.sink);
    spdlog::initialize_logger(impl_->logger);
    // A configured filter overrides the level the registry has just given the logger.
    if (s.filter) impl_->logger->set_level(threshold_of(*s.filter, name_));
  }
}

std::optional<Level> Filter::threshold(std::string_view target) const {
  const std::pair<std::string, std::optional<Level>>* best = nullptr;
  for (const auto& directive : targets) {
    const std::string_view name = directive.first;
    // The name must end where the target does or at a "::": "morv_proxy" covers
    // "morv_proxy::server" but not "morv_proxy2".
    const bool covers = target.starts_with(name) && (target.size() == name.size() ||
                                                     target.substr(name.size()).starts_with("::"));
    // With >= the later of two directives for the same name wins.
    if (covers && (best == nullptr || name.size() >= best->first.size())) best = &directive;
  }
  // A matching directive without a level silences the target; it does not lead to the fallback.
  return best != nullptr ? best->second : fallback;
}

void configure(bool colour, Filter filter) {
  init();
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  if (auto sink = std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(s.sink)) {
    sink->set_color_mode(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  }
  s.filter = std::move(filter);
  // Loggers that exist get their level here; later ones read the stored filter in Target's
  // constructor.
  spdlog::apply_all([&s](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(threshold_of(*s.filter, logger->name()));
  });
}

void write_json_lines() {
  init();
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  if (auto sink = std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(s.sink)) {
    sink->set_color_mode(spdlog::color_mode::never);
  }
  s.json.store(true, std::memory_order_release);
  // The line is the whole object: no time, level or name in front of it.
  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc));
}

bool Target::enabled(Level level) const noexcept {
  // With a capture alive even a debug event counts as enabled, so log() formats its fields and
  // calls emit().
  if (shared().capture_count.load(std::memory_order_acquire) > 0) return true;
  return impl_->logger->should_log(to_spdlog(level));
}

void Target::emit(Level level, std::string_view message, std::span<const Field> fields) const {
  Shared& s = shared();
  if (s.capture_count.load(std::memory_order_acquire) > 0) {
    Record r{level, name_, std::string(message), {}};
    r.fields.reserve(fields.size());
    for (const Field& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    std::vector<std::shared_ptr<Capture::State>> targets;
    {
      std::lock_guard lock(s.mu);
      targets = s.captures;
    }
    for (auto& c : targets) {
      {
        std::lock_guard lock(c->mu);
        c->records.push_back(r);
      }
      c->cv.notify_all();
    }
  }
  // Asked again because enabled() may have said yes only for a capture's sake.
  if (impl_->logger->should_log(to_spdlog(level))) {
    std::string line = s.json.load(std::memory_order_acquire)
                           ? json_line(level, name_, message, fields)
                           : render(message, fields);
    // Passed as finished text, so braces in it are not read as format placeholders.
    impl_->logger->log(to_spdlog(level), std::string_view(line));
  }
}

std::string render(std::string_view message, std::span<const Field> fields) {
  std::string out;
  morv_ir::append_log_escaped(out, message, morv_ir::LogEscaping::ProcessLog);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (needs_quotes(f.value)) {
      out += '"';
      for (char c : f.value) {
        // Escaped here so that a quote inside the value cannot end the quoted part early.
        if (c == '"') {
          out += "\\\"";
        } else {
          morv_ir::append_log_escaped(out, std::string_view(&c, 1),
                                      morv_ir::LogEscaping::ProcessLog);
        }
      }
      out += '"';
    } else {
      out += f.value;
    }
  }
  return out;
}

// The view points into this record and is valid only while the record lives and its fields stay
// unchanged.
std::optional<std::string_view> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  init();
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.captures.push_back(state_);
  s.capture_count.fetch_add(1, std::memory_order_release);
}

// Once the state is off the list new events miss it, though an emit() that copied the list earlier
// may still append to it.
Capture::~Capture() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  std::erase(s.captures, state_);
  s.capture_count.fetch_sub(1, std::memory_order_release);
}

// Returns a copy, so the caller can walk it while other threads emit.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::size_t Capture::count(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->records.begin(), state_->records.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.message == message;
      }));
}

std::optional<Record> Capture::find(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (const Record& r : state_->records) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

// Looks at the records already held before it waits, so an event emitted before the call counts
// too. `pred` runs under the state's mutex: it must not emit events or call this Capture, as
// either would lock that mutex again and deadlock.
bool Capture::wait_for(const std::function<bool(const Record&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(state_->records.begin(), state_->records.end(), pred);
  });
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace morv_core::event
