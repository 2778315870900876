#pragma once
// Decoder of a chunked response body, fed with whatever bytes have arrived. It
// hands out chunk data as views into the input, at most 64 KiB at a time, so an
// announced chunk size never turns into an allocation of that size. Size lines
// are read by the same rule as a client's, extensions and trailer fields are
// dropped, and the CR LF after each chunk's data is checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_engine/http_syntax.hpp"

namespace morv_proxy::upstream {

class ChunkedDecoder {
 public:
  // The longest trailer line, without its CR LF.
  static constexpr std::size_t kMaxLine = 8192;
  // The most chunk data handed out by one step.
  static constexpr std::size_t kMaxPiece = 65536;

  struct Step {
    // Bytes of the input this step used.
    std::size_t consumed = 0;
    // Chunk data, a view into the input; empty when the step produced none.
    std::string_view data;
  };

  // Decodes from the start of `in` until it has produced one piece of data, used
  // every byte, or reached the end of the body. Errors (kind invalid data): "bad
  // chunk size", "chunk header too long", "bad chunk terminator".
  morv_core::IoResult<Step> step(std::string_view in);

  // The terminating empty line after the last chunk has been read.
  bool done() const noexcept { return state_ == State::Done; }

 private:
  enum class State : std::uint8_t {
    Size,
    Data,
    DataCr,
    DataLf,
    Trailer,
    Done,
  };

  // Feeds one byte of a size line.
  morv_core::IoResult<void> size_byte(char c);
  // Feeds one byte of a trailer line.
  morv_core::IoResult<void> trailer_byte(char c);

  State state_ = State::Size;
  morv_engine::http_syntax::ChunkSizeLine size_line_;
  bool pending_cr_ = false;
  std::size_t line_len_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace morv_proxy::upstream
