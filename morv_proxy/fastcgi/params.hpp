#pragma once
// The name-value pair encoding of FastCGI parameters and their PARAMS records.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv_proxy::fastcgi::params {

using Pair = std::pair<std::string, std::string>;

// The largest length a pair can carry (31 bits).
inline constexpr std::size_t kMaxLen = 0x7fffffff;

// Appends one length: one byte below 128, else four bytes big-endian with the top
// bit set. The caller has checked the length against kMaxLen.
void push_len(std::vector<std::uint8_t>& out, std::size_t len);

// Encodes every pair in order. A name or value longer than kMaxLen cannot be
// written and is refused with the text naming it, rather than cut short.
std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const Pair> pairs);

// Appends the encoded pairs as PARAMS records of at most 65535 content bytes each
// (a pair may span two records), then the empty PARAMS record that ends them.
void records(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> encoded);

}  // namespace morv_proxy::fastcgi::params
