#include "morv_proxy/upstream/response_head.hpp"

#include <cstring>
#include <limits>

#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/http/token_name.hpp"

namespace morv_proxy::upstream {
namespace {

namespace syntax = morv_engine::http_syntax;
using morv_proxy::http::token_is;

// The next line of `rest` without its CR LF; a bare LF is refused. The line end is found with one
// memchr: every upstream response passes here. A bare CR inside the line is left to the checks of
// the status line and of field names and values, which refuse every control byte.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos || lf == 0 || rest[lf - 1] != '\r') return std::nullopt;
  const std::string_view line = rest.substr(0, lf - 1);
  rest.remove_prefix(lf + 1);
  return line;
}

bool parse_status_line(std::string_view line, std::uint16_t& status) {
  if (line.size() < 12) return false;
  if (line.substr(0, 8) != "HTTP/1.1" && line.substr(0, 8) != "HTTP/1.0") return false;
  if (line[8] != ' ') return false;
  unsigned code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return false;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  if (line.size() > 12) {
    if (line[12] != ' ') return false;
    if (!syntax::is_field_value(line.substr(13))) return false;
  }
  status = static_cast<std::uint16_t>(code);
  return true;
}

bool parse_field(std::string_view line, ResponseField& field) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!syntax::is_token(name)) return false;
  const std::string_view value = syntax::trim_ows(line.substr(colon + 1));
  if (!syntax::is_field_value(value)) return false;
  field = {name, value};
  return true;
}

}  // namespace

HeadParse parse_response_head(std::string_view head, ResponseHead& out) {
  out.status = 0;
  out.content_length.reset();
  out.coded = false;
  out.chunked = false;
  out.close = false;
  out.field_count = 0;

  std::string_view rest = head;
  const auto status_line = take_line(rest);
  if (!status_line || !parse_status_line(*status_line, out.status)) return HeadParse::Malformed;

  syntax::ContentLength length;
  syntax::TransferCoding coding;
  while (true) {
    const auto line = take_line(rest);
    if (!line) return HeadParse::Malformed;
    if (line->empty()) break;
    if (out.field_count == kMaxResponseFields) return HeadParse::Malformed;
    ResponseField& field = out.field_storage[out.field_count];
    if (!parse_field(*line, field)) return HeadParse::Malformed;
    ++out.field_count;

    if (token_is(field.name, "content-length")) {
      // A length that cannot be read, or two that disagree, leave no way to tell where the body
      // ends: guessing would let the next response start inside this one.
      if (!length.add(field.value)) return HeadParse::Malformed;
    } else if (token_is(field.name, "transfer-encoding")) {
      coding.add(field.value);
    } else if (token_is(field.name, "connection")) {
      if (syntax::has_element(field.value, "close")) out.close = true;
    }
  }
  // Bytes after the terminator are not part of the head.
  if (!rest.empty()) return HeadParse::Malformed;
  out.content_length = length.value();
  out.coded = coding.present();
  out.chunked = coding.chunked_only();
  return HeadParse::Ok;
}

std::optional<std::size_t> HeadScan::find(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const std::size_t from = resume > buffer.size() ? buffer.size() : resume;
  const std::string_view hay = buffer.substr(from);
  const std::size_t at = hay.find("\r\n\r\n");
  if (at != std::string_view::npos) return from + at + 4;
  resume = buffer.size() - 3;
  return std::nullopt;
}

HeadFraming framing_of(const ResponseHead& head, bool head_request) {
  if (head.status == 101) return HeadFraming::Upgrade;
  if (head.status >= 100 && head.status < 200) return HeadFraming::Interim;
  if (head_request || head.status == 204 || head.status == 304) return HeadFraming::None;
  if (head.coded) return head.chunked ? HeadFraming::Chunked : HeadFraming::Unreadable;
  if (head.content_length) return HeadFraming::Length;
  return HeadFraming::UntilClose;
}

}  // namespace morv_proxy::upstream
