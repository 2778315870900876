#pragma once
// Whether a buffered response may be compressed for a client, and the
// compressor that turns a body into one gzip member.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_ir/pattern.hpp"
#include "morv_ir/phase.hpp"

namespace morv_engine::gzip {

// A location's gzip filter; the decisions below read it in place.
using Filter = morv_ir::phase::BodyFilter::Gzip;

// The filter itself, not a copy of its fields, so that a field added to the configuration reaches
// every decision.
struct GzipConfig : Filter {
  // Every setting zero or empty but the level, 1.
  GzipConfig() : Filter{} { level = 1; }
  explicit GzipConfig(const Filter& filter) : Filter(filter) {}
  // Copies the filter; the disable patterns share their compiled forms with it.
  static GzipConfig from_filter(const Filter& filter) { return GzipConfig(filter); }
};

// The facts of one response and its request that the decisions read.
// The texts are views: into the request facts and the response head, which outlive one decision.
struct GzipFacts {
  std::optional<std::string_view> accept_encoding;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> cache_control;
  std::optional<std::string_view> user_agent;
  std::uint64_t content_length = 0;
  std::uint16_t status = 0;
  bool length_unknown = false;   // skip the min_length test
  bool already_encoded = false;  // the response has a content-encoding header
  bool http11 = false;           // HTTP/1.1 or later (HTTP/2 counts)
  bool via = false;              // the request came through a proxy
  bool authorization = false;    // the request has an authorization header
  bool expires_passed = false;   // the response's expires date is at or before now
  bool has_last_modified = false;
  bool has_etag = false;
};

// The request half of GzipFacts, computed once per request. The texts are views into the request
// head, which outlives every decision made for the request.
struct GzipRequestFacts {
  std::optional<std::string_view> accept_encoding;
  // Absent when the first user-agent value holds a byte other than tab or 0x20..0x7E.
  std::optional<std::string_view> user_agent;
  bool http11 = false;
  bool via = false;
  bool authorization = false;
};

struct CompressError {
  std::string message;
};

// The text before the first ';', trimmed and ASCII lower-cased; absent gives "".
std::string media_type(std::optional<std::string_view> content_type);

// Whether the response is of a kind that is compressed, whatever the client.
bool is_eligible(const Filter& filter, const GzipFacts& facts);
// Whether this response is compressed for this client.
bool should_compress(const Filter& filter, const GzipFacts& facts);

// Both answers for one response, eligibility tested once: `eligible` decides the "vary" header,
// `compress` is should_compress.
struct Decision {
  bool eligible = false;
  bool compress = false;
};
Decision decide(const Filter& filter, const GzipFacts& facts);

// Whether the media type of a content-type value (see media_type) equals `type` ignoring ASCII
// case; reads the value in place.
bool media_type_is(std::optional<std::string_view> content_type, std::string_view type) noexcept;

bool accepts_gzip(std::string_view accept_encoding);
bool is_zero_q(std::string_view q);
// Old MSIE versions that mishandle compressed responses.
bool msie6_disabled(std::string_view user_agent);
bool find_bytes(std::string_view haystack, std::string_view needle);
// Whether a response to a request that came through a proxy may be compressed.
bool proxied_allows(const morv_ir::phase::GzipProxied& proxied, const GzipFacts& facts);
inline bool proxied_allows(const Filter& filter, const GzipFacts& facts) {
  return proxied_allows(filter.proxied, facts);
}

// One complete gzip member with a fixed header (no name, no time, OS unknown);
// the level is clamped to 1..9.
std::expected<std::string, CompressError> compress(std::string_view body, std::uint32_t level);

// One gzip member written piece by piece as a body streams through, with the header `compress`
// writes. Each piece is flushed to a byte boundary, so that what the client has received so far
// can be decompressed without waiting for the rest.
class Compressor {
 public:
  explicit Compressor(std::uint32_t level);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Appends the compressed form of `in` to `out`; `last` ends the member with its trailer.
  std::expected<void, CompressError> write(std::string_view in, bool last, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morv_engine::gzip
