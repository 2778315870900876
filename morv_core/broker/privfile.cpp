/*
 * Opens and reads files with the process's own rights first and turns to a broker only after a
 * permission failure. Both paths end in the same kind of result: an owned descriptor, or the bytes
 * drained from one. The text reader builds on the byte reader and adds a UTF-8 check. Overloads
 * without a broker argument fetch the process-wide client on each call and forward to the explicit
 * ones.
 */
#include "morv_core/broker/privfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "morv_core/broker/client.hpp"
#include "morv_core/broker/proto.hpp"

namespace morv_core::broker::privfile {
namespace {

using broker::client::BrokerClient;

// A path handed to the system: NUL-terminated, and refused when it holds a NUL
// of its own (the system would silently open a shorter path).
IoResult<std::string> native_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        IoError(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return std::string(path);
}

// `mode` matters only when `flags` holds O_CREAT. An open interrupted by a signal is tried again,
// so callers do not see EINTR.
IoResult<OwnedFd> open_direct(std::string_view path, int flags, mode_t mode = 0) {
  auto native = native_path(path);
  if (!native) return std::unexpected(std::move(native.error()));
  for (;;) {
    const int fd = ::open(native->c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return OwnedFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<std::string> read_all(int fd) {
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop below reads until end of file, so
  // pipes, or files that grow or report size 0, still come back whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
}

IoResult<std::string> read_direct(std::string_view path) {
  auto fd = open_direct(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_all(fd->get());
}

}  // namespace

// Kind and errno are both tested because `IoError::wrap` can change the kind while keeping the
// number: EACCES wrapped as Other still qualifies.
bool wants_broker(const IoError& error) noexcept {
  return error.kind() == ErrorKind::PermissionDenied || error.os_error() == EPERM ||
         error.os_error() == EACCES;
}

IoError annotate(std::string_view path, const IoError& error) {
  return error.context(broker::proto::lossy_utf8(path));
}

IoResult<std::string> read(std::string_view path, const BrokerClient* broker) {
  auto direct = read_direct(path);
  if (direct) return direct;
  // A missing file or a path with a NUL is no permission failure, so it falls through to the
  // annotated direct error without a broker request.
  if (broker != nullptr && wants_broker(direct.error())) {
    auto fd = broker->open_read(path);
    if (!fd) return std::unexpected(fd.error().to_io_error());
    return read_all(fd->get());
  }
  return std::unexpected(annotate(path, direct.error()));
}

IoResult<std::string> read_to_string(std::string_view path, const BrokerClient* broker) {
  // Errors of `read` pass through unchanged, as they already have their final text.
  auto bytes = read(path, broker);
  if (bytes && !broker::proto::is_utf8(*bytes)) {
    return std::unexpected(
        IoError(ErrorKind::InvalidData, broker::proto::lossy_utf8(path) + ": not valid UTF-8"));
  }
  return bytes;
}

IoResult<OwnedFd> open_append(std::string_view path, const BrokerClient* broker) {
  // O_CREAT requires the mode argument; 0666 is then reduced by the umask.
  auto direct = open_direct(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (direct) return direct;
  if (broker != nullptr && wants_broker(direct.error())) {
    auto fd = broker->open_append(path);
    if (!fd) return std::unexpected(fd.error().to_io_error());
    return std::move(*fd);
  }
  return std::unexpected(annotate(path, direct.error()));
}

IoResult<std::string> read(std::string_view path) { return read(path, broker::client::client()); }

IoResult<std::string> read_to_string(std::string_view path) {
  return read_to_string(path, broker::client::client());
}

IoResult<OwnedFd> open_append(std::string_view path) {
  return open_append(path, broker::client::client());
}

}  // namespace morv_core::broker::privfile
