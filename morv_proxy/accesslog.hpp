#pragma once
// The log files of a data-plane generation: the access logs and error logs its
// configuration names, each opened once for appending when the generation's
// material is loaded. Access-log lines are buffered and written every 32768
// bytes or every 500 ms; error-log lines are written at once. A sink writes out
// what it still holds when the last copy of its set goes away.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/http/errorlog.hpp"

namespace morv_proxy::accesslog {

// One log file open for appending, with its buffer of pending bytes.
class Sink {
 public:
  Sink(std::string path, morv_core::OwnedFd file, std::size_t reserve);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string& buffer() noexcept { return buffer_; }
  // Writes the whole buffer in one write-all call and empties it (keeping its
  // storage), whether or not the write succeeded.
  void flush() noexcept;

 private:
  std::string buffer_;
  std::string path_;
  morv_core::OwnedFd file_;
};

// A sink and the lock that its writers take.
struct GuardedSink {
  GuardedSink(std::string path, morv_core::OwnedFd file, std::size_t reserve)
      : sink(std::move(path), std::move(file), reserve) {}
  std::mutex mu;
  Sink sink;
};

using SinkMap = std::map<std::string, std::unique_ptr<GuardedSink>, std::less<>>;

// A buffer reaching this many bytes is written out at once.
inline constexpr std::size_t kAccessLogBuffer = 32768;

// The access-log files of a generation, by path as written in the
// configuration. Copies share the files.
class AccessLogs {
 public:
  AccessLogs() : sinks_(std::make_shared<const SinkMap>()) {}

  // Opens every access-log path of the configuration (global, then each server
  // and its locations) once.
  static morv_core::IoResult<AccessLogs> open(const morv_ir::IrConfig& config);

  bool is_empty() const noexcept { return sinks_->empty(); }
  // Buffers `line` and a line feed for `path`; a path without a sink drops it.
  void write(std::string_view path, std::string_view line) const;
  void flush_all() const;
  // Starts a task on `executor` that flushes every 500 ms (the first time at
  // once) until its io_context goes away. Does nothing for an empty set.
  void spawn_flusher(const boost::asio::any_io_executor& executor) const;

  const SinkMap& sinks() const noexcept { return *sinks_; }

 private:
  explicit AccessLogs(std::shared_ptr<const SinkMap> sinks) : sinks_(std::move(sinks)) {}
  std::shared_ptr<const SinkMap> sinks_;
};

// The error-log files of a generation, by path as written in the configuration.
class ErrorLogs {
 public:
  ErrorLogs() : sinks_(std::make_shared<const SinkMap>()) {}

  // Opens the error log of every server and location that is not off, once per
  // path. The configuration-wide error log is not opened.
  static morv_core::IoResult<ErrorLogs> open(const morv_ir::IrConfig& config);

  bool is_empty() const noexcept { return sinks_->empty(); }
  // True when the message is taken care of: written, or dropped by the log's
  // `off` or level; false when no sink is open for the log's path.
  bool write(const morv_ir::ErrorLog& log, morv_ir::LogLevel level, std::string_view message) const;

  const SinkMap& sinks() const noexcept { return *sinks_; }

 private:
  explicit ErrorLogs(std::shared_ptr<const SinkMap> sinks) : sinks_(std::move(sinks)) {}
  std::shared_ptr<const SinkMap> sinks_;
};

// The error log in force for a request: its location's, else its server's;
// none when the scope names no server or the server has none.
const morv_ir::ErrorLog* effective_error_log(const morv_ir::IrConfig& config,
                                             const http::MatchedScope& scope);

// "YYYY/MM/DD HH:MM:SS" in UTC, for now or for seconds since 1970 (earlier
// counts as 1970).
std::string error_log_time();
std::string error_log_time(std::int64_t unix_secs);

// "error" for Error; the data plane writes no other level.
std::string_view level_word(morv_ir::LogLevel level) noexcept;

// Appends one error-log line: "{time} [{level}] {pid}#{pid}: {message}\n".
// Control bytes of the message are escaped, so that it stays one line.
void append_error_line(std::string& out, std::string_view time, morv_ir::LogLevel level, long pid,
                       std::string_view message);

}  // namespace morv_proxy::accesslog
