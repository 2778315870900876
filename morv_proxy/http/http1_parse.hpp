#pragma once
// The HTTP/1.x request head and request-body framing, parsed strictly: anything two readers could
// frame differently (both Transfer-Encoding and Content-Length, a last coding other than chunked,
// differing lengths, folded lines, a bare CR, a NUL byte) is refused, so that what this server
// reads as one request is never read as two by a peer in front of it, or the other way round.
// Pure functions of the bytes: no I/O, no allocation beyond the head storage they fill.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_engine/http_syntax.hpp"

namespace morv_proxy::http::http1 {

// A head (request line, header lines and the blank line) larger than this is refused with 431.
inline constexpr std::size_t kMaxHeadBytes = 417792;
// More header fields than this are refused with 431.
inline constexpr std::size_t kMaxFields = 100;
// A request target longer than this is refused with 414.
inline constexpr std::size_t kMaxTargetBytes = 65534;
// A request line not ended within this many bytes cannot hold an acceptable target: 414 at once.
inline constexpr std::size_t kMaxRequestLineBytes = kMaxTargetBytes + 64;

// Why a head was refused; each answer closes the connection.
enum class HeadError : std::uint8_t {
  BadRequest,  // 400
  UriTooLong,  // 414
  TooLarge,    // 431
  Preface,     // the HTTP/2 connection preface: closed without an answer
};

// The status a refusal is answered with; 0 for Preface.
std::uint16_t status_of(HeadError error) noexcept;

enum class Version : std::uint8_t { Http10, Http11 };

// The request target's form (RFC 9112, section 3.2).
enum class TargetForm : std::uint8_t { Origin, Absolute, Authority, Asterisk };

struct Target {
  TargetForm form = TargetForm::Origin;
  // Host and optional port: the target's own for the absolute and authority forms, else empty.
  std::string_view authority{};
  // Without the query; "/" for an absolute form without a path; "*" for the asterisk form;
  // empty for the authority form.
  std::string_view path{};
  // Without "?"; empty when absent.
  std::string_view query{};
  // The path and query as received ("/" when the target has none, as in the authority form).
  std::string_view path_and_query{};
};

// How the request body is delimited.
enum class Framing : std::uint8_t { None, Length, Chunked };

// One parsed request head. The views point into `text`, the connection's reused copy of the head.
struct RequestHead {
  std::string text;
  // The path and query of an absolute-form target whose path is empty ("/" added).
  std::string rebuilt_target;
  std::string_view method{};
  std::string_view target_text{};
  Target target{};
  Version version = Version::Http11;
  morv_engine::headers::HeaderMap headers{};
  // The bytes of the head as received, leading blank lines excluded.
  std::size_t head_len = 0;
  Framing framing = Framing::None;
  std::uint64_t content_length = 0;
  // Whether the client lets the connection stay open after this request.
  bool keep_alive = true;
  bool expect_continue = false;
  bool upgrade = false;

  void clear() noexcept;
};

// Where the head ends in the bytes received so far.
struct HeadScan {
  // Bytes of the head, blank line included, counted from the start of the input; 0 while the
  // head is still incomplete.
  std::size_t head_end = 0;
  // Blank lines before the request line, which are skipped.
  std::size_t skipped = 0;
  std::optional<HeadError> error{};
};

// Looks for the end of the head in `input` (everything received for this request so far);
// `from` is where the previous call stopped looking and is advanced. Refuses as soon as the bytes
// at hand already exceed a limit, so that a client cannot make the server hold more than that.
HeadScan scan_head(std::string_view input, std::size_t& from) noexcept;

// Parses a complete head (as located by scan_head, leading blank lines removed) into `out`.
// `out.text` receives a copy of the head and every view points into it.
std::optional<HeadError> parse_head(std::string_view head, RequestHead& out);

// Splits a request target. None when the target is not one of the four forms, or the form does
// not fit the method (asterisk only with OPTIONS, authority only with CONNECT).
std::optional<Target> parse_target(std::string_view method, std::string_view target) noexcept;

// Reads a request body out of the bytes that follow the head, by its framing. Decoding a chunked
// body keeps no copy: each step hands back one view of body bytes inside the input.
class BodyDecoder {
 public:
  enum class Error : std::uint8_t { Framing, TooLarge };

  struct Step {
    // Input bytes consumed by this step (framing and data).
    std::size_t consumed = 0;
    // Body bytes found by this step: a view into the input.
    std::string_view data{};
  };

  BodyDecoder() = default;
  static BodyDecoder for_head(const RequestHead& head) noexcept;
  static BodyDecoder length(std::uint64_t n) noexcept;
  static BodyDecoder chunked() noexcept;

  // Consumes what it can of `input`; call again with the rest (and more bytes) until done.
  // Stops after each piece of data so that the caller can take it.
  Step feed(std::string_view input) noexcept;

  bool done() const noexcept { return state_ == State::Done; }
  std::optional<Error> error() const noexcept { return error_; }
  // Body bytes decoded so far.
  std::uint64_t total() const noexcept { return total_; }
  // Body bytes still to come when the length is known up front.
  std::optional<std::uint64_t> remaining() const noexcept;

 private:
  enum class State : std::uint8_t {
    Length,
    Size,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    EndLf,
    Done,
    Failed,
  };
  Step fail(Error e, std::size_t consumed) noexcept;

  State state_ = State::Done;
  std::optional<Error> error_{};
  std::uint64_t left_ = 0;  // bytes of the current chunk or of the whole body
  std::uint64_t total_ = 0;
  morv_engine::http_syntax::ChunkSizeLine size_line_{};
  std::size_t line_ = 0;  // whether the current trailer line has reached its colon
  std::size_t trailer_bytes_ = 0;
  std::size_t trailers_ = 0;
};

// Bytes allowed for one chunk-size line with its extensions.
inline constexpr std::size_t kMaxChunkLineBytes =
    morv_engine::http_syntax::ChunkSizeLine::kMaxBytes;
// Bytes allowed for the whole trailer section.
inline constexpr std::size_t kMaxTrailerBytes = 16384;

}  // namespace morv_proxy::http::http1
