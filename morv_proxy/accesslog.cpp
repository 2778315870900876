/*
 * Turns the log paths of a configuration into open sinks and appends lines to them. Both open
 * functions walk the configuration and fill a map through open_into, so a path named several times
 * in a set gets one descriptor, one buffer and one lock, and the first failure abandons the whole
 * set. Once built, the map is const and shared by copies of the set, so lookups take no lock; a
 * sink's mutex guards only its own buffer and file. Access lines wait for a full buffer, a timer
 * tick or the sink's destruction, while error lines are flushed under the lock that appended them.
 */
#include "morv_proxy/accesslog.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "morv_core/broker/privfile.hpp"
#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/httpdate.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_ir/text.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::accesslog {
namespace {

namespace asio = boost::asio;

// Loops because write may take only part of the bytes: if 60 of 100 go out, the next round offers
// the remaining 40. An error other than EINTR ends the loop and drops the rest without a report.
void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // No progress was made, so trying again could spin forever.
    if (n == 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens `path` into `map` unless it is there already; the error reads
// "{what} {path}: {cause}".
morv_core::IoResult<void> open_into(SinkMap& map, const std::string& path, std::string_view what,
                                    std::size_t reserve) {
  // Paths are compared as text, so two spellings of one file get two sinks.
  if (map.contains(path)) return {};
  if (path == morv_ir::kStdoutLogPath) {
    // Standard output as the process has it, whatever /dev/stdout resolves to in a container.
    const int fd = ::dup(STDOUT_FILENO);
    // The sink gets a duplicate of its own, so that giving it up leaves the process's standard
    // output open.
    if (fd < 0) {
      return std::unexpected(
          morv_core::IoError::from_errno(errno).context(std::string(what) + " " + path));
    }
    map.emplace(path, std::make_unique<GuardedSink>(path, morv_core::OwnedFd(fd), reserve));
    return {};
  }
  auto file = morv_core::broker::privfile::open_append(path);
  if (!file) return std::unexpected(file.error().context(std::string(what) + " " + path));
  map.emplace(path, std::make_unique<GuardedSink>(path, std::move(*file), reserve));
  return {};
}

// Takes the set by value so that the coroutine frame holds a copy; a reference could dangle after
// spawn_flusher returns. The copy also keeps the sinks alive for as long as the frame exists.
asio::awaitable<void> flush_every_500ms(AccessLogs logs) {
  using Clock = std::chrono::steady_clock;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks that fell behind come back to back rather than being skipped.
  for (auto next = Clock::now();; next += std::chrono::milliseconds(500)) {
    // Each deadline is counted from the previous one, not from the end of the flush, so the time
    // spent writing does not add up. After a flush of 1200 ms, the ticks due at 500 and 1000 ms
    // both run at once.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    logs.flush_all();
  }
}

}  // namespace

Sink::Sink(std::string path, morv_core::OwnedFd file, std::size_t reserve)
    : path_(std::move(path)), file_(std::move(file)) {
  buffer_.reserve(reserve);
}

// The body runs before the members are destroyed, so the file is still open for this last write.
// No lock is needed, since nobody else may be using a sink that is being destroyed.
Sink::~Sink() { flush(); }

// Takes no lock itself: other callers must hold the mutex of the surrounding GuardedSink.
void Sink::flush() noexcept {
  if (buffer_.empty()) return;
  write_all(file_.get(), buffer_);
  buffer_.clear();
}

morv_core::IoResult<AccessLogs> AccessLogs::open(const morv_ir::IrConfig& config) {
  auto map = std::make_shared<SinkMap>();
  const auto visit = [&](const std::vector<morv_ir::AccessLog>& logs) -> morv_core::IoResult<void> {
    for (const morv_ir::AccessLog& log : logs) {
      if (auto opened = open_into(*map, log.path, "access_log", kAccessLogBuffer); !opened) {
        return opened;
      }
    }
    return {};
  };
  if (auto r = visit(config.globals.access_logs); !r) return std::unexpected(r.error());
  for (const morv_ir::Server& server : config.servers) {
    if (auto r = visit(server.access_logs); !r) return std::unexpected(r.error());
    for (const morv_ir::Location& location : server.locations) {
      if (auto r = visit(location.access_logs); !r) return std::unexpected(r.error());
    }
  }
  return AccessLogs(std::move(map));
}

void AccessLogs::write(std::string_view path, std::string_view line) const {
  // The map's transparent comparator finds a string_view without building a string.
  const auto it = sinks_->find(path);
  if (it == sinks_->end()) return;
  GuardedSink& guarded = *it->second;
  std::lock_guard lock(guarded.mu);
  std::string& buffer = guarded.sink.buffer();
  // Line and line feed are appended under one lock, so lines of different threads do not mix. The
  // size is checked afterwards: 32760 buffered bytes plus a line of 10 make 32771, and all of them
  // go out together.
  buffer.append(line);
  buffer.push_back('\n');
  // Standard output is shared with the process's own log lines: one write per line keeps
  // every line whole among them.
  if (buffer.size() >= kAccessLogBuffer || path == morv_ir::kStdoutLogPath) guarded.sink.flush();
}

// Locks one sink at a time, so a slow file holds up only its own writers.
void AccessLogs::flush_all() const {
  for (const auto& [path, guarded] : *sinks_) {
    std::lock_guard lock(guarded->mu);
    guarded->sink.flush();
  }
}

void AccessLogs::spawn_flusher(const asio::any_io_executor& executor) const {
  // Without this, the endless timer loop would keep the io_context supplied with work for no
  // purpose.
  if (is_empty()) return;
  asio::co_spawn(executor, flush_every_500ms(*this),
                 morv_core::task::logged(http::server_events(), "access log flusher"));
}

morv_core::IoResult<ErrorLogs> ErrorLogs::open(const morv_ir::IrConfig& config) {
  auto map = std::make_shared<SinkMap>();
  const auto visit = [&](const std::optional<morv_ir::ErrorLog>& log) -> morv_core::IoResult<void> {
    // A log that is off needs no sink, so its path may even be unopenable; write returns before
    // looking it up.
    if (!log || log->off) return {};
    return open_into(*map, log->path, "error_log", 0);
  };
  for (const morv_ir::Server& server : config.servers) {
    if (auto r = visit(server.error_log); !r) return std::unexpected(r.error());
    for (const morv_ir::Location& location : server.locations) {
      if (auto r = visit(location.error_log); !r) return std::unexpected(r.error());
    }
  }
  return ErrorLogs(std::move(map));
}

bool ErrorLogs::write(const morv_ir::ErrorLog& log, morv_ir::LogLevel level,
                      std::string_view message) const {
  // Relies on LogLevel rising with severity: an Error message passes a log set to Warn and is
  // dropped by one set to Crit.
  if (log.off || level < log.level) return true;
  const auto it = sinks_->find(log.path);
  if (it == sinks_->end()) return false;
  GuardedSink& guarded = *it->second;
  std::lock_guard lock(guarded.mu);
  append_error_line(guarded.sink.buffer(), error_log_time(), level, static_cast<long>(::getpid()),
                    message);
  guarded.sink.flush();
  return true;
}

// Returns a pointer to the stored entry, not a copy, so it must not outlive that entry. A
// location's log that is off is returned too, which silences the location instead of falling back
// to its server.
const morv_ir::ErrorLog* effective_error_log(const morv_ir::IrConfig& config,
                                             const http::MatchedScope& scope) {
  if (!scope.server) return nullptr;
  const morv_engine::prepared::PreparedServer* prepared =
      morv_engine::prepared::of(config).find(*scope.server);
  if (prepared == nullptr) return nullptr;
  const morv_ir::Server* server = prepared->server;
  if (scope.location) {
    const morv_ir::Location* location = prepared->find_location(*scope.location);
    if (location != nullptr && location->error_log) return &*location->error_log;
  }
  return server->error_log ? &*server->error_log : nullptr;
}

std::string error_log_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return error_log_time(static_cast<std::int64_t>(secs));
}

std::string error_log_time(std::int64_t unix_secs) {
  const std::string iso = morv_engine::httpdate::format_iso8601(unix_secs < 0 ? 0 : unix_secs);
  const std::size_t t = iso.find('T');
  // With no 'T' to split at, the text is returned as it came.
  if (t == std::string::npos) return iso;
  std::string out = iso.substr(0, t);
  for (char& c : out) {
    if (c == '-') c = '/';
  }
  const std::string_view time = std::string_view(iso).substr(t + 1);
  out.push_back(' ');
  // Cuts the zone offset: "12:00:05+00:00" becomes "12:00:05". Without a '+', find returns npos
  // and the whole rest is kept.
  out.append(time.substr(0, time.find('+')));
  return out;
}

std::string_view level_word(morv_ir::LogLevel level) noexcept {
  using L = morv_ir::LogLevel;
  switch (level) {
    case L::Debug:
      return "debug";
    case L::Info:
      return "info";
    case L::Notice:
      return "notice";
    case L::Warn:
      return "warn";
    case L::Error:
      return "error";
    case L::Crit:
      return "crit";
    case L::Alert:
      return "alert";
    case L::Emerg:
      return "emerg";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

void append_error_line(std::string& out, std::string_view time, morv_ir::LogLevel level, long pid,
                       std::string_view message) {
  const std::string id = std::to_string(pid);
  out.append(time);
  out.append(" [");
  out.append(level_word(level));
  out.append("] ");
  out.append(id);
  out.push_back('#');
  out.append(id);
  out.append(": ");
  // Only the message is escaped; the time is appended as given, so it must not hold control bytes.
  morv_ir::append_log_escaped(out, message, morv_ir::LogEscaping::ProcessLog);
  out.push_back('\n');
}

}  // namespace morv_proxy::accesslog
