#pragma once
// The CGI response head a FastCGI application writes before its body: where it
// ends, its status and its header lines. Bytes only, no I/O.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv_proxy::fastcgi::cgi_headers {

inline constexpr std::size_t kMaxHead = 65536;

struct CgiHead {
  std::uint16_t status = 200;
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> headers;  // Status lines excluded
  std::vector<std::string> warnings;
};

struct HeadError {
  enum class Form : std::uint8_t { InvalidStatus, BothLengths, TooBig, NoValidHeader };
  Form form = Form::NoValidHeader;
  std::string status_value;  // for InvalidStatus

  std::string text() const;
};

struct StatusLine {
  std::uint16_t code = 0;
  std::optional<std::string> reason;
};

// The offset just past the blank line that ends the head, or nothing yet.
std::optional<std::size_t> find_end(std::span<const std::uint8_t> bytes);

std::expected<CgiHead, HeadError> parse(std::span<const std::uint8_t> head);

// A Status value: a code from 100 to 999 with an optional reason after a space.
std::optional<StatusLine> parse_status(std::string_view value);

}  // namespace morv_proxy::fastcgi::cgi_headers
