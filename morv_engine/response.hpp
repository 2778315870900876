#pragma once
// Response heads and small bodies built from engine decisions: generated responses with the
// built-in error pages, static-file heads, conditional requests, redirect rewriting of proxied
// responses.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_engine/gzip.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/phase.hpp"

namespace morv_engine::response {

// (name, value) pairs in order; names produced here are lower case.
using HeaderList = morv_ir::TextPairs;

// The body filters of one response. Usually the location's own list, referred to and not copied:
// the configuration outlives every request it answers. A list with a substitution is the
// request's own copy, its substitution texts rendered for the request.
class BodyFilters {
 public:
  using value_type = morv_ir::phase::BodyFilter;

  BodyFilters() = default;
  // Owns the filters.
  BodyFilters(std::vector<value_type> filters) : owned(std::move(filters)) {}  // NOLINT
  BodyFilters(std::initializer_list<value_type> filters) : owned(filters) {}
  // Refers to a list of the configuration, which must outlive this value.
  static BodyFilters of_config(const std::vector<value_type>& configured) {
    BodyFilters out;
    out.configured = &configured;
    return out;
  }

  std::span<const value_type> list() const {
    return configured != nullptr ? std::span<const value_type>(*configured)
                                 : std::span<const value_type>(owned);
  }
  bool empty() const { return list().empty(); }
  std::size_t size() const { return list().size(); }
  const value_type& operator[](std::size_t i) const { return list()[i]; }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }

 private:
  const std::vector<value_type>* configured = nullptr;
  std::vector<value_type> owned;
};

// The response settings of one request.
struct Presentation {
  std::string default_type;
  // The request's host as the client named it.
  std::string host;
  // The selected server's name; may be empty.
  std::string server_name;
  std::string scheme;
  // The server token shown on error pages.
  std::string signature;
  morv_ir::SharedTextPairs types = morv_ir::empty_text_pairs();
  // A file path whose extension chooses the content type of a body.
  std::optional<std::string> path;
  std::uint16_t port = 0;
  morv_ir::RedirectPolicy redirect{};
  // The added headers survive every status, not only those that keep added headers.
  bool added_headers_always = false;
};

struct Reply {
  HeaderList headers;
  std::optional<std::string> body;
  std::uint16_t status = 0;
  // Set instead of `body` when the reply keeps a body its caller shares (`respond_typed`).
  morv_ir::SharedText shared_body{};
  friend bool operator==(const Reply&, const Reply&) = default;
};

// A response whose body is held whole in memory.
struct BufferedResponse {
  HeaderList headers;
  std::string body;
  std::uint16_t status = 0;
  friend bool operator==(const BufferedResponse&, const BufferedResponse&) = default;
};

// A generated response: drops the added headers a status does not keep, appends the absolute
// location, and supplies the default error page and content type where needed.
Reply respond(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
              std::optional<std::string> location, const Presentation& presentation);

// The settings of a generated response that come with the engine's verdict, in place of those of
// the presentation; views into texts that outlive the call.
struct Typing {
  std::string_view default_type;
  // Null: the built-in types.
  const morv_ir::TextPairs* types = nullptr;
  std::optional<std::string_view> path;
  bool added_headers_always = false;
};

// `respond` with `typing` in place of the presentation's type settings. With a `shared_body`
// (non-empty, held by the caller: a constant text of the configuration) the reply that keeps it
// refers to it in `shared_body` instead of copying it, and `body` is not read.
Reply respond_typed(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
                    morv_ir::SharedText shared_body, std::optional<std::string> location,
                    const Presentation& presentation, const Typing& typing);

std::string error_page(std::uint16_t status, std::string_view signature);
// The error page with a message line; the message is inserted as given.
std::string error_page_with_reason(std::uint16_t status, std::string_view message,
                                   std::string_view signature);

// The reason phrase of a status ("OK", "Not Found"), the one table for status lines and error
// pages; empty for statuses without one.
std::string_view reason_phrase(std::uint16_t status) noexcept;
// Statuses on which a location's added headers are kept.
bool keep_added_headers(std::uint16_t status) noexcept;
// 300 or more, except 304.
bool has_default_body(std::uint16_t status) noexcept;
// Headers kept on every status.
bool is_protocol_header(std::string_view name) noexcept;
// Whether a header of this name (ASCII case-insensitive) is present.
bool header(const HeaderList& headers, std::string_view name) noexcept;

// A location beginning with "/" made absolute as the redirect policy asks; other text unchanged.
std::string absolute(std::string_view location, const Presentation& presentation);

// Whether a header value holds CR, LF or NUL, which would break the response head.
bool has_header_break(std::string_view value) noexcept;
// The value with every CR, LF and NUL percent-encoded, for redirect targets.
std::string encode_header_breaks(std::string_view value);

// Appends content-type, accept-ranges, last-modified and etag, each unless already present.
void serve_file(HeaderList& headers, const Presentation& presentation, std::int64_t mtime,
                std::uint64_t size);
// "\"{mtime hex}-{size hex}\"".
std::string etag(std::int64_t mtime, std::uint64_t size);

// Lower-cased text after the last "."; none without a "." or when a "/" follows it.
std::optional<std::string> extension_of(std::string_view path);
std::optional<std::string> builtin_type(std::string_view path);
std::optional<std::string> content_type_for(std::string_view path, const morv_ir::TextPairs& types);

// Whether a static entity is answered 304.
bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, std::string_view etag,
                  std::int64_t mtime, morv_ir::phase::IfModifiedSince mode);
// Whether a generated response carrying an etag is answered 304.
bool none_match_satisfied(std::optional<std::string_view> if_none_match,
                          std::optional<std::string_view> if_modified_since,
                          std::optional<std::string_view> etag);

// Whether the gzip filter adds "vary" to a 200 response of this type and length.
bool vary_applies(const BodyFilters& filters, std::optional<std::string_view> content_type,
                  std::uint64_t content_length);
// Whether a file of this type and size would be compressed for this request.
bool file_would_gzip(const BodyFilters& filters, const gzip::GzipRequestFacts& request,
                     std::optional<std::string_view> content_type, std::uint64_t size);
// Whether maybe_sub would rewrite a response of this content type.
bool sub_would_apply(const BodyFilters& filters, std::optional<std::string_view> content_type);

BufferedResponse maybe_sub(BufferedResponse response, const BodyFilters& filters);
BufferedResponse maybe_gzip_inner(BufferedResponse response, const BodyFilters& filters,
                                  const gzip::GzipRequestFacts& request, bool generated);
BufferedResponse maybe_gzip(BufferedResponse response, const BodyFilters& filters,
                            const gzip::GzipRequestFacts& request);
// For generated pages (the directory listing): compressed whatever their length.
BufferedResponse maybe_gzip_generated(BufferedResponse response, const BodyFilters& filters,
                                      const gzip::GzipRequestFacts& request);

// One of a location's header operations as it meets a response's own values of its name.
struct HeaderChange {
  enum class Mode : std::uint8_t {
    // Replaces every value of the name by this one.
    Set,
    // Appends this value after the ones the response has.
    Add,
    // Removes every value of the name.
    Remove,
  };
  Mode mode = Mode::Set;
  std::string name;
  // Empty for Remove.
  std::string value;
  // Set and Add apply on every status, not only on those that keep added headers.
  bool always = false;
  friend bool operator==(const HeaderChange&, const HeaderChange&) = default;
};
using HeaderChanges = std::vector<HeaderChange>;

// Applies `changes` in order to a response's headers. Set and Add apply only when `adding` (the
// response's status keeps added headers) or the change applies `always`; Remove always. A name or
// value that cannot go on the wire is skipped.
void apply_header_changes(HeaderList& headers, const HeaderChanges& changes, bool adding);

// Rewrites the "location" and "refresh" headers of a proxied response by the first rule whose
// prefix begins the target.
void rewrite_proxy_redirects(HeaderList& headers, const morv_ir::TextPairs& rules,
                             const Presentation& presentation);

}  // namespace morv_engine::response
