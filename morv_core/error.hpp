#pragma once
// The I/O error of every component that touches files, sockets or TLS: a kind
// that callers branch on, a fixed text that people read, the operating-system
// error number when there was one, and the error it was made from. Adding context
// keeps the kind and writes "context: inner text".
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace morv_core {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// Lower-case words ("not found", "timed out", ...).
std::string_view kind_text(ErrorKind kind) noexcept;

// The kind an errno value stands for (Other for the rest).
ErrorKind kind_of_errno(int err) noexcept;

class IoError {
 public:
  IoError(ErrorKind kind, std::string message);

  // From an errno value: the kind it stands for and the system's text for it.
  static IoError from_errno(int err);
  // As above with "context: " written before the system's text.
  static IoError from_errno(int err, std::string_view context);

  ErrorKind kind() const noexcept { return kind_; }
  // The display text.
  const std::string& message() const noexcept { return message_; }
  // The errno value this error was made from, 0 when none.
  int os_error() const noexcept { return os_error_; }
  // The error this one wraps, or null.
  const IoError* cause() const noexcept { return cause_.get(); }

  // A new error of the same kind and errno whose text is "context: text" and
  // whose cause is this error.
  IoError context(std::string_view context) const;
  // A new error of the given kind and text that wraps this one.
  IoError wrap(ErrorKind kind, std::string message) const;

  // The text and the texts of its causes, each after ": " where a cause's text is
  // not already the tail of the text before it.
  std::string chain() const;

  friend bool operator==(const IoError& a, const IoError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_;
  int os_error_ = 0;
  std::string message_;
  std::shared_ptr<const IoError> cause_;
};

std::ostream& operator<<(std::ostream& os, const IoError& e);

template <class T>
using IoResult = std::expected<T, IoError>;

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace morv_core
