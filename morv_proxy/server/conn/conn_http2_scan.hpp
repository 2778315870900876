#pragma once
// Follows the client's byte stream ahead of the session, frame by frame, to spot a header block
// that announces a string no block under the field limit can hold. The session's own decoder
// refuses a string past 64 KiB as a compression failure before any field reaches the connection's
// count; seen here first, such a block is ended as the excess it is. Only the lengths are read:
// string bytes are stepped over, and every frame but HEADERS and CONTINUATION costs one step.
#include <array>
#include <cstddef>
#include <cstdint>

namespace morv_proxy::server::conn::http2 {

class HeaderScan {
 public:
  // `limit`: the bytes of fields one header block may carry, as the announced limit counts them.
  explicit HeaderScan(std::size_t limit) noexcept : limit_(limit) {}

  // Follows the next `n` bytes the client sent, the first of them the connection's first (the
  // client preface). True once a header block has announced a string longer than any block
  // under the limit can hold; it stays so.
  bool feed(const std::uint8_t* bytes, std::size_t n) noexcept;
  bool tripped() const noexcept { return tripped_; }

 private:
  enum class Part : std::uint8_t { Preface, Head, PadLength, Priority, Fragment, Skip };
  // Where the decoder is in a field representation.
  enum class Field : std::uint8_t { Start, Index, StringHead, Length, String };

  void begin_frame() noexcept;
  // Moves on from a part that is read to the next one with bytes to read, or the next frame.
  void advance() noexcept;
  void enter(Part part, std::uint32_t bytes) noexcept;
  // Reads a header block fragment's bytes; returns how many it took.
  std::size_t fragment(const std::uint8_t* bytes, std::size_t n) noexcept;
  void string_length(std::uint64_t length) noexcept;
  bool too_long(std::uint64_t length) const noexcept;

  std::size_t limit_;
  bool tripped_ = false;

  // Frames.
  Part part_ = Part::Preface;
  // Bytes left in the current part, and in the current frame's payload after it.
  std::uint32_t left_ = 24;
  std::uint32_t frame_left_ = 0;
  std::array<std::uint8_t, 9> head_{};
  std::uint8_t head_got_ = 0;
  // The HEADERS frame being read: its flags and padding length.
  std::uint8_t flags_ = 0;
  std::uint32_t pad_ = 0;
  // A HEADERS frame without END_HEADERS came: CONTINUATION frames carry the rest of its block.
  bool block_open_ = false;

  // The field representation being read.
  Field field_ = Field::Start;
  // Strings still to come in it (a new name, a value).
  std::uint8_t strings_ = 0;
  bool huffman_ = false;
  std::uint64_t length_ = 0;
  std::uint8_t shift_ = 0;
  std::uint64_t string_left_ = 0;
};

}  // namespace morv_proxy::server::conn::http2
