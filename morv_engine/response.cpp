/*
 * Builds and adjusts HTTP response heads and in-memory bodies; no state is kept between calls. A
 * generated response runs from respond through respond_typed to shape, which settles the headers
 * and reports whether the given body or an error page goes out. On buffered responses maybe_sub
 * has to run before maybe_gzip, since it searches plain text and drops validators that the gzip
 * decision reads. vary_applies and file_would_gzip answer gzip questions before a body exists, so
 * their facts must stay in step with those of maybe_gzip_inner. Views taken from a header list
 * hold only until that list changes.
 */
#include "morv_engine/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "morv_engine/headers.hpp"
#include "morv_engine/httpdate.hpp"
#include "morv_engine/local_content/subfilter.hpp"

namespace morv_engine::response {
namespace {

using headers::iequals;
using morv_ir::phase::BodyFilter;

// The result is a view into the same text, so it lives no longer than the argument's characters.
// Text made only of blanks and tabs becomes empty.
std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of this name.
std::optional<std::string_view> find_header(const HeaderList& headers,
                                            std::string_view name) noexcept {
  // Later duplicates are ignored. The view refers to the string inside the list, so it must be
  // used before the list is changed.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// A list that must grow for a header gets room for the two the gzip filter may append later
// ("vary", "content-encoding"), so a filtered response reallocates its head no more than a plain
// one.
template <class Name, class Value>
void append_header(HeaderList& headers, Name&& name, Value&& value) {
  constexpr std::size_t kFilterRoom = 2;
  // Doubling alone is too little for short lists: with size and capacity 2 it gives 4, while 2 + 1
  // + 2 gives 5, and an empty list gets 3. From three headers on, doubling is at least as large.
  // The reserve happens before the arguments are read, so they must not refer to texts inside this
  // same list.
  if (headers.size() == headers.capacity()) {
    headers.reserve(std::max(headers.size() * 2, headers.size() + 1 + kFilterRoom));
  }
  headers.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
}

// Every header of the name goes, in any letter case; the others keep their order.
void remove_headers(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Whether some comma-separated member of If-None-Match, without a leading "W/", equals the tag.
bool member_matches(std::string_view list, std::string_view tag) noexcept {
  std::size_t pos = 0;
  // The bound is inclusive so that the last member, even an empty one after a trailing comma, is
  // examined; the step past the end then stops the loop. For the list W/"a", "b" and the tag "b",
  // the first comma is at 5, the first member becomes "a" and fails, and the second starts at 6,
  // is trimmed and matches.
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view member = trim_ows(list.substr(pos, end - pos));
    // The weak mark is removed from the member only, so the caller's tag has to come without one
    // to match.
    if (member.starts_with("W/")) member.remove_prefix(2);
    if (member == tag) return true;
    pos = end + 1;
  }
  return false;
}

// The request half of the gzip decision; the facts refer to the request's texts.
gzip::GzipFacts request_facts(const gzip::GzipRequestFacts& request) {
  // Only the request's fields are filled; each caller adds the type, length, status and other
  // response facts before asking for a decision.
  gzip::GzipFacts facts;
  facts.accept_encoding = request.accept_encoding;
  facts.user_agent = request.user_agent;
  facts.http11 = request.http11;
  facts.via = request.via;
  facts.authorization = request.authorization;
  return facts;
}

// Further gzip entries in the list have no effect, as each gzip function here starts from this
// one. The pointer leads into the filter list, which must outlive its use; null means that no gzip
// filter is configured.
const BodyFilter::Gzip* first_gzip(const BodyFilters& filters) noexcept {
  for (const auto& f : filters) {
    if (const auto* g = f.get_if<BodyFilter::Gzip>()) return g;
  }
  return nullptr;
}

const BodyFilter::Sub* first_sub(const BodyFilters& filters) noexcept {
  for (const auto& f : filters) {
    if (const auto* s = f.get_if<BodyFilter::Sub>()) return s;
  }
  return nullptr;
}

// A missing or unparsable date counts as not passed. A date equal to the current second counts as
// passed.
bool expires_passed(std::optional<std::string_view> expires) {
  if (!expires) return false;
  const auto date = httpdate::parse(*expires);
  if (!date) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return *date <= now;
}

// An error page names every status, also one without a reason phrase.
std::string_view page_reason(std::uint16_t status) noexcept {
  const std::string_view reason = reason_phrase(status);
  // Status 418 has no entry in the table, so its page reads "418 Error".
  return reason.empty() ? std::string_view("Error") : reason;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run. A status without an entry
// gives an empty view, which page_reason turns into a fallback word for pages.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// shape asks this before it strips headers. Apart from 416, error statuses answer false, and so do
// less common successes such as 202.
bool keep_added_headers(std::uint16_t status) noexcept {
  switch (status) {
    case 200:
    case 201:
    case 204:
    case 206:
    case 301:
    case 302:
    case 303:
    case 304:
    case 307:
    case 308:
    case 416:
      return true;
    default:
      return false;
  }
}

// This decides whether shape may supply an error page: a 200 without a body stays without one,
// while a 404 without a body gets the page.
bool has_default_body(std::uint16_t status) noexcept { return status >= 300 && status != 304; }

// These headers carry the meaning of a response, so shape spares them when it strips the rest. A
// content-type that survives this way also keeps shape from adding its own.
bool is_protocol_header(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {"etag",
                                                             "vary",
                                                             "allow",
                                                             "location",
                                                             "retry-after",
                                                             "content-type",
                                                             "www-authenticate",
                                                             "content-encoding"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view n) { return iequals(n, name); });
}

bool header(const HeaderList& headers, std::string_view name) noexcept {
  return find_header(headers, name).has_value();
}

std::string error_page(std::uint16_t status, std::string_view signature) {
  const std::string_view reason = page_reason(status);
  // The numbered placeholders let the status and the reason appear in both the title and the
  // heading while each is passed once.
  return fmt::format(
      "<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} "
      "{1}</h1></center>\r\n<hr><center>{2}</center>\r\n</body>\r\n</html>\r\n",
      status, reason, signature);
}

std::string error_page_with_reason(std::uint16_t status, std::string_view message,
                                   std::string_view signature) {
  const std::string_view reason = page_reason(status);
  // The arguments are not in the order of the plain page: {1} is the message and {2} the reason.
  // For 404 with the message "no such host" the title reads "404 no such host", the heading "404
  // Not Found", and the message follows on its own line.
  return fmt::format(
      "<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} "
      "{2}</h1></center>\r\n<center>{1}</center>\r\n<hr><center>{3}</center>\r\n</body>\r\n"
      "</html>\r\n",
      status, message, reason, signature);
}

bool has_header_break(std::string_view value) noexcept {
  // The length 3 is given because the set contains a NUL; built from the bare literal, the view
  // would end before it and a NUL in the value would go unnoticed.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string encode_header_breaks(std::string_view value) {
  std::string out;
  // The input size is a lower bound, as each encoded character grows from one byte to three: "a",
  // CR, LF, "b" goes from 4 bytes to the 8 of "a%0D%0Ab". A percent sign is copied as it is, so
  // text that is already encoded is not encoded twice.
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\r':
        out.append("%0D");
        break;
      case '\n':
        out.append("%0A");
        break;
      case '\0':
        out.append("%00");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string absolute(std::string_view location, const Presentation& p) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (location.empty() || location.front() != '/' || !p.redirect.absolute) {
    return std::string(location);
  }
  // The configured name is used only when the policy asks for it and it is not empty; otherwise
  // the host the client named stands in.
  const std::string_view host =
      p.redirect.server_name && !p.server_name.empty() ? p.server_name : p.host;
  const std::uint16_t default_port = p.scheme == "https" ? 443 : 80;
  if (p.redirect.port && p.port != 0 && p.port != default_port) {
    return fmt::format("{}://{}:{}{}", p.scheme, host, p.port, location);
  }
  return fmt::format("{}://{}{}", p.scheme, host, location);
}

std::optional<std::string> extension_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = path.substr(dot + 1);
  // The last dot may belong to a directory: "/v1.2/readme" yields "2/readme", which is no
  // extension. "/a.TAR.GZ" yields "gz", and a path ending in a dot yields an empty extension
  // rather than none.
  if (ext.find('/') != std::string_view::npos) return std::nullopt;
  return headers::to_lower(ext);
}

namespace {

// Expects the extension as extension_of returns it, lower-cased and without the dot. No result
// leaves the choice of a default type to the caller.
std::optional<std::string> builtin_for_extension(std::string_view ext) {
  if (ext == "html") return "text/html";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg") return "image/jpeg";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> builtin_type(std::string_view path) {
  const auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  return builtin_for_extension(*ext);
}

std::optional<std::string> content_type_for(std::string_view path,
                                            const morv_ir::TextPairs& types) {
  const auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  // The first entry for the extension wins. The comparison is byte for byte against a lower-cased
  // extension, so entries are found by their lower-case spelling. The built-in types apply only
  // when no entry does.
  for (const auto& [e, type] : types) {
    if (e == *ext) return type;
  }
  return builtin_for_extension(*ext);
}

namespace {

// What a generated response's body becomes.
enum class BodyFate : std::uint8_t { Given, Page };

// The head of a generated response and the fate of its body, which is `body` (absent: none).
BodyFate shape(std::uint16_t status, HeaderList& headers, std::optional<std::string_view> body,
               const std::optional<std::string>& location, const Presentation& p, const Typing& t) {
  // This runs before anything is added below, so only headers the caller supplied are dropped.
  if (!t.added_headers_always && !keep_added_headers(status)) {
    std::erase_if(headers, [](const auto& h) { return !is_protocol_header(h.first); });
  }
  // The break characters are encoded after the address is complete, so those in the host or server
  // name are covered as well as those in the location.
  if (location) append_header(headers, "location", encode_header_breaks(absolute(*location, p)));
  if (status == 204 || status == 304) {
    // Never a body.
    return BodyFate::Given;
  }
  // An empty body counts as given only below 200. With 404 an empty body falls through to the
  // error page; with 200 it reaches the final return and no content-type is added.
  if (body && (!body->empty() || status < 200)) {
    if (!header(headers, "content-type")) {
      std::optional<std::string> type;
      // With a type table, content_type_for already falls back to the built-in types, so the
      // second lookup is needed only when there is no table.
      if (t.path && t.types) type = content_type_for(*t.path, *t.types);
      if (!type && t.path && !t.types) type = builtin_type(*t.path);
      if (type) {
        append_header(headers, "content-type", std::move(*type));
      } else {
        append_header(headers, "content-type", t.default_type);
      }
    }
    return BodyFate::Given;
  }
  if (has_default_body(status)) {
    // A content-type that is already present wins, even though the page itself is HTML.
    if (!header(headers, "content-type")) append_header(headers, "content-type", "text/html");
    return BodyFate::Page;
  }
  return BodyFate::Given;
}

}  // namespace

Reply respond(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
              std::optional<std::string> location, const Presentation& p) {
  // The path, default type and type table are borrowed from the presentation and not copied, which
  // holds because it outlives this call. The null shared text makes respond_typed use the body
  // passed by value.
  std::optional<std::string_view> path;
  if (p.path) path = *p.path;
  return respond_typed(status, std::move(headers), std::move(body), nullptr, std::move(location), p,
                       Typing{p.default_type, p.types.get(), path, p.added_headers_always});
}

Reply respond_typed(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
                    morv_ir::SharedText shared_body, std::optional<std::string> location,
                    const Presentation& p, const Typing& t) {
  Reply out;
  out.status = status;
  std::optional<std::string_view> text;
  // The shared text takes precedence over `body`. Either way `text` is only a view, so shape has
  // to run before the owner of the text is moved into the reply.
  if (shared_body) {
    text = std::string_view(*shared_body);
  } else if (body) {
    text = std::string_view(*body);
  }
  const BodyFate fate = shape(status, headers, text, location, p, t);
  // Both body fields stay unset here, even if the caller passed a body with one of these statuses.
  if (status == 204 || status == 304) {
    // Never a body.
  } else if (fate == BodyFate::Page) {
    out.body = error_page(status, p.signature);
  } else if (!shared_body) {
    // An absent body is moved as absent, so the reply tells "no body" apart from "empty body".
    out.body = std::move(body);
  } else if (!shared_body->empty()) {
    out.shared_body = std::move(shared_body);
  } else {
    // An empty shared text becomes an owned empty body, so `shared_body` is set only when there is
    // text in it. This is reached below 300 only, since from there on an empty text is replaced by
    // the error page.
    out.body.emplace();
  }
  out.headers = std::move(headers);
  return out;
}

std::string etag(std::int64_t mtime, std::uint64_t size) {
  // The cast makes a time before the epoch print as a large unsigned number instead of with a
  // minus sign. A time of 256 and a size of 10 give "100-a", quotes included.
  return fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(mtime), size);
}

void serve_file(HeaderList& headers, const Presentation& p, std::int64_t mtime,
                std::uint64_t size) {
  // Headers already in the list take precedence over those derived from the file, here and in the
  // steps below.
  if (!header(headers, "content-type")) {
    std::optional<std::string> type;
    // A presentation without a type table falls back to the built-in types; without a path, or
    // with an unknown extension, the default type is used.
    if (p.path) type = p.types ? content_type_for(*p.path, *p.types) : builtin_type(*p.path);
    headers.emplace_back("content-type", type ? std::move(*type) : p.default_type);
  }
  if (!header(headers, "accept-ranges")) headers.emplace_back("accept-ranges", "bytes");
  if (!header(headers, "last-modified")) {
    headers.emplace_back("last-modified", httpdate::format(mtime));
  }
  // The tag and last-modified come from the same time, so a client can send either one back and
  // not_modified can compare it with that file time.
  if (!header(headers, "etag")) headers.emplace_back("etag", etag(mtime, size));
}

bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, std::string_view tag,
                  std::int64_t mtime, morv_ir::phase::IfModifiedSince mode) {
  // When both conditions are sent, both must hold. A tag that does not match ends the check at
  // once, while a match or "*" goes on to the date.
  if (if_none_match) {
    const std::string_view list = trim_ows(*if_none_match);
    if (list != "*" && !member_matches(list, tag)) return false;
  }
  // Without a date the tag alone decides: at this point it has matched if it was sent, and with
  // neither header the answer is no.
  if (!if_modified_since) return if_none_match.has_value();
  using Mode = morv_ir::phase::IfModifiedSince;
  // With the mode off, a request that carries a date gets the full response even if its tag
  // matched.
  if (mode == Mode::Off) return false;
  const auto date = httpdate::parse(*if_modified_since);
  if (!date) return false;
  // For a file time of 100 and a client date of 150, Exact answers no, as the two differ, while
  // the other mode answers yes, as the file is not newer.
  return mode == Mode::Exact ? mtime == *date : mtime <= *date;
}

bool none_match_satisfied(std::optional<std::string_view> if_none_match,
                          std::optional<std::string_view> if_modified_since,
                          std::optional<std::string_view> tag) {
  // No modification time is passed in, so a date condition cannot be tested here and its presence
  // alone rules out a 304.
  if (!if_none_match || if_modified_since) return false;
  const std::string_view list = trim_ows(*if_none_match);
  // "*" is satisfied even by a response without a tag, so it is tested before the tag is required.
  if (list == "*") return true;
  if (!tag) return false;
  return member_matches(list, *tag);
}

bool vary_applies(const BodyFilters& filters, std::optional<std::string_view> content_type,
                  std::uint64_t content_length) {
  const auto* g = first_gzip(filters);
  if (g == nullptr || !g->vary) return false;
  const auto& config = *g;
  // No request is consulted, so clients that do not accept gzip get the same answer. Caches need
  // that, because the header must also be on the uncompressed variant.
  gzip::GzipFacts facts;
  if (content_type) facts.content_type.emplace(*content_type);
  facts.content_length = content_length;
  facts.status = 200;
  return gzip::is_eligible(config, facts);
}

bool file_would_gzip(const BodyFilters& filters, const gzip::GzipRequestFacts& request,
                     std::optional<std::string_view> content_type, std::uint64_t size) {
  const auto* g = first_gzip(filters);
  if (g == nullptr) return false;
  const auto& config = *g;
  gzip::GzipFacts facts = request_facts(request);
  if (content_type) facts.content_type.emplace(*content_type);
  facts.content_length = size;
  facts.status = 200;
  // Both are set without looking at any headers, because serve_file puts a last-modified and an
  // etag on each file response that lacks them.
  facts.has_last_modified = true;
  facts.has_etag = true;
  return gzip::should_compress(config, facts);
}

namespace {

bool sub_applies_to(const BodyFilter::Sub& s, std::optional<std::string_view> content_type) {
  // HTML is substituted whether or not the filter lists it; the list only adds further types.
  if (gzip::media_type_is(content_type, "text/html")) return true;
  return std::any_of(s.types.begin(), s.types.end(),
                     [&](const std::string& t) { return gzip::media_type_is(content_type, t); });
}

}  // namespace

bool sub_would_apply(const BodyFilters& filters, std::optional<std::string_view> content_type) {
  const auto* s = first_sub(filters);
  return s != nullptr && sub_applies_to(*s, content_type);
}

BufferedResponse maybe_sub(BufferedResponse response, const BodyFilters& filters) {
  const auto* s = first_sub(filters);
  if (s == nullptr) return response;
  const auto pattern = s->pattern.as_literal();
  const auto replacement = s->replacement.as_literal();
  // Substitution needs plain literal texts and something to search for; otherwise the response
  // goes back untouched, headers included.
  if (!pattern || !replacement || pattern->empty()) return response;
  const auto content_type = find_header(response.headers, "content-type");
  // Entries are compared with the lower-cased media type byte for byte, so an entry written with
  // upper-case letters never matches here, while sub_would_apply matches it.
  const auto lower_entry = [&](const std::string& t) {
    return std::none_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           gzip::media_type_is(content_type, t);
  };
  const bool applies = gzip::media_type_is(content_type, "text/html") ||
                       std::any_of(s->types.begin(), s->types.end(), lower_entry);
  if (!applies) return response;
  // The type checks are finished by now, which matters because `content_type` is a view into the
  // headers that are removed below.
  response.body =
      local_content::subfilter::SubFilter(*pattern, *replacement, s->once).apply(response.body);
  // These headers describe the bytes before substitution: the validators, the range support and
  // the length. They are dropped even when the pattern did not occur in the body.
  for (std::string_view name : {"etag", "last-modified", "accept-ranges", "content-length"}) {
    remove_headers(response.headers, name);
  }
  return response;
}

namespace {

// What the gzip decision reads of a response head, found in one pass: the first header of each
// name counts.
struct HeadFacts {
  // The three texts are views into the header list and become invalid once it grows or shrinks;
  // the flags stay usable.
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> cache_control;
  std::optional<std::string_view> expires;
  bool content_encoding = false;
  bool last_modified = false;
  bool etag = false;
  bool vary = false;
  bool accept_ranges = false;
};

HeadFacts head_facts(const HeaderList& headers) noexcept {
  HeadFacts f;
  const auto first = [](std::optional<std::string_view>& slot, const std::string& value) {
    // An empty first value also fills the slot, so a later duplicate cannot replace it.
    if (!slot) slot = value;
  };
  for (const auto& [name, value] : headers) {
    // The length picks the one or two names a header can be before any byte is compared.
    switch (name.size()) {
      case 4:
        if (iequals(name, "vary")) {
          f.vary = true;
        } else if (iequals(name, "etag")) {
          f.etag = true;
        }
        break;
      case 7:
        if (iequals(name, "expires")) first(f.expires, value);
        break;
      case 12:
        if (iequals(name, "content-type")) first(f.content_type, value);
        break;
      case 13:
        if (iequals(name, "cache-control")) {
          first(f.cache_control, value);
        } else if (iequals(name, "last-modified")) {
          f.last_modified = true;
        } else if (iequals(name, "accept-ranges")) {
          f.accept_ranges = true;
        }
        break;
      case 16:
        if (iequals(name, "content-encoding")) f.content_encoding = true;
        break;
      default:
        break;
    }
  }
  return f;
}

}  // namespace

BufferedResponse maybe_gzip_inner(BufferedResponse response, const BodyFilters& filters,
                                  const gzip::GzipRequestFacts& request, bool generated) {
  const auto* g = first_gzip(filters);
  if (g == nullptr) return response;
  const HeadFacts head = head_facts(response.headers);
  gzip::GzipFacts facts = request_facts(request);
  facts.content_type = head.content_type;
  facts.cache_control = head.cache_control;
  facts.already_encoded = head.content_encoding;
  facts.has_last_modified = head.last_modified;
  facts.has_etag = head.etag;
  // The size is taken from the body as it stands now, so earlier changes to it count.
  facts.content_length = response.body.size();
  facts.status = response.status;
  // Each of these is read by one step only: the clock and the substitution filter are consulted
  // only when that step will look at the answer.
  const auto& proxied = g->proxied;
  // The date matters only for a request that came through a proxy, when the filter has the
  // `expired` condition and not the broader `any`.
  if (facts.via && !proxied.any && proxied.expired)
    facts.expires_passed = expires_passed(head.expires);
  // With a minimum of 20, a 10-byte body counts as having an unknown length if a substitution
  // filter covers its type. A body that reaches the minimum skips that check.
  facts.length_unknown = generated || (facts.content_length < g->min_length &&
                                       sub_would_apply(filters, head.content_type));

  // The decision comes before the head changes: the facts refer to its texts.
  const gzip::Decision decision = gzip::decide(*g, facts);
  // This depends on eligibility and not on compression: a client that gets the plain body must
  // still be told that the response varies. A vary header that is already there is left as it is.
  if (g->vary && decision.eligible && !head.vary) {
    append_header(response.headers, "vary", "Accept-Encoding");
  }
  if (!decision.compress) return response;
  auto compressed = gzip::compress(response.body, g->level);
  // If compression fails the plain body goes out. The content-encoding is added only after the
  // body has been replaced, so the two cannot disagree.
  if (!compressed) return response;
  response.body = std::move(*compressed);
  append_header(response.headers, "content-encoding", "gzip");
  // Ranges count bytes of the plain body, so the offer is withdrawn for the compressed one. Only
  // the flags of `head` may be read here, since the appends above can move the header texts its
  // views refer to.
  if (head.accept_ranges) remove_headers(response.headers, "accept-ranges");
  return response;
}

BufferedResponse maybe_gzip(BufferedResponse response, const BodyFilters& filters,
                            const gzip::GzipRequestFacts& request) {
  return maybe_gzip_inner(std::move(response), filters, request, false);
}

BufferedResponse maybe_gzip_generated(BufferedResponse response, const BodyFilters& filters,
                                      const gzip::GzipRequestFacts& request) {
  return maybe_gzip_inner(std::move(response), filters, request, true);
}

void rewrite_proxy_redirects(HeaderList& headers, const morv_ir::TextPairs& rules,
                             const Presentation& p) {
  auto rule_for = [&](std::string_view target) -> const std::pair<std::string, std::string>* {
    // The order of the rules matters: a short prefix listed first hides a longer one after it, and
    // an empty prefix matches any target.
    for (const auto& rule : rules) {
      if (target.starts_with(rule.first)) return &rule;
    }
    return nullptr;
  };
  for (auto& [name, value] : headers) {
    if (iequals(name, "location")) {
      const auto* rule = rule_for(value);
      if (rule == nullptr) continue;
      std::string replaced = rule->second;
      replaced.append(std::string_view(value).substr(rule->first.size()));
      value = encode_header_breaks(absolute(replaced, p));
    } else if (iequals(name, "refresh")) {
      if (value.size() < 4) continue;
      std::size_t at = std::string::npos;
      for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
        if (iequals(std::string_view(value).substr(i, 4), "url=")) {
          at = i + 4;
          break;
        }
      }
      if (at == std::string::npos) continue;
      const auto* rule = rule_for(std::string_view(value).substr(at));
      if (rule == nullptr) continue;
      std::string replaced = value.substr(0, at);
      replaced.append(rule->second);
      replaced.append(std::string_view(value).substr(at + rule->first.size()));
      // Unlike a location, the refresh target is not made absolute; it stays in the form the rule
      // gives it.
      value = encode_header_breaks(replaced);
    }
  }
}

void apply_header_changes(HeaderList& headers, const HeaderChanges& changes, bool adding) {
  for (const HeaderChange& c : changes) {
    if (!morv_engine::headers::is_field_name(c.name)) continue;
    const auto named = [&](const std::pair<std::string, std::string>& h) {
      return iequals(h.first, c.name);
    };
    // Removal is handled before the status and value checks, so it works on every status and needs
    // no value.
    if (c.mode == HeaderChange::Mode::Remove) {
      std::erase_if(headers, named);
      continue;
    }
    // A Set with an unusable value is skipped before anything is erased, so the response keeps the
    // values it had.
    if ((!adding && !c.always) || !morv_engine::headers::is_field_value(c.value)) continue;
    // After the erase, Set appends like Add, so the header moves to the end of the list. Set 2
    // followed by Add 3 leaves both values; in the reverse order only the 2 remains.
    if (c.mode == HeaderChange::Mode::Set) std::erase_if(headers, named);
    headers.emplace_back(c.name, c.value);
  }
}

}  // namespace morv_engine::response
