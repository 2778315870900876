#include "morv_proxy/upstream/chunked.hpp"

#include <algorithm>

namespace morv_proxy::server {
namespace {

using morv_core::ErrorKind;
using morv_core::IoError;

IoError bad_size() { return IoError(ErrorKind::InvalidData, "bad chunk size"); }
IoError too_long() { return IoError(ErrorKind::InvalidData, "chunk header too long"); }
IoError bad_terminator() { return IoError(ErrorKind::InvalidData, "bad chunk terminator"); }

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

morv_core::IoResult<void> ChunkedDecoder::size_char(char c) {
  switch (state_) {
    case State::SizeLead:
      if (is_space(c)) return {};
      if (c == '+') {
        state_ = State::SizeSign;
        return {};
      }
      [[fallthrough]];
    case State::SizeSign:
    case State::SizeDigits: {
      if (state_ == State::SizeDigits && (is_space(c) || c == ';')) {
        state_ = c == ';' ? State::Extension : State::SizeTrail;
        return {};
      }
      const int digit = hex_value(c);
      if (digit < 0) return std::unexpected(bad_size());
      if (size_ >> 60 != 0) return std::unexpected(bad_size());
      size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
      state_ = State::SizeDigits;
      return {};
    }
    case State::SizeTrail:
      if (is_space(c)) return {};
      if (c == ';') {
        state_ = State::Extension;
        return {};
      }
      return std::unexpected(bad_size());
    case State::Extension:
    case State::Trailer:
      return {};
    default:
      return {};
  }
}

morv_core::IoResult<void> ChunkedDecoder::end_of_line() {
  if (state_ == State::Trailer) {
    if (line_len_ == 0) state_ = State::Done;
    line_len_ = 0;
    return {};
  }
  if (state_ != State::SizeDigits && state_ != State::SizeTrail && state_ != State::Extension) {
    return std::unexpected(bad_size());
  }
  line_len_ = 0;
  if (size_ == 0) {
    state_ = State::Trailer;
  } else {
    remaining_ = size_;
    size_ = 0;
    state_ = State::Data;
  }
  return {};
}

morv_core::IoResult<bool> ChunkedDecoder::line_byte(char c) {
  if (pending_cr_) {
    pending_cr_ = false;
    if (c == '\n') {
      if (auto r = end_of_line(); !r) return std::unexpected(r.error());
      return true;
    }
    // The CR was part of the line.
    if (++line_len_ > kMaxLine) return std::unexpected(too_long());
    if (auto r = size_char('\r'); !r) return std::unexpected(r.error());
  }
  if (c == '\r') {
    pending_cr_ = true;
    return false;
  }
  if (++line_len_ > kMaxLine) return std::unexpected(too_long());
  if (auto r = size_char(c); !r) return std::unexpected(r.error());
  return false;
}

morv_core::IoResult<ChunkedDecoder::Step> ChunkedDecoder::step(std::string_view in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (state_) {
      case State::Done:
        return Step{pos, {}};
      case State::Data: {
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
        state_ = State::SizeLead;
        break;
      default: {
        auto ended = line_byte(in[pos++]);
        if (!ended) return std::unexpected(ended.error());
        if (*ended && state_ == State::Done) return Step{pos, {}};
        break;
      }
    }
  }
  return Step{pos, {}};
}

}  // namespace morv_proxy::server
