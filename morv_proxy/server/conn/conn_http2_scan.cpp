#include "morv_proxy/server/conn/conn_http2_scan.hpp"

#include <algorithm>

namespace morv_proxy::server::conn::http2 {

namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;
constexpr std::uint32_t kPriorityBytes = 5;
// An announced length with bits this high is past any limit.
constexpr std::uint8_t kLongestShift = 28;

}  // namespace

bool HeaderScan::feed(const std::uint8_t* bytes, std::size_t n) noexcept {
  while (n != 0 && !tripped_) {
    std::size_t took = 0;
    switch (part_) {
      case Part::Preface:
      case Part::Priority:
      case Part::Skip:
        took = std::min<std::size_t>(left_, n);
        left_ -= static_cast<std::uint32_t>(took);
        break;
      case Part::Head:
        took = std::min<std::size_t>(head_.size() - head_got_, n);
        std::copy_n(bytes, took, head_.begin() + head_got_);
        head_got_ = static_cast<std::uint8_t>(head_got_ + took);
        break;
      case Part::PadLength:
        took = 1;
        pad_ = bytes[0];
        left_ = 0;
        break;
      case Part::Fragment:
        took = fragment(bytes, std::min<std::size_t>(left_, n));
        left_ -= static_cast<std::uint32_t>(took);
        break;
    }
    bytes += took;
    n -= took;
    if (part_ == Part::Head) {
      if (head_got_ == head_.size()) begin_frame();
    } else {
      advance();
    }
  }
  return tripped_;
}

void HeaderScan::enter(Part part, std::uint32_t bytes) noexcept {
  part_ = part;
  left_ = bytes;
  frame_left_ -= bytes;
}

void HeaderScan::advance() noexcept {
  // A frame's payload in parts, each of which may be empty: a HEADERS frame's pad length,
  // priority, fragment and padding; a CONTINUATION frame's fragment; any other frame's skipped
  // payload. The next frame's head follows.
  while (left_ == 0) {
    switch (part_) {
      case Part::PadLength:
        enter(Part::Priority,
              (flags_ & kPriority) != 0 ? std::min(kPriorityBytes, frame_left_) : 0);
        break;
      case Part::Priority:
        // Padding as long as the rest or longer is the session's protocol error: no fragment.
        enter(Part::Fragment, frame_left_ > pad_ ? frame_left_ - pad_ : 0);
        break;
      case Part::Fragment:
        enter(Part::Skip, frame_left_);
        break;
      case Part::Preface:
      case Part::Skip:
      case Part::Head:
        part_ = Part::Head;
        return;
    }
  }
}

void HeaderScan::begin_frame() noexcept {
  head_got_ = 0;
  frame_left_ = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
  const std::uint8_t type = head_[3];
  const std::uint8_t flags = head_[4];
  flags_ = 0;
  pad_ = 0;
  if (type == kHeaders) {
    // A new block: the decoder starts afresh.
    flags_ = flags;
    block_open_ = (flags & kEndHeaders) == 0;
    field_ = Field::Start;
    strings_ = 0;
    enter(Part::PadLength, (flags & kPadded) != 0 ? std::min<std::uint32_t>(1, frame_left_) : 0);
  } else if (type == kContinuation && block_open_) {
    block_open_ = (flags & kEndHeaders) == 0;
    enter(Part::Fragment, frame_left_);
  } else {
    // Any other frame inside a block is the session's protocol error; nothing after it is part
    // of the block.
    block_open_ = false;
    enter(Part::Skip, frame_left_);
  }
  advance();
}

std::size_t HeaderScan::fragment(const std::uint8_t* bytes, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n && !tripped_) {
    if (field_ == Field::String) {
      const auto skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(string_left_, n - i));
      i += skip;
      string_left_ -= skip;
      if (string_left_ == 0) field_ = --strings_ != 0 ? Field::StringHead : Field::Start;
      continue;
    }
    const std::uint8_t b = bytes[i++];
    switch (field_) {
      case Field::Start: {
        // The representation's first byte: its kind, and an index (or table size) in the bits
        // after it; an index of zero is a literal name that follows as a string.
        std::uint8_t prefix = 0x0f;
        strings_ = 0;
        if ((b & 0x80) != 0) {
          prefix = 0x7f;
        } else if ((b & 0x40) != 0) {
          prefix = 0x3f;
          strings_ = 1;
        } else if ((b & 0x20) != 0) {
          prefix = 0x1f;
        } else {
          strings_ = 1;
        }
        if (strings_ != 0 && (b & prefix) == 0) strings_ = 2;
        if ((b & prefix) == prefix) {
          field_ = Field::Index;
        } else if (strings_ != 0) {
          field_ = Field::StringHead;
        }
        break;
      }
      case Field::Index:
        if ((b & 0x80) == 0) field_ = strings_ != 0 ? Field::StringHead : Field::Start;
        break;
      case Field::StringHead:
        huffman_ = (b & 0x80) != 0;
        if ((b & 0x7f) == 0x7f) {
          field_ = Field::Length;
          length_ = 0x7f;
          shift_ = 0;
        } else {
          string_length(b & 0x7f);
        }
        break;
      case Field::Length:
        if ((b & 0x7f) != 0) {
          if (shift_ >= kLongestShift) {
            tripped_ = true;
            break;
          }
          length_ += std::uint64_t{b & 0x7fu} << shift_;
        }
        if (shift_ < kLongestShift) shift_ = static_cast<std::uint8_t>(shift_ + 7);
        if (too_long(length_)) {
          tripped_ = true;
        } else if ((b & 0x80) == 0) {
          string_length(length_);
        }
        break;
      case Field::String:
        break;
    }
  }
  return i;
}

void HeaderScan::string_length(std::uint64_t length) noexcept {
  if (too_long(length)) {
    tripped_ = true;
    return;
  }
  string_left_ = length;
  field_ = length != 0 ? Field::String : --strings_ != 0 ? Field::StringHead : Field::Start;
}

bool HeaderScan::too_long(std::uint64_t length) const noexcept {
  // A Huffman code is at most 30 bits a byte, with up to 7 bits of padding: its string decodes to
  // at least (8 * length - 7) / 30 bytes, whatever client encoded it.
  if (huffman_) return 8 * length > 30 * std::uint64_t{limit_} + 7;
  return length > limit_;
}

}  // namespace morv_proxy::server::conn::http2
