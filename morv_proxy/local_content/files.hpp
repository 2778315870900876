#pragma once
// Static files, an engine feature that no Kubernetes field turns on. `RealFs` answers the engine's
// file questions through the listener's file-I/O gate and parks the regular file it opened in the
// generation's opened-file slot, so that the static answer of the same request reuses it (one open
// per plain file request). The static-file handler answers the `StaticFile` verdict: 304 for a
// matching validator, 206 for one range or a multipart body of several, 416 for none satisfiable,
// and otherwise the whole file, in memory up to 256 KiB or when a filter must transform it, else
// streamed (by sendfile on plain HTTP/1.x connections, whose wire moves the bytes).
//
// Every file is opened with O_NONBLOCK and O_CLOEXEC: a FIFO or device under a document root
// must not hold the generation thread in open(2), and no descriptor leaks into a child process.
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_proxy/fileio.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/send.hpp"

namespace morv_proxy::local_content {

// Files up to this size are answered from one read into memory.
inline constexpr std::uint64_t kMaxInMemoryFile = 262144;
// The largest multipart body built in memory; a larger one is answered with the whole file.
inline constexpr std::uint64_t kMaxMultipartBody = 8388608;
// The largest file that a body filter (gzip, substitution) reads into memory; a larger file is
// sent unfiltered, so that one request cannot make the server hold an arbitrary file whole.
inline constexpr std::uint64_t kMaxFilteredFile = 8388608;
// Streamed file bodies go in chunks of at most this many bytes.
inline constexpr std::size_t kFileChunk = 65536;

// An open file and the metadata read from it.
struct OpenedFile {
  morv_core::OwnedFd file;
  struct stat meta {};
};

// The generation thread's opened-file slot. Used on that thread only, never across a suspension.
// Whether the slot holds a file for exactly this path.
bool already_opened(std::string_view path);
// The parked file for exactly this path, leaving the slot empty; none otherwise (slot unchanged).
std::optional<OpenedFile> take_opened(std::string_view path);
// Empties the slot, closing the file it held. The connection calls it as each request arrives, so
// that a parked file never serves another request.
void forget_opened();

// The engine's file-system service. Holds the gate by reference: the listener's server handle,
// which owns it, outlives every request.
class RealFs final : public morv_engine::phases::FileSystem {
 public:
  explicit RealFs(const fileio::FileIo& gate) noexcept : gate_(&gate) {}

  // File, directory, missing (every error but a permission refusal), denied, or unavailable
  // with 503 (no permit in time) or 500 (the call did not finish in time).
  morv_engine::phases::Task<morv_engine::phases::Stat> stat(std::string_view path) override;

  const fileio::FileIo& gate() const noexcept { return *gate_; }

 private:
  const fileio::FileIo* gate_;
};

// Opens `path` for reading, retrying when a signal interrupts the call; without blocking, so that
// a FIFO in the tree cannot stall the thread. The descriptor is closed with its owner.
morv_core::OwnedFd open_nonblocking(const char* path);

// The boundary of the next multipart answer: a process-wide counter from 1, as 16 upper-case
// hexadecimal digits.
std::string next_multipart_boundary();

// The body of `length` bytes of `file` from `offset`: a sendfile region when the connection has a
// queue and the gate runs calls inline; the bare region when the gate runs calls inline and the
// connection reads regions itself (`reads_regions`: HTTP/2, which reads a stream's bytes only as
// its client's window lets them go); else chunks read by a task on the calling executor. None
// when positioning the file failed (only with an offset other than 0).
boost::asio::awaitable<std::optional<http::Body>> file_body(
    const fileio::FileIo& gate, const std::shared_ptr<http::sendfile::Queue>& queue,
    morv_core::OwnedFd file, std::uint64_t offset, std::uint64_t length,
    bool reads_regions = false);

// What the static-file handler reads of the request and its connection.
struct StaticRequest {
  // The listener's file-I/O gate.
  const fileio::FileIo& gate;
  // The error log of the request's scope.
  http::DiagSink& diag;
  const morv_engine::headers::HeaderMap& headers;
  bool http11 = true;
  std::optional<std::string_view> accept_encoding{};
  // The request's base presentation.
  const morv_engine::response::Presentation& presentation;
  std::optional<std::uint16_t> status_override{};
  // Present on plain HTTP/1.x connections.
  const std::shared_ptr<http::sendfile::Queue>& queue;
  // The connection reads file regions itself (HTTP/2).
  bool reads_regions = false;
};

// The `StaticFile` verdict as a client response, final-status step included where it applies.
// The verdict is used in place (its parts are moved out), so it must outlive the operation.
boost::asio::awaitable<http::Response> serve_static(morv_engine::phases::StaticFile&& verdict,
                                                      const StaticRequest& request);

}  // namespace morv_proxy::local_content
