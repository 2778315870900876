#include "morv_proxy/local_content/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "morv_core/task.hpp"
#include "morv_engine/httpdate.hpp"
#include "morv_engine/range.hpp"
#include "morv_ir/text.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::local_content {

namespace asio = boost::asio;
namespace phases = morv_engine::phases;
namespace range = morv_engine::range;
namespace response = morv_engine::response;
using morv_core::IoError;
using morv_core::IoResult;
using morv_core::OwnedFd;
using morv_engine::headers::iequals;
using phases::Stat;
using http::Body;
using http::body_channel;
using http::BodySender;
using http::build;
using http::Bytes;
using http::generation_locals_if_any;
using http::GenerationLocals;
using http::gzip_facts;
using http::local;
using http::Response;
using http::server_events;
using http::signature;
using http::visible_header;
namespace sendfile = http::sendfile;

namespace {

// The slot behind already_opened, take_opened and forget_opened.
struct OpenedSlot {
  bool held = false;
  // Kept allocated between files.
  std::string path;
  OpenedFile entry;
};

OpenedSlot& opened_slot() { return local<OpenedSlot>(); }

void park(std::string_view path, OpenedFile entry) {
  OpenedSlot& slot = opened_slot();
  slot.path.assign(path);
  slot.entry = std::move(entry);
  slot.held = true;
}

Stat classify(int err) {
  return (err == EACCES || err == EPERM) ? Stat::denied() : Stat::missing();
}

// What a probe found.
struct Found {
  Stat verdict;
  std::optional<OpenedFile> opened;
};

// A path that ends in "/" asks for a directory and is only stat'ed; any other path is opened, and a
// regular file comes back open with its metadata, ready to park.
Found probe_at(const char* path, bool directory_form) {
  Found out{Stat::missing(), std::nullopt};
  if (directory_form) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
      out.verdict = classify(errno);
    } else {
      out.verdict = S_ISDIR(st.st_mode) ? Stat::dir() : Stat::file();
    }
    return out;
  }
  OwnedFd fd = open_nonblocking(path);
  if (!fd) {
    out.verdict = classify(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    out.verdict = Stat::file();
    out.opened = OpenedFile{std::move(fd), st};
  } else {
    // A device, FIFO or socket counts as a file but is never parked.
    out.verdict = S_ISDIR(st.st_mode) ? Stat::dir() : Stat::file();
  }
  return out;
}

bool directory_form(std::string_view path) { return !path.empty() && path.back() == '/'; }

// A probe on the blocking pool owns its path; it comes back with the result.
struct Probe {
  std::string path;
  Found found;
};

Probe probe(std::string path) {
  const bool dir = directory_form(path);
  Found found = probe_at(path.c_str(), dir);
  return Probe{std::move(path), std::move(found)};
}

// The terminated copy of a path that an inline probe hands to open(2), kept allocated between
// requests.
struct ProbePath {
  std::string text;
};

// What a probe left: a regular file goes to the slot for the static answer of this request.
Stat settle(std::string_view path, Found found) {
  if (!found.opened) return found.verdict;
  park(path, std::move(*found.opened));
  return Stat::file();
}

// What a call through the file-I/O gate yields.
template <class T>
using GateResult = std::expected<T, fileio::FileIoError>;

std::uint16_t gate_status(fileio::FileIoError e) {
  return e == fileio::FileIoError::Overloaded ? 503 : 500;
}

IoResult<OpenedFile> open_file(const std::string& path) {
  OwnedFd fd = open_nonblocking(path.c_str());
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  OpenedFile out{std::move(fd), {}};
  if (::fstat(out.file.get(), &out.meta) != 0) return std::unexpected(IoError::from_errno(errno));
  return out;
}

// Reads from the current position to the end, at most `size` bytes, into a buffer of that size
// that is not cleared first.
IoResult<std::string> read_whole(int fd, std::uint64_t size) {
  std::string out;
  int err = 0;
  // The room is `want`, not the `n` the operation is given: g++ 12's library passes the grown
  // capacity there.
  const auto want = static_cast<std::size_t>(size);
  out.resize_and_overwrite(want, [&](char* buf, std::size_t) {
    const std::size_t n = want;
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return std::size_t{0};
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return out;
}

// Reads exactly out.size() - at bytes at `offset` into out[at..]; end of file first is an error.
IoResult<void> read_exact(int fd, std::uint64_t offset, std::string& out, std::size_t at) {
  while (at < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError(morv_core::ErrorKind::UnexpectedEof, "file ended early"));
    }
    at += static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Files read whole on the generation thread are closed together once the requests that the event
// loop has ready now are done: on a virtual machine the entry into the kernel costs more than the
// close itself, and one close_range(2) call closes a run of adjacent descriptors. Every descriptor
// in such a run is one of ours, so no other descriptor can be closed by it. The closes wait at
// most until the loop comes back to its queue; a full list is closed at once.
class LateCloses {
 public:
  LateCloses() = default;
  LateCloses(const LateCloses&) = delete;
  LateCloses& operator=(const LateCloses&) = delete;
  ~LateCloses() { close_all(); }

  void add(OwnedFd file, const asio::any_io_executor& executor) {
    if (fds_.size() == kMax) close_all();
    fds_.push_back(file.release());
    if (posted_) return;
    posted_ = true;
    // The state is looked up when the job runs: the job may outlive this generation's state
    // only if its loop never runs it.
    asio::post(executor, [] {
      if (GenerationLocals* locals = generation_locals_if_any()) {
        LateCloses& self = locals->get<LateCloses>();
        self.posted_ = false;
        self.close_all();
      }
    });
  }

  void close_all() noexcept {
    if (fds_.empty()) return;
    std::sort(fds_.begin(), fds_.end());
    std::size_t i = 0;
    while (i < fds_.size()) {
      std::size_t j = i;
      while (j + 1 < fds_.size() && fds_[j + 1] == fds_[j] + 1) ++j;
      // A kernel without close_range(2) gets one close(2) per descriptor.
      if (j == i ||
          ::close_range(static_cast<unsigned>(fds_[i]), static_cast<unsigned>(fds_[j]), 0) != 0) {
        for (std::size_t k = i; k <= j; ++k) ::close(fds_[k]);
      }
      i = j + 1;
    }
    fds_.clear();
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::vector<int> fds_;
  bool posted_ = false;
};

// Multipart bodies are read off the generation thread on a small pool of their own, outside the
// listener's gate; the bound only keeps a wedged disk from holding a request for ever.
constexpr std::uint64_t kMultipartThreads = 4;
constexpr std::uint64_t kMultipartTimeoutSecs = 300;

struct MultipartPool {
  std::optional<fileio::FileIo> gate;
};

fileio::FileIo multipart_gate() {
  MultipartPool& pool = local<MultipartPool>();
  if (!pool.gate) pool.gate.emplace(kMultipartThreads, kMultipartTimeoutSecs);
  return *pool.gate;
}

std::atomic<std::uint64_t> NEXT_BOUNDARY{1};

std::uint64_t draw_boundary() { return NEXT_BOUNDARY.fetch_add(1, std::memory_order_relaxed); }

std::string boundary_text(std::uint64_t n) { return fmt::format("{:016X}", n); }

// The modification time and size that make the entity tag and last-modified; absent when the
// file system gives a time before the epoch.
struct Stamp {
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

std::optional<Stamp> stamp_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
               static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0)};
}

// The header texts of the last stamp rendered on this thread: a file asked for again and again
// has its date and tag formatted once.
struct StampTexts {
  bool held = false;
  Stamp stamp{};
  std::string modified;
  std::string tag;
};

// Valid until the next call on this thread: use it before any suspension.
const StampTexts& texts_of(const Stamp& stamp) {
  StampTexts& t = local<StampTexts>();
  if (!t.held || t.stamp.mtime != stamp.mtime || t.stamp.size != stamp.size) {
    t.modified = morv_engine::httpdate::format(stamp.mtime);
    t.tag = response::etag(stamp.mtime, stamp.size);
    t.stamp = stamp;
    t.held = true;
  }
  return t;
}

void append_stamp(response::HeaderList& headers, const std::optional<Stamp>& stamp) {
  if (!stamp) return;
  const StampTexts& texts = texts_of(*stamp);
  headers.emplace_back("last-modified", texts.modified);
  headers.emplace_back("etag", texts.tag);
}

using morv_ir::decimal;

// A response whose body is not held in memory: the headers, "server", "content-length". A header
// that cannot go on the wire gives a bare 500 with an empty body.
Response assembled(std::uint16_t status, response::HeaderList headers, std::uint64_t length,
                   Body body) {
  for (const auto& [name, value] : headers) {
    if (!morv_engine::headers::is_field_name(name) ||
        !morv_engine::headers::is_field_value(value)) {
      Response bare;
      bare.status = 500;
      return bare;
    }
  }
  Response out;
  out.status = status;
  out.headers = std::move(headers);
  out.headers.emplace_back("server", std::string(signature()));
  out.headers.emplace_back("content-length", decimal(length));
  out.body = std::move(body);
  return out;
}

// Reads a streamed file body into its channel until the length is sent, the file ends early (the
// body then ends short; the connection does not keep a response it could not finish), a read
// fails (sent as the body's error), or the response is dropped.
asio::awaitable<void> pump_file(fileio::Chunks chunks, std::uint64_t remaining, BodySender out) {
  while (remaining > 0) {
    const std::size_t want =
        remaining < kFileChunk ? static_cast<std::size_t>(remaining) : kFileChunk;
    IoResult<std::string> chunk = co_await chunks.next(want);
    if (!chunk) {
      co_await out.send(std::unexpected(std::move(chunk.error())));
      co_return;
    }
    if (chunk->empty()) co_return;
    remaining -= chunk->size();
    const bool sent = co_await out.send(Bytes::take(std::move(*chunk)));
    if (!sent) co_return;
  }
}

// The static presentation: the request's with the verdict's types.
response::Presentation static_presentation(const phases::StaticFile& verdict,
                                           const response::Presentation& base) {
  response::Presentation p = base;
  p.default_type = *verdict.default_type;
  p.types = verdict.types;
  p.path.reset();
  return p;
}

// What the handler does after the metadata: an answer made already (304, 416) or the body step.
enum class Step : std::uint8_t { Answered, InMemory, Streamed, Single, Multipart };

// The steps of one static answer. Every step that does not wait is a plain call, so that a small
// file served inline costs the one coroutine frame of serve_static.
class StaticAnswer {
 public:
  // Works on the caller's verdict in place, which outlives the answer.
  StaticAnswer(phases::StaticFile& verdict, const StaticRequest& request)
      : v_(verdict), r_(request) {}

  const std::string& path() const noexcept { return v_.path; }

  // The file that the engine's stat parked for this path; false when there is none.
  bool take_parked() {
    auto parked = take_opened(v_.path);
    if (!parked) return false;
    opened_ = std::move(*parked);
    return true;
  }
  // The outcome of opening the path through the gate: none once the file is held, else the
  // answer to a refused or failed open.
  std::optional<Response> opened(GateResult<IoResult<OpenedFile>> outcome);
  // Steps from the metadata up to the body: fills `answered` and returns Answered, or returns the
  // body step that follows.
  Step decide(Response& answered);

  // The in-memory answer from the outcome of the whole-file read.
  Response in_memory(GateResult<IoResult<std::string>> outcome);
  // The whole-file read, to run through the gate; it takes the file.
  auto whole_read() {
    return
        [file = std::move(opened_.file), size = size_]() { return read_whole(file.get(), size); };
  }
  // The same read on the calling thread; the file is closed with the others of this round of the
  // loop.
  GateResult<IoResult<std::string>> whole_read_here(const asio::any_io_executor& executor) {
    IoResult<std::string> bytes = read_whole(opened_.file.get(), size_);
    local<LateCloses>().add(std::move(opened_.file), executor);
    return bytes;
  }

  asio::awaitable<Response> streamed();
  asio::awaitable<Response> single();
  asio::awaitable<Response> multipart();

 private:
  // A generated answer with the static presentation, built, without the final-status step.
  Response generated(std::uint16_t status, response::HeaderList headers = {}) const {
    return build(response::respond(status, std::move(headers), std::nullopt, std::nullopt,
                                   static_presentation(v_, r_.presentation)));
  }
  // A connection that reads regions itself (HTTP/2) may close the file while the stream waits
  // for its client, and open it again by its path.
  void mark_origin(Body& body) const {
    sendfile::Region* region = r_.reads_regions ? body.file_region() : nullptr;
    if (region == nullptr) return;
    const struct stat& m = opened_.meta;
    region->origin.emplace(sendfile::Origin{v_.path, m.st_dev, m.st_ino, m.st_size, m.st_mtim});
  }
  void strip(Response& r) const {
    if (v_.max_ranges && *v_.max_ranges == 0) r.remove_header("accept-ranges");
  }
  // The final-status step, then strip.
  Response finished(Response r) const {
    final_status(r, r_.status_override);
    strip(r);
    return r;
  }
  bool error_override() const {
    return r_.status_override && (*r_.status_override < 200 || *r_.status_override > 299);
  }

  phases::StaticFile& v_;
  const StaticRequest& r_;
  OpenedFile opened_{};
  std::optional<Stamp> stamp_{};
  std::uint64_t size_ = 0;
  std::string type_{};
  std::string part_type_{};
  std::string boundary_{};
  bool vary_ = false;
  bool filtered_ = false;
  range::ByteRange single_{};
  range::Multi multi_{};
};

std::string error_text(const IoError& e) {
  return e.os_error() != 0 ? morv_core::errno_text(e.os_error()) : e.message();
}

std::optional<Response> StaticAnswer::opened(GateResult<IoResult<OpenedFile>> outcome) {
  if (!outcome) {
    Response r = generated(gate_status(outcome.error()));
    strip(r);
    return r;
  }
  if (!*outcome) {
    r_.diag.diag(fmt::format("cannot open file the engine selected path={} err={}", v_.path,
                             error_text(outcome->error())));
    Response r = generated(403);
    strip(r);
    return r;
  }
  opened_ = std::move(**outcome);
  return std::nullopt;
}

Step StaticAnswer::decide(Response& answered) {
  stamp_ = stamp_of(opened_.meta);
  size_ = opened_.meta.st_size > 0 ? static_cast<std::uint64_t>(opened_.meta.st_size) : 0;

  if (stamp_ && !error_override()) {
    const StampTexts& texts = texts_of(*stamp_);
    if (response::not_modified(visible_header(r_.headers, "if-none-match"),
                               visible_header(r_.headers, "if-modified-since"), texts.tag,
                               stamp_->mtime, v_.if_modified_since)) {
      response::Reply reply =
          response::respond(304, std::move(v_.headers), std::nullopt, std::nullopt,
                            static_presentation(v_, r_.presentation));
      reply.headers.emplace_back("last-modified", texts.modified);
      reply.headers.emplace_back("etag", texts.tag);
      answered = build(std::move(reply));
      strip(answered);
      return Step::Answered;
    }
  }

  auto type = response::content_type_for(v_.path, *v_.types);
  type_ = type ? std::move(*type) : *v_.default_type;
  bool gzipped = false;
  bool substituted = false;
  if (!v_.filters.empty() && size_ <= kMaxFilteredFile) {
    gzipped = response::file_would_gzip(
        v_.filters, gzip_facts(r_.headers, r_.http11, r_.accept_encoding), type_, size_);
    substituted = response::sub_would_apply(v_.filters, type_);
  }
  vary_ = !v_.filters.empty() && response::vary_applies(v_.filters, type_, size_);
  filtered_ = gzipped || substituted;
  const auto range_text = visible_header(r_.headers, "range");
  // Drawn for every request that gets this far, so that boundaries follow the requests; rendered
  // only for one that may be answered in parts.
  const std::uint64_t boundary_number = draw_boundary();
  std::optional<std::string_view> range_input;
  if (range_text && !filtered_ && !error_override()) range_input = range_text;
  const bool whole_in_memory = filtered_ || size_ <= kMaxInMemoryFile;
  // A whole file without a range header needs neither the part type nor the boundary.
  if (!range_input && whole_in_memory) return Step::InMemory;
  auto part_type = response::builtin_type(v_.path);
  part_type_ = part_type ? std::move(*part_type) : *v_.default_type;
  if (range_input) boundary_ = boundary_text(boundary_number);

  range::RangeOutcome outcome =
      range::resolve_encoded(range_input, size_, v_.max_ranges, part_type_, boundary_);
  if (std::holds_alternative<range::Unsatisfiable>(outcome)) {
    response::HeaderList headers = std::move(v_.headers);
    if (vary_) headers.emplace_back("vary", "Accept-Encoding");
    response::Reply reply = response::respond(416, std::move(headers), std::nullopt, std::nullopt,
                                              static_presentation(v_, r_.presentation));
    reply.headers.emplace_back("content-range", range::unsatisfied_range(size_));
    answered = build(std::move(reply));
    strip(answered);
    return Step::Answered;
  }
  if (auto* one = std::get_if<range::Single>(&outcome)) {
    single_ = one->range;
    return Step::Single;
  }
  if (auto* many = std::get_if<range::Multi>(&outcome)) {
    multi_ = std::move(*many);
    return Step::Multipart;
  }
  return whole_in_memory ? Step::InMemory : Step::Streamed;
}

Response StaticAnswer::in_memory(GateResult<IoResult<std::string>> outcome) {
  Response r;
  if (!outcome) {
    r = generated(gate_status(outcome.error()));
  } else if (!*outcome) {
    r_.diag.diag(fmt::format("cannot read file the engine selected path={} err={}", v_.path,
                             error_text(outcome->error())));
    r = generated(403);
  } else {
    response::BufferedResponse ready{std::move(v_.headers), std::move(**outcome), 200};
    // Room for the four headers below and the two that build adds, so that the list is
    // allocated once.
    ready.headers.reserve(ready.headers.size() + 6);
    // What serve_file adds, also without a stamp (then no last-modified and no etag). Only the
    // location's added headers can hold these names already.
    const bool added = !ready.headers.empty();
    const auto absent = [&](std::string_view name) {
      return !added || !response::header(ready.headers, name);
    };
    if (absent("content-type")) ready.headers.emplace_back("content-type", std::move(type_));
    // The lines from here on are the handler's own fixed or formatted text.
    const std::size_t own_from = ready.headers.size();
    if (absent("accept-ranges")) ready.headers.emplace_back("accept-ranges", "bytes");
    if (stamp_) {
      const StampTexts& texts = texts_of(*stamp_);
      if (absent("last-modified")) ready.headers.emplace_back("last-modified", texts.modified);
      if (absent("etag")) ready.headers.emplace_back("etag", texts.tag);
    }
    std::size_t trusted = ready.headers.size() - own_from;
    if (!v_.filters.empty()) {
      // The filters may change the list; it is checked whole.
      trusted = 0;
      ready = response::maybe_sub(std::move(ready), v_.filters);
      ready = response::maybe_gzip(std::move(ready), v_.filters,
                                   gzip_facts(r_.headers, r_.http11, r_.accept_encoding));
    }
    r = build(std::move(ready), trusted);
  }
  strip(r);
  final_status(r, r_.status_override);
  return r;
}

asio::awaitable<Response> StaticAnswer::streamed() {
  response::HeaderList headers = std::move(v_.headers);
  if (!response::header(headers, "content-type")) headers.emplace_back("content-type", part_type_);
  headers.emplace_back("accept-ranges", "bytes");
  if (vary_) headers.emplace_back("vary", "Accept-Encoding");
  append_stamp(headers, stamp_);
  std::optional<Body> body = co_await file_body(
      r_.gate, r_.queue, std::move(opened_.file), 0, size_, r_.reads_regions);
  mark_origin(*body);
  co_return finished(assembled(200, std::move(headers), size_, std::move(*body)));
}

asio::awaitable<Response> StaticAnswer::single() {
  const range::ByteRange part = single_;
  const std::uint64_t length = part.last - part.first + 1;
  response::HeaderList headers = std::move(v_.headers);
  if (!response::header(headers, "content-type")) headers.emplace_back("content-type", part_type_);
  if (vary_) headers.emplace_back("vary", "Accept-Encoding");
  append_stamp(headers, stamp_);
  headers.emplace_back("content-range", range::content_range(part.first, part.last, size_));
  std::optional<Body> body = co_await file_body(
      r_.gate, r_.queue, std::move(opened_.file), part.first, length, r_.reads_regions);
  if (!body) co_return finished(generated(416));
  mark_origin(*body);
  co_return finished(assembled(206, std::move(headers), length, std::move(*body)));
}

asio::awaitable<Response> StaticAnswer::multipart() {
  const std::uint64_t total = range::multipart_len(multi_.ranges, size_, part_type_, boundary_);
  if (total > kMaxMultipartBody) co_return co_await streamed();
  auto call = [file = std::move(opened_.file), ranges = std::move(multi_.ranges),
               boundary = boundary_, type = part_type_, size = size_,
               total]() -> IoResult<std::string> {
    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    for (const auto& part : ranges) {
      out.append(range::multipart_part_header(boundary, type, part.first, part.last, size));
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(part.last - part.first + 1));
      auto read = read_exact(file.get(), part.first, out, at);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    out.append(range::multipart_terminator(boundary));
    return out;
  };
  const fileio::FileIo gate = multipart_gate();
  auto outcome = co_await gate.run_sync(std::move(call));
  if (!outcome || !*outcome) co_return finished(generated(416));
  std::string bytes = std::move(**outcome);
  response::HeaderList headers;
  headers.emplace_back("content-type", "multipart/byteranges; boundary=" + boundary_);
  append_stamp(headers, stamp_);
  const std::uint64_t length = bytes.size();
  co_return finished(assembled(206, std::move(headers), length, Body::full(std::move(bytes))));
}

}  // namespace

morv_core::OwnedFd open_nonblocking(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return morv_core::OwnedFd(fd);
}

bool already_opened(std::string_view path) {
  const OpenedSlot& slot = opened_slot();
  return slot.held && slot.path == path;
}

std::optional<OpenedFile> take_opened(std::string_view path) {
  OpenedSlot& slot = opened_slot();
  if (!slot.held || slot.path != path) return std::nullopt;
  slot.held = false;
  return std::move(slot.entry);
}

void forget_opened() {
  OpenedSlot& slot = opened_slot();
  if (!slot.held) return;
  slot.held = false;
  slot.entry.file.reset();
}

phases::Task<Stat> RealFs::stat(std::string_view path) {
  const bool dir = directory_form(path);
  if (!dir && already_opened(path)) co_return Stat::file();
  if (gate_->is_inline()) {
    // No owned copy of the path and no call object: open(2) reads a reused terminated copy.
    std::string& terminated = local<ProbePath>().text;
    terminated.assign(path);
    co_return settle(path, probe_at(terminated.c_str(), dir));
  }
  auto call = [p = std::string(path)]() mutable { return probe(std::move(p)); };
  auto probed = co_await gate_->run_sync(std::move(call));
  if (!probed) co_return Stat::unavailable(gate_status(probed.error()));
  co_return settle(probed->path, std::move(probed->found));
}

std::string next_multipart_boundary() { return boundary_text(draw_boundary()); }

asio::awaitable<std::optional<Body>> file_body(const fileio::FileIo& gate,
                                               const std::shared_ptr<sendfile::Queue>& queue,
                                               OwnedFd file, std::uint64_t offset,
                                               std::uint64_t length, bool reads_regions) {
  // A task reading ahead into a channel would hold its chunks for a client that reads nothing.
  if ((queue || reads_regions) && gate.is_inline()) {
    sendfile::Region region;
    region.offset = offset;
    region.len = length;
    region.file = std::move(file);
    co_return Body::file(queue, std::move(region));
  }
  fileio::Chunks chunks(std::move(file), gate);
  if (offset != 0) {
    auto sought = co_await chunks.seek(offset);
    if (!sought) co_return std::nullopt;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = body_channel(executor, 2);
  asio::co_spawn(executor, pump_file(std::move(chunks), length, std::move(sender)),
                 morv_core::task::logged(server_events(), "file body pump"));
  co_return Body::streaming(std::move(receiver), length);
}

asio::awaitable<Response> serve_static(phases::StaticFile&& verdict, const StaticRequest& request) {
  StaticAnswer answer(verdict, request);
  const fileio::FileIo& gate = request.gate;
  if (!answer.take_parked()) {
    std::optional<Response> refused;
    if (gate.is_inline()) {
      refused = answer.opened(open_file(answer.path()));
    } else {
      auto call = [path = answer.path()]() { return open_file(path); };
      auto outcome = co_await gate.run_sync(std::move(call));
      refused = answer.opened(std::move(outcome));
    }
    if (refused) co_return std::move(*refused);
  }
  Response answered;
  switch (answer.decide(answered)) {
    case Step::Answered:
      co_return answered;
    case Step::InMemory:
      if (gate.is_inline()) {
        const auto executor = co_await asio::this_coro::executor;
        co_return answer.in_memory(answer.whole_read_here(executor));
      }
      {
        auto call = answer.whole_read();
        auto outcome = co_await gate.run_sync(std::move(call));
        co_return answer.in_memory(std::move(outcome));
      }
    case Step::Streamed:
      co_return co_await answer.streamed();
    case Step::Single:
      co_return co_await answer.single();
    case Step::Multipart:
      co_return co_await answer.multipart();
  }
  co_return answered;
}

}  // namespace morv_proxy::local_content
