/*
 * Decodes a chunked body with a state machine that keeps its place between calls, so the input may
 * be split at any byte. A size line leads to data, the CR and LF behind it, and the next size
 * line; a zero size leads to the trailer section instead. Data is taken in runs and everything
 * else byte by byte. The caller drops the consumed bytes before the next step.
 */
#include "morv_proxy/upstream/chunked.hpp"

#include <algorithm>

namespace morv_proxy::upstream {
namespace {

using morv_core::ErrorKind;
using morv_core::IoError;
using SizeStatus = morv_engine::http_syntax::ChunkSizeLine::Status;

IoError bad_size() { return IoError(ErrorKind::InvalidData, "bad chunk size"); }
IoError too_long() { return IoError(ErrorKind::InvalidData, "chunk header too long"); }
IoError bad_terminator() { return IoError(ErrorKind::InvalidData, "bad chunk terminator"); }

}  // namespace

morv_core::IoResult<void> ChunkedDecoder::size_byte(char c) {
  switch (size_line_.feed(c)) {
    case SizeStatus::More:
      return {};
    case SizeStatus::Done:
      // The size is taken before the reset, which readies the reader for the next chunk's line.
      remaining_ = size_line_.size();
      size_line_.reset();
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
      return {};
    case SizeStatus::TooLong:
      return std::unexpected(too_long());
    case SizeStatus::Bad:
    case SizeStatus::TooManyDigits:
      break;
  }
  return std::unexpected(bad_size());
}

// A CR ends a line only if LF follows, so it is held until the next byte. In CR CR LF the first CR
// counts towards the line, which is then not empty and does not end the body.
morv_core::IoResult<void> ChunkedDecoder::trailer_byte(char c) {
  if (pending_cr_) {
    pending_cr_ = false;
    if (c == '\n') {
      // An empty line ends the trailer section and the body.
      if (line_len_ == 0) state_ = State::Done;
      line_len_ = 0;
      return {};
    }
    // The CR was part of the line.
    if (++line_len_ > kMaxLine) return std::unexpected(too_long());
  }
  if (c == '\r') {
    pending_cr_ = true;
    return {};
  }
  if (++line_len_ > kMaxLine) return std::unexpected(too_long());
  return {};
}

morv_core::IoResult<ChunkedDecoder::Step> ChunkedDecoder::step(std::string_view in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (state_) {
      case State::Done:
        return Step{pos, {}};
      case State::Data: {
        // Never zero, as this state is entered only with bytes remaining: empty data thus means
        // that no chunk data was reached.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({remaining_, in.size() - pos, kMaxPiece}));
        const std::string_view data = in.substr(pos, n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        return Step{pos + n, data};
      }
      case State::DataCr:
        if (in[pos++] != '\r') return std::unexpected(bad_terminator());
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (in[pos++] != '\n') return std::unexpected(bad_terminator());
        state_ = State::Size;
        break;
      case State::Size:
        if (auto r = size_byte(in[pos++]); !r) return std::unexpected(r.error());
        break;
      case State::Trailer:
        if (auto r = trailer_byte(in[pos++]); !r) return std::unexpected(r.error());
        // Leaves at once, so that bytes after the body are not counted as consumed.
        if (state_ == State::Done) return Step{pos, {}};
        break;
    }
  }
  return Step{pos, {}};
}

}  // namespace morv_proxy::upstream
