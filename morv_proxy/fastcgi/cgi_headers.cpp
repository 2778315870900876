/*
 * Finds where a CGI response head ends and turns its lines into a status, headers and warnings.
 * find_end yields the offset just past the blank line, and parse walks a span of head bytes line
 * by line, handing the first Status value to parse_status. Parsing is lenient: unusable lines are
 * skipped, and only an oversized head, a bad first Status or both length headers together are
 * errors. Results hold their own copies of the text, so the input bytes may go away afterwards.
 */
#include "morv_proxy/fastcgi/cgi_headers.hpp"

#include <fmt/format.h>

#include "morv_engine/headers.hpp"
#include "morv_engine/uri.hpp"

namespace morv_proxy::fastcgi::cgi_headers {

namespace {

using morv_engine::headers::iequals;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HeadError::text() const {
  switch (form) {
    case Form::InvalidStatus:
      return fmt::format("upstream sent invalid status \"{}\"", status_value);
    case Form::BothLengths:
      return "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time";
    case Form::TooBig:
      return "upstream sent too big header";
    case Form::NoValidHeader:
      return "upstream sent no valid HTTP/1.0 header";
  }
  return "upstream sent no valid HTTP/1.0 header";
}

std::optional<std::size_t> find_end(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // Looks for a line feed followed by LF or CR LF. In "A: b\r\n\r\nbody" the first line feed is at
  // 5, so the result is 5 + 3 = 8. A span that ends in LF CR yields nothing until another byte
  // arrives.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != '\n') continue;
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  // A leading blank line, meaning an empty head, counts only after the search above has failed;
  // otherwise it would cut off headers that follow it.
  if (b.size() >= 2 && b[0] == '\r' && b[1] == '\n') return 2;
  if (b[0] == '\n') return 1;
  return std::nullopt;
}

std::optional<StatusLine> parse_status(std::string_view value) {
  std::string_view code = value;
  std::optional<std::string> reason;
  if (auto sp = value.find(' '); sp != std::string_view::npos) {
    code = value.substr(0, sp);
    std::string_view rest = morv_engine::headers::trim_ascii(value.substr(sp + 1));
    if (!rest.empty()) reason = std::string(rest);
  }
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  // At most three digits get through, so n cannot overflow.
  if (code.empty() || code.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // The lower bound turns away short or zero-led codes such as "99" and "099".
  if (n < 100 || n > 999) return std::nullopt;
  return StatusLine{static_cast<std::uint16_t>(n), std::move(reason)};
}

std::expected<CgiHead, HeadError> parse(std::span<const std::uint8_t> head_bytes) {
  using Form = HeadError::Form;
  if (head_bytes.size() > kMaxHead) return std::unexpected(HeadError{Form::TooBig, {}});
  std::string_view rest = as_text(head_bytes);
  CgiHead head;
  bool have_status = false;
  bool has_length = false;
  bool has_te = false;
  bool has_location = false;
  for (;;) {
    std::size_t nl = rest.find('\n');
    // Without a line feed, nl is npos and the line is all that remains; the loop ends after
    // handling it.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are passed over and do not end the loop. A line that is not valid UTF-8 is
    // dropped whole.
    if (!line.empty() && morv_engine::uri::is_valid_utf8(line)) {
      std::size_t colon = line.find(':');
      // Without a colon the whole line becomes the name, with an empty value. The name is not
      // trimmed, so "Name : v" keeps its trailing space.
      std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos
                                   ? std::string_view()
                                   : trim_space_tab(line.substr(colon + 1));
      if (!name.empty()) {
        if (iequals(name, "status")) {
          // Later Status lines are not parsed, so even an invalid one only adds a warning.
          if (have_status) {
            head.warnings.push_back(
                fmt::format("upstream sent duplicate header line: \"Status: {}\", ignored", value));
          } else {
            auto st = parse_status(value);
            if (!st) return std::unexpected(HeadError{Form::InvalidStatus, std::string(value)});
            head.status = st->code;
            head.reason = std::move(st->reason);
            have_status = true;
          }
        } else {
          if (iequals(name, "content-length")) has_length = true;
          if (iequals(name, "transfer-encoding")) has_te = true;
          if (iequals(name, "location")) has_location = true;
          head.headers.emplace_back(std::string(name), std::string(value));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Checked after the loop, because the two headers may come in either order.
  if (has_length && has_te) return std::unexpected(HeadError{Form::BothLengths, {}});
  // An explicit Status wins, even 200; Location implies a redirect only when there is none.
  if (!have_status && has_location) {
    head.status = 302;
    head.reason = "Moved Temporarily";
  }
  return head;
}

}  // namespace morv_proxy::fastcgi::cgi_headers
