/*
 * Decides whether a response is sent gzip-compressed and produces the compressed bytes. The
 * decision runs in two stages: the response's own properties first, then what the client and any
 * proxy in between permit, with the first failing test ending it. It works on views of the header
 * texts and keeps nothing between calls. Compression is stateful instead: one Compressor holds the
 * zlib stream, checksum and byte count of one member, and its writes must come in body order, the
 * final one marked last.
 */
#include "morv_engine/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "morv_engine/headers.hpp"

namespace morv_engine::gzip {
namespace {

// Calls f on every piece of s split at sep (empty pieces included) until f returns true.
template <class F>
bool any_piece(std::string_view s, char sep, F&& f) {
  while (true) {
    // With no separator left, `at` is npos and substr yields the whole rest. The npos test has to
    // precede remove_prefix, since npos + 1 wraps to 0 and the last piece would repeat forever.
    // "a,,b" gives "a", "" and "b"; an empty string gives one empty piece.
    const std::size_t at = s.find(sep);
    if (f(s.substr(0, at))) return true;
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 1);
  }
}

void put_le32(std::string& out, std::uint32_t v) {
  // Low byte first, as the gzip trailer requires: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

namespace {

// The media type before lower-casing: the decisions compare it without case instead of copying it.
std::string_view media_in_place(std::string_view content_type) noexcept {
  return headers::trim_ascii(content_type.substr(0, content_type.find(';')));
}

}  // namespace

std::string media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  return headers::to_lower(media_in_place(*content_type));
}

bool media_type_is(std::optional<std::string_view> content_type, std::string_view type) noexcept {
  // An absent content type compares as empty text, so it equals only an empty `type`.
  return headers::iequals(content_type ? media_in_place(*content_type) : std::string_view(), type);
}

namespace {

bool eligible(const Filter& config, const GzipFacts& facts) {
  // A length equal to min_length passes. An unknown length skips the test, because content_length
  // says nothing then.
  if (!facts.length_unknown && facts.content_length < config.min_length) return false;
  if (!facts.content_type) return false;
  const std::string_view media = media_in_place(*facts.content_type);
  const bool qualifies = headers::iequals(media, "text/html") ||
                         std::ranges::any_of(config.types, [&](const std::string& t) {
                           return headers::iequals(t, media);
                         });
  if (!qualifies || facts.already_encoded) return false;
  return facts.status == 200 || facts.status == 403 || facts.status == 404;
}

}  // namespace

bool is_eligible(const Filter& filter, const GzipFacts& facts) { return eligible(filter, facts); }

bool is_zero_q(std::string_view q) {
  // Zero means only '0' and '.' with at least one '0': "0.000" and "00" count, while "." and "" do
  // not, and "0.001" fails on its '1'.
  return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos &&
         q.find('0') != std::string_view::npos;
}

bool accepts_gzip(std::string_view accept_encoding) {
  bool found = false;
  bool refused = false;
  // The callback returns false to go on to the next element and true to stop, so the first gzip
  // element settles the answer: "gzip;q=0, gzip" is refused. A "*" element is not taken as gzip.
  any_piece(accept_encoding, ',', [&](std::string_view element) {
    element = headers::trim_ascii(element);
    const std::size_t semi = element.find(';');
    if (!headers::iequals(headers::trim_ascii(element.substr(0, semi)), "gzip")) return false;
    found = true;
    if (semi != std::string_view::npos) {
      // Scanning goes on past a non-zero q, so any zero q refuses the element: "gzip;q=1;q=0" is
      // not accepted.
      any_piece(element.substr(semi + 1), ';', [&](std::string_view param) {
        param = headers::trim_ascii(param);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=' &&
            is_zero_q(headers::trim_ascii(param.substr(2)))) {
          refused = true;
        }
        return refused;
      });
    }
    return true;  // later elements are never looked at
  });
  return found && !refused;
}

bool find_bytes(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool msie6_disabled(std::string_view ua) {
  const std::size_t i = ua.find("MSIE ");
  if (i == std::string_view::npos) return false;
  // Needs one version digit, a dot and at least one more byte. This also keeps i + 8 within the
  // string's size, so the substr below cannot throw: for "MSIE 6.0" it starts exactly at the end
  // and is empty. "MSIE 10.0" fails here, as its second digit stands where the dot must be.
  if (!(i + 7 < ua.size()) || ua[i + 6] != '.') return false;
  switch (ua[i + 5]) {
    case '4':
    case '5':
      return true;
    case '6':
      // Version 6 is let through when "SV1" appears anywhere after the version.
      return !find_bytes(ua.substr(i + 8), "SV1");
    default:
      return false;
  }
}

bool proxied_allows(const morv_ir::phase::GzipProxied& p, const GzipFacts& facts) {
  // The proxy rules bind only requests marked `via`. From here on each enabled rule is enough by
  // itself to allow compression, and with none enabled the result is false.
  if (!facts.via || p.any) return true;
  if (p.expired && facts.expires_passed) return true;
  // Tokens compared without case equal the lower-cased ones, and need no copy of the value.
  const bool by_cache_control = (p.no_cache || p.no_store || p.private_) && facts.cache_control &&
                                any_piece(*facts.cache_control, ',', [&](std::string_view token) {
                                  token = headers::trim_ascii(token);
                                  // The whole token must match, so no-cache="set-cookie" does not
                                  // count as no-cache.
                                  return (p.no_cache && headers::iequals(token, "no-cache")) ||
                                         (p.no_store && headers::iequals(token, "no-store")) ||
                                         (p.private_ && headers::iequals(token, "private"));
                                });
  if (by_cache_control) return true;
  if (p.no_last_modified && !facts.has_last_modified) return true;
  if (p.no_etag && !facts.has_etag) return true;
  return p.auth && facts.authorization;
}

namespace {

// The steps of should_compress after eligibility: the client's side.
bool client_allows(const Filter& config, const GzipFacts& facts) {
  if (!facts.accept_encoding || !accepts_gzip(*facts.accept_encoding)) return false;
  if (config.http_11_only && !facts.http11) return false;
  // Without a user agent both user-agent rules are skipped, and the request goes on to the proxy
  // rules.
  if (facts.user_agent) {
    if (config.disable_msie6 && msie6_disabled(*facts.user_agent)) return false;
    if (std::ranges::any_of(config.disable_patterns, [&](const morv_ir::pattern::Pattern& p) {
          return p.is_match(*facts.user_agent);
        })) {
      return false;
    }
  }
  return proxied_allows(config.proxied, facts);
}

}  // namespace

bool should_compress(const Filter& filter, const GzipFacts& facts) {
  return eligible(filter, facts) && client_allows(filter, facts);
}

Decision decide(const Filter& filter, const GzipFacts& facts) {
  Decision d;
  d.eligible = eligible(filter, facts);
  // Reuses the answer just computed; the client tests run only for an eligible response.
  d.compress = d.eligible && client_allows(filter, facts);
  return d;
}

// Lives on the heap behind a unique_ptr because zlib's internal state points back at its z_stream,
// which therefore must not change address after initialisation.
struct Compressor::State {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  bool ready = false;
  bool header_written = false;
  bool ended = false;
  uLong crc = crc32_z(0L, Z_NULL, 0);
  std::uint64_t size = 0;
  unsigned char xfl = 0;
  ~State() {
    // deflateEnd is due only when deflateInit2 succeeded.
    if (ready) deflateEnd(&zs);
  }
};

// Raw deflate: the member header is written by hand because zlib's own gzip wrapper writes
// other header bytes.
Compressor::Compressor(std::uint32_t level) : state_(std::make_unique<State>()) {
  const int lvl = static_cast<int>(std::clamp<std::uint32_t>(level, 1, 9));
  // Negative window bits select raw deflate with a 32 KiB window. A failure is only recorded here,
  // and the first write reports it.
  state_->ready = deflateInit2(&state_->zs, lvl, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  state_->xfl = lvl == 9 ? 2 : lvl == 1 ? 4 : 0;
}

// Defined here, where State is complete, as destroying the unique_ptr requires.
Compressor::~Compressor() = default;

std::expected<void, CompressError> Compressor::write(std::string_view in, bool last,
                                                     std::string& out) {
  State& s = *state_;
  if (!s.ready) return std::unexpected(CompressError{"gzip compressor could not be initialised"});
  if (s.ended) return std::unexpected(CompressError{"gzip member already ended"});
  if (!s.header_written) {
    // Ten bytes: magic, method 8 (deflate), no flags, four zero time bytes, the level hint and 255
    // for an unknown system. They go out with the first write, even when that piece is empty.
    out.append({'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00',
                static_cast<char>(s.xfl), '\xff'});
    s.header_written = true;
  }
  constexpr std::size_t kChunk = 1u << 30;  // avail_in and avail_out are 32-bit
  std::size_t consumed = 0;
  // A sync flush ends on a byte boundary and leaves the stream open; Z_FINISH ends it.
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  while (true) {
    const std::size_t in_now = std::min(in.size() - consumed, kChunk);
    // Input above 1 GiB is fed in several chunks, and only the one reaching the end of `in` is
    // flushed.
    const bool final_piece = consumed + in_now == in.size();
    // An estimate that usually lets one pass suffice. If the room runs out, the loop comes round
    // again with fresh room, so correctness does not depend on it.
    const std::size_t room = std::max<std::size_t>(deflateBound(&s.zs, in_now) + 16, 64);
    const std::size_t produced = out.size();
    out.resize(produced + room);
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    s.zs.avail_in = static_cast<uInt>(in_now);
    s.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&s.zs, final_piece ? flush : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible, as when an empty piece follows an
    // already flushed one, so it is not a failure.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      out.resize(produced);
      return std::unexpected(CompressError{s.zs.msg ? s.zs.msg : "gzip compression failed"});
    }
    const std::size_t used = in_now - s.zs.avail_in;
    // crc32_z of a null buffer starts a new sum: an empty piece must not reach it.
    if (used != 0)
      s.crc = crc32_z(s.crc, reinterpret_cast<const Bytef*>(in.data() + consumed), used);
    consumed += used;
    // Cuts the unused room off again, so `out` ends at the last compressed byte and the next pass
    // or the trailer continues there.
    out.resize(produced + (room - s.zs.avail_out));
    // Done once every byte is in and the flush left output room unused (nothing more pending).
    if (consumed == in.size() && s.zs.avail_out != 0 && (!last || rc == Z_STREAM_END)) break;
  }
  s.size += in.size();
  if (last) {
    // The trailer covers the uncompressed data: its CRC, then its length modulo 2^32. A body of
    // 300000 bytes ends in E0 93 04 00.
    put_le32(out, static_cast<std::uint32_t>(s.crc));
    put_le32(out, static_cast<std::uint32_t>(s.size & 0xFFFFFFFFu));
    s.ended = true;
  }
  return {};
}

// One piece that is also the last: the same member the streaming form writes.
std::expected<std::string, CompressError> compress(std::string_view body, std::uint32_t level) {
  std::string out;
  Compressor compressor(level);
  if (auto written = compressor.write(body, true, out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

}  // namespace morv_engine::gzip
