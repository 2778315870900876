#include "morv_proxy/http/http1_parse.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "morv_ir/authority.hpp"
#include "morv_proxy/http/token_name.hpp"

namespace morv_proxy::http::http1 {
namespace {

namespace syntax = morv_engine::http_syntax;
using morv_ir::iequals;
using morv_proxy::http::token_is;
using syntax::is_token;
using SizeStatus = syntax::ChunkSizeLine::Status;

bool is_http_scheme(std::string_view s) noexcept {
  return iequals(s, "http") || iequals(s, "https");
}

// host ":" port, with a non-empty host and a decimal port.
// A CONNECT target names a host and a port that can be connected to.
bool is_authority_form(std::string_view s) noexcept {
  const auto split = morv_ir::split_authority(s);
  if (!split || split->host.empty() || !split->port) return false;
  return s.find_first_of("/?#@") == std::string_view::npos;
}

constexpr std::uint64_t kOneBytes = 0x0101010101010101ULL;
constexpr std::uint64_t kCrBytes = kOneBytes * static_cast<unsigned char>('\r');

// Whether any of the eight bytes of `word` is zero.
constexpr bool has_zero_byte(std::uint64_t word) noexcept {
  return ((word - kOneBytes) & ~word & (kOneBytes * 0x80)) != 0;
}

// Whether `text` holds a NUL byte or a CR that is not followed by LF. Eight bytes at a time: only a
// word that holds a CR or a NUL is looked at byte by byte.
bool has_stray_cr_or_nul(std::string_view text) noexcept {
  const auto bad_at = [&text](std::size_t at) {
    const char c = text[at];
    if (c != '\r' && c != '\0') return false;
    return c == '\0' || at + 1 >= text.size() || text[at + 1] != '\n';
  };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (!has_zero_byte(word) && !has_zero_byte(word ^ kCrBytes)) continue;
    for (std::size_t i = at; i < at + 8; ++i) {
      if (bad_at(i)) return true;
    }
  }
  for (; at < text.size(); ++at) {
    if (bad_at(at)) return true;
  }
  return false;
}

// The parts of one line: its text without the line end.
struct Lines {
  std::string_view rest;

  // The next line without its CR LF or LF; the caller knows the head ends with a blank line.
  std::string_view next() noexcept {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
};

}  // namespace

std::uint16_t status_of(HeadError error) noexcept {
  switch (error) {
    case HeadError::BadRequest:
      return 400;
    case HeadError::UriTooLong:
      return 414;
    case HeadError::TooLarge:
      return 431;
    case HeadError::Preface:
      return 0;
  }
  return 400;
}

void RequestHead::clear() noexcept {
  method = {};
  target_text = {};
  target = {};
  version = Version::Http11;
  headers.clear();
  head_len = 0;
  framing = Framing::None;
  content_length = 0;
  keep_alive = true;
  expect_continue = false;
  upgrade = false;
}

HeadScan scan_head(std::string_view input, std::size_t& from) noexcept {
  HeadScan scan;
  const std::size_t n = input.size();
  // Blank lines before the request line are skipped, as robust servers do after a body.
  std::size_t p = 0;
  while (p < n) {
    if (input[p] == '\n') {
      ++p;
    } else if (input[p] == '\r') {
      if (p + 1 == n) break;
      if (input[p + 1] != '\n') {
        scan.error = HeadError::BadRequest;
        return scan;
      }
      p += 2;
    } else {
      break;
    }
  }
  scan.skipped = p;
  const char* base = input.data();
  const void* lf = p < n ? std::memchr(base + p, '\n', n - p) : nullptr;
  if (lf == nullptr) {
    if (n - p > kMaxRequestLineBytes) {
      scan.error = HeadError::UriTooLong;
    } else if (n > kMaxHeadBytes) {
      scan.error = HeadError::TooLarge;
    }
    return scan;
  }
  const auto line_end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  if (line_end - p > kMaxRequestLineBytes) {
    scan.error = HeadError::UriTooLong;
    return scan;
  }
  std::size_t i = from > line_end ? from : line_end;
  while (i < n) {
    const void* hit = std::memchr(base + i, '\n', n - i);
    if (hit == nullptr) {
      i = n;
      break;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (i + 1 >= n) break;
    if (input[i + 1] == '\n') {
      scan.head_end = i + 2;
    } else if (input[i + 1] == '\r') {
      if (i + 2 >= n) break;
      if (input[i + 2] == '\n') scan.head_end = i + 3;
    }
    if (scan.head_end != 0) {
      if (scan.head_end > kMaxHeadBytes) {
        scan.head_end = 0;
        scan.error = HeadError::TooLarge;
      }
      return scan;
    }
    ++i;
  }
  from = i;
  if (n > kMaxHeadBytes) scan.error = HeadError::TooLarge;
  return scan;
}

std::optional<Target> parse_target(std::string_view method, std::string_view target) noexcept {
  Target t;
  if (target.empty() || target.find('#') != std::string_view::npos) return std::nullopt;
  if (target == "*") {
    if (method != "OPTIONS") return std::nullopt;
    t.form = TargetForm::Asterisk;
    t.path = target;
    t.path_and_query = target;
    return t;
  }
  if (method == "CONNECT") {
    if (!is_authority_form(target)) return std::nullopt;
    t.form = TargetForm::Authority;
    t.authority = target;
    t.path_and_query = "/";
    return t;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    const std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || !is_http_scheme(target.substr(0, sep))) {
      return std::nullopt;
    }
    rest = target.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?");
    t.form = TargetForm::Absolute;
    t.authority = rest.substr(0, end);
    // Userinfo has no place in a request target (RFC 9110, section 4.2.4): read as a host it
    // would choose the server by a name the client never asked for.
    if (t.authority.empty() || t.authority.find('@') != std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  t.path_and_query = rest;
  const std::size_t q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  if (t.path.empty()) t.path = "/";
  if (t.path_and_query.empty()) t.path_and_query = "/";
  return t;
}

std::optional<HeadError> parse_head(std::string_view head, RequestHead& out) {
  out.clear();
  out.text.assign(head);
  const std::string_view text = out.text;
  out.head_len = text.size();

  // A NUL byte or a CR that does not end a line is refused wherever it stands. The checks of the
  // request line and of every field line below refuse such a byte in the lines they read, and the
  // head ends with its blank line; the whole head is searched only before a refusal for another
  // cause, which stands only when there is no such byte.
  const auto unless_stray = [&text](HeadError error) {
    return has_stray_cr_or_nul(text) ? HeadError::BadRequest : error;
  };

  Lines lines{text};
  const std::string_view request_line = lines.next();
  const std::size_t sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::BadRequest;
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadError::BadRequest;
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (method == "PRI" && target == "*" && version == "HTTP/2.0") {
    return unless_stray(HeadError::Preface);
  }
  if (!is_token(method)) return HeadError::BadRequest;
  if (target.size() > kMaxTargetBytes) return unless_stray(HeadError::UriTooLong);
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return HeadError::BadRequest;
  }
  if (version == "HTTP/1.1") {
    out.version = Version::Http11;
  } else if (version == "HTTP/1.0") {
    out.version = Version::Http10;
  } else {
    return HeadError::BadRequest;
  }
  const auto parsed_target = parse_target(method, target);
  if (!parsed_target) return HeadError::BadRequest;
  out.method = method;
  out.target_text = target;
  out.target = *parsed_target;
  if (out.target.path_and_query.front() == '?') {
    // Not assign("/"): g++ 12 at -O2 cannot tell the literal from the reused buffer and warns
    // that they may overlap.
    out.rebuilt_target.clear();
    out.rebuilt_target.push_back('/');
    out.rebuilt_target.append(out.target.path_and_query);
    out.target.path_and_query = out.rebuilt_target;
  }

  std::size_t fields = 0;
  syntax::ContentLength length;
  syntax::TransferCoding coding;
  bool close = false;
  bool keep_alive_token = false;
  bool upgrade_token = false;
  bool upgrade_field = false;
  const bool absolute = out.target.form == TargetForm::Absolute;
  bool host_seen = false;
  while (true) {
    const std::string_view line = lines.next();
    if (line.empty()) break;
    // Obsolete line folding, or white space before the first field.
    if (line.front() == ' ' || line.front() == '\t') return HeadError::BadRequest;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadError::BadRequest;
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return HeadError::BadRequest;
    const std::string_view value = syntax::trim_ows(line.substr(colon + 1));
    if (!syntax::is_field_value(value)) return HeadError::BadRequest;
    if (++fields > kMaxFields) return unless_stray(HeadError::TooLarge);

    if (token_is(name, "content-length")) {
      if (!length.add(value)) return HeadError::BadRequest;
    } else if (token_is(name, "transfer-encoding")) {
      coding.add(value);
    } else if (token_is(name, "connection")) {
      if (syntax::has_element(value, "close")) close = true;
      if (syntax::has_element(value, "keep-alive")) keep_alive_token = true;
      if (syntax::has_element(value, "upgrade")) upgrade_token = true;
    } else if (token_is(name, "expect")) {
      if (iequals(value, "100-continue")) out.expect_continue = true;
    } else if (token_is(name, "upgrade")) {
      upgrade_field = true;
    } else if (absolute && token_is(name, "host")) {
      // The authority of an absolute-form target wins over the Host field, which takes its
      // value (RFC 9112 section 3.2.2): routing, the forwarded request and the logs all see the
      // one name the request is for. More than one Host field stays a fault of its own.
      host_seen = true;
      out.headers.append(std::string(name), std::string(out.target.authority));
      continue;
    }
    out.headers.append(std::string(name), std::string(value));
  }
  // An HTTP/1.0 request may come without Host; an HTTP/1.1 one without it is refused later.
  if (absolute && !host_seen && out.version == Version::Http10) {
    out.headers.append(std::string("host"), std::string(out.target.authority));
  }

  // Only one "chunked" is understood; anything after it, or any other coding, leaves the body's
  // end unknown.
  if (coding.present()) {
    if (!coding.chunked_only() || length.value() || out.version == Version::Http10) {
      return HeadError::BadRequest;
    }
    out.framing = Framing::Chunked;
  } else if (length.value()) {
    out.content_length = *length.value();
    out.framing = out.content_length == 0 ? Framing::None : Framing::Length;
  }
  out.keep_alive = !close && (out.version == Version::Http11 || keep_alive_token);
  // Only an HTTP/1.1 request whose Connection field names its Upgrade field asks to switch:
  // HTTP/1.0 has no switch of protocols, and a switch answered to anything else would hand the
  // connection to a backend that the client never asked for.
  out.upgrade = upgrade_field && upgrade_token && out.version == Version::Http11;
  return std::nullopt;
}

BodyDecoder BodyDecoder::for_head(const RequestHead& head) noexcept {
  switch (head.framing) {
    case Framing::Length:
      return length(head.content_length);
    case Framing::Chunked:
      return chunked();
    case Framing::None:
      break;
  }
  return BodyDecoder();
}

BodyDecoder BodyDecoder::length(std::uint64_t n) noexcept {
  BodyDecoder d;
  d.state_ = n == 0 ? State::Done : State::Length;
  d.left_ = n;
  return d;
}

BodyDecoder BodyDecoder::chunked() noexcept {
  BodyDecoder d;
  d.state_ = State::Size;
  return d;
}

std::optional<std::uint64_t> BodyDecoder::remaining() const noexcept {
  if (state_ == State::Length) return left_;
  if (state_ == State::Done) return 0;
  return std::nullopt;
}

BodyDecoder::Step BodyDecoder::fail(Error e, std::size_t consumed) noexcept {
  state_ = State::Failed;
  error_ = e;
  return Step{consumed, {}};
}

BodyDecoder::Step BodyDecoder::feed(std::string_view input) noexcept {
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    const char c = input[i];
    switch (state_) {
      case State::Done:
      case State::Failed:
        return Step{i, {}};
      case State::Length:
      case State::Data: {
        const std::uint64_t avail = n - i;
        const std::size_t take = static_cast<std::size_t>(avail < left_ ? avail : left_);
        left_ -= take;
        total_ += take;
        if (left_ == 0) state_ = state_ == State::Length ? State::Done : State::DataCr;
        return Step{i + take, input.substr(i, take)};
      }
      case State::Size:
        switch (size_line_.feed(c)) {
          case SizeStatus::More:
            break;
          case SizeStatus::Done:
            left_ = size_line_.size();
            size_line_.reset();
            if (total_ > std::numeric_limits<std::uint64_t>::max() - left_) {
              return fail(Error::TooLarge, i);
            }
            state_ = left_ == 0 ? State::TrailerStart : State::Data;
            ++i;
            continue;
          case SizeStatus::TooManyDigits:
            return fail(Error::TooLarge, i);
          case SizeStatus::Bad:
          case SizeStatus::TooLong:
            return fail(Error::Framing, i);
        }
        break;
      case State::DataCr:
        if (c != '\r') return fail(Error::Framing, i);
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail(Error::Framing, i);
        state_ = State::Size;
        ++i;
        continue;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::EndLf;
          break;
        }
        if (!syntax::is_token_char(c) || ++trailers_ > kMaxFields) return fail(Error::Framing, i);
        state_ = State::Trailer;
        line_ = 0;
        break;
      case State::Trailer: {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if ((b < 0x20 && c != '\t') || b == 0x7f) {
          return fail(Error::Framing, i);
        } else if (line_ == 0 && c != ':' && !syntax::is_token_char(c)) {
          // Still in the field name: only token characters until the colon.
          return fail(Error::Framing, i);
        } else if (c == ':') {
          line_ = 1;
        }
        break;
      }
      case State::TrailerLf:
        if (c != '\n' || line_ == 0) return fail(Error::Framing, i);
        state_ = State::TrailerStart;
        ++i;
        continue;
      case State::EndLf:
        if (c != '\n') return fail(Error::Framing, i);
        state_ = State::Done;
        return Step{i + 1, {}};
    }
    ++i;
    if (state_ == State::Trailer || state_ == State::TrailerLf) {
      if (++trailer_bytes_ > kMaxTrailerBytes) return fail(Error::TooLarge, i);
    }
  }
  return Step{i, {}};
}

}  // namespace morv_proxy::http::http1
