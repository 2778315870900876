/*
 * Lowers one Gateway API route match and one host name into the tests the engine runs against a
 * request. lower_path gives the path test with the kind and length that SortKey later ranks;
 * base_guards turns method, headers and query parameters into guards through value_match. Input
 * that can't be compiled or decoded doesn't fail here: it becomes an exact test on kInvalidRegex,
 * and match_problem recognises that marker afterwards to explain it. Hostname::guard builds an
 * anchored expression from regex_escape and kPortSuffix.
 */
#include "morv_engine/uri.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::matcher::Guard;
using ir::matcher::PathMatch;
using ir::matcher::ValueMatch;
using ir::matcher::ValueTest;
using ir::pattern::Dialect;
using ir::pattern::Pattern;

// Closes each host expression. The port is optional but needs a digit, so "foo.test:80" fits and
// "foo.test:" doesn't.
constexpr std::string_view kPortSuffix = "(:[0-9]+)?$";

}  // namespace

// Gives an expression that stands for the text literally: "a.b" becomes "a\.b". The result is pure
// ASCII whatever the input holds.
std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // The cast must come before the comparisons and shifts: where char is signed, 0xc3 would be
    // negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (kSpecial.find(ch) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7f) {
      // Control bytes and bytes outside ASCII by their code: a stray byte can neither break
      // the expression (which would drop the guard) nor stand for more than itself.
      out += "\\x{";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      out.push_back('}');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Kinds are 0 for exact, 1 for prefix and 2 for expressions; SortKey puts the smaller kind first
// and, within a kind, the longer length. An absent type, or one that is neither "Exact" nor
// "RegularExpression", counts as a prefix.
LoweredPath lower_path(const std::optional<api::HttpPathMatch>& path) {
  const std::string_view type =
      path && path->type ? std::string_view(*path->type) : std::string_view("PathPrefix");
  const std::string written = path && path->value ? *path->value : std::string("/");
  if (type == "RegularExpression") {
    const std::string& value = written;
    if (auto pattern = Pattern::native(value)) {
      return {PathMatch::Regex{std::move(*pattern)}, 2, value.size()};
    }
    // Kind 2 is kept for a failed expression, because match_problem reads it to tell this case
    // from a value that didn't decode.
    return {PathMatch::Exact{std::string(kInvalidRegex)}, 2, 0};
  }
  // Requests are matched by their decoded path, so a value written with percent-encoding is
  // decoded here to meet them; one that does not decode matches no request.
  const bool exact = type == "Exact";
  const std::uint8_t kind = exact ? 0 : 1;
  std::optional<std::string> decoded = morv_engine::uri::percent_decode(written);
  if (!decoded) return {PathMatch::Exact{std::string(kInvalidRegex)}, kind, 0};
  std::string value = std::move(*decoded);
  if (exact) {
    const std::size_t len = value.size();
    return {PathMatch::Exact{std::move(value)}, 0, len};
  }
  // Measured before the move below empties the value. Trailing slashes don't count: "/foo/" has
  // length 4 and "/" has 0.
  const std::size_t len = ir::matcher::segment_base(value).size();
  return {PathMatch::SegmentPrefix{std::move(value)}, 1, len};
}

ValueMatch value_match(const std::optional<std::string>& type, std::string_view value) {
  if (type == "RegularExpression") {
    if (auto pattern = Pattern::native(value)) {
      return {ValueTest::Regex{std::move(*pattern)}, false, false};
    }
    return {ValueTest::Exact{std::string(kInvalidRegex)}, false, false};
  }
  return {ValueTest::Exact{std::string(value)}, false, false};
}

// The order is method, headers, query parameters, each list as written. match_problem pairs guards
// with their sources by that order, so a guard may not be skipped or moved here.
std::vector<Guard> base_guards(const api::HttpRouteMatch& match) {
  std::vector<Guard> guards;
  guards.reserve(1 + match.headers.size() + match.queryParams.size());
  if (match.method) guards.push_back(Guard::Method{{*match.method}});
  for (const api::HttpHeaderMatch& h : match.headers) {
    guards.push_back(Guard::Header{morv_ir::to_lower(h.name), value_match(h.type, h.value)});
  }
  for (const api::HttpQueryParamMatch& q : match.queryParams) {
    guards.push_back(Guard::Query{q.name, value_match(q.type, q.value)});
  }
  return guards;
}

bool breaks_header(std::string_view value) {
  // The length 3 is spelled out because the view would otherwise end at the NUL and not search for
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

bool never_compiled(const ValueMatch& v) {
  const auto* exact = v.test.get_if<ValueTest::Exact>();
  return exact && exact->text == kInvalidRegex;
}

std::string not_an_expression(std::string_view where, std::string_view value) {
  return std::string(where) + " value " + morv_ir::quoted(value) +
         " is not a valid regular expression (RE2 syntax)";
}

}  // namespace

// Returns the first problem found, the path before the guards, or nullopt. The path and guards
// must come from lower_path and base_guards for this same match.
std::optional<std::string> match_problem(const api::HttpRouteMatch& match, std::size_t index,
                                         const LoweredPath& path, std::span<const Guard> guards) {
  const std::string at = "matches[" + std::to_string(index) + "]";
  const auto* exact = path.path.get_if<PathMatch::Exact>();
  if (exact && exact->path == kInvalidRegex) {
    // The path is present here: without one, lower_path yields the prefix "/" and not the marker.
    const std::string value = match.path->value.value_or("/");
    if (path.kind == 2) return not_an_expression(at + ".path", value);
    return at + ".path value " + morv_ir::quoted(value) +
           " is not valid percent-encoding, so no request path can match it";
  }
  std::size_t header = 0;
  std::size_t query = 0;
  for (const Guard& g : guards) {
    if (const auto* h = g.get_if<Guard::Header>()) {
      // Guards carry lower-cased names, so the spelling shown to the user is taken from the match.
      // at() throws if the guards don't belong to it.
      const api::HttpHeaderMatch& written = match.headers.at(header++);
      const std::string where = at + ".headers " + morv_ir::quoted(written.name);
      if (never_compiled(h->value)) return not_an_expression(where, written.value);
      if (breaks_header(written.value)) {
        return where + " value " + morv_ir::quoted(written.value) +
               " holds CR, LF or NUL, which no request header carries";
      }
    } else if (const auto* q = g.get_if<Guard::Query>()) {
      const api::HttpQueryParamMatch& written = match.queryParams.at(query++);
      if (never_compiled(q->value)) {
        return not_an_expression(at + ".queryParams " + morv_ir::quoted(written.name),
                                 written.value);
      }
    }
  }
  return std::nullopt;
}

// No guard for Form::Any means that each host is accepted. The header name is lower case, as in
// base_guards.
std::optional<Guard> Hostname::guard() const {
  std::string expression = "^";
  switch (form) {
    case Form::Any:
      return std::nullopt;
    case Form::Exact:
      expression += regex_escape(text);
      break;
    case Form::Wildcard: {
      std::string_view rest = text;
      while (rest.starts_with("*.")) rest.remove_prefix(2);
      // One or more whole labels must stand before the suffix, so "*.example.com" admits
      // "a.b.example.com" but not "example.com" itself.
      expression += "[a-z0-9-]+(\\.[a-z0-9-]+)*\\.";
      expression += regex_escape(rest);
      break;
    }
  }
  expression += kPortSuffix;
  // The flag true makes the test ignore case, as host names do.
  auto pattern = Pattern::create(expression, true, Dialect::Native);
  if (!pattern) return std::nullopt;
  return Guard::Header{"host", ValueMatch{ValueTest::Regex{std::move(*pattern)}, false, false}};
}

}  // namespace morv_k8s::lower
