/*
 * Builds the errors that the I/O code passes around and the texts people read. An errno value is
 * mapped to a kind and to the system's text; adding context or wrapping then makes a new error and
 * leaves the old one untouched. Each new layer holds a shared copy of the one beneath, and `chain`
 * walks these layers to print the whole story.
 */
#include "morv_core/error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace morv_core {

std::string_view kind_text(ErrorKind kind) noexcept {
  // There is no default case, so compilers can warn when a new kind lacks its text. The return
  // after the switch serves values outside the enumeration.
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

ErrorKind kind_of_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it needs no case of its own, and
    // adding one would not compile there.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// An error made this way has errno 0 and no cause.
IoError::IoError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

IoError IoError::from_errno(int err) {
  IoError e(kind_of_errno(err), errno_text(err));
  e.os_error_ = err;
  return e;
}

// The text has the same form as that of `context`, but there is no inner error, so `cause()` stays
// null.
IoError IoError::from_errno(int err, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += errno_text(err);
  IoError e(kind_of_errno(err), std::move(text));
  e.os_error_ = err;
  return e;
}

IoError IoError::context(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  IoError e(kind_, std::move(text));
  // Kept so that callers can still test the errno after any number of layers.
  e.os_error_ = os_error_;
  // A copy is stored, so the new error does not depend on the lifetime of this one. The copy
  // shares its own cause pointer, which keeps deeper layers reachable.
  e.cause_ = std::make_shared<const IoError>(*this);
  return e;
}

// Unlike `context`, the new text does not include the old one; the old text is found only through
// the cause or `chain`.
IoError IoError::wrap(ErrorKind kind, std::string message) const {
  IoError e(kind, std::move(message));
  e.os_error_ = os_error_;
  e.cause_ = std::make_shared<const IoError>(*this);
  return e;
}

std::string IoError::chain() const {
  std::string out = message_;
  for (const IoError* c = cause(); c != nullptr; c = c->cause()) {
    std::string_view tail = c->message();
    // Layers made by `context` already end in their cause's text: "a: b: c" has the causes "b: c"
    // and "c", and both are skipped. Skipping one does not stop the walk, since a deeper cause may
    // still add something.
    if (std::string_view(out).ends_with(tail)) continue;
    out += ": ";
    out += tail;
  }
  return out;
}

// Prints the text and then the kind, such as "/etc/x: No such file or directory (not found)".
// Causes are not walked here.
std::ostream& operator<<(std::ostream& os, const IoError& e) {
  return os << e.message() << " (" << kind_text(e.kind()) << ')';
}

}  // namespace morv_core
