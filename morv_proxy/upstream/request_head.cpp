#include "morv_proxy/upstream/request_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "morv_engine/http_syntax.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/http/token_name.hpp"

namespace morv_proxy::upstream {
namespace {

namespace http_syntax = morv_engine::http_syntax;
using morv_engine::phases::HeaderEdit;
using morv_ir::iequals;
using morv_proxy::http::token_is;

// Client fields that stay behind: hop-by-hop ones, those the client's connection fields name, the
// host and length, which the proxy writes itself, and names with '_': many servers read
// "Transfer_Encoding" as "Transfer-Encoding", which would frame a body that is not there.
// Names that are not tokens never leave (sendable), so the compares of token_is serve here too.
// `listed`: the request has a Connection field, whose names are looked up for every field.
bool stays_behind(const morv_engine::headers::HeaderMap& headers, bool listed,
                  std::string_view name) {
  if (token_is(name, "host") || token_is(name, "content-length")) return true;
  if (name.find('_') != std::string_view::npos) return true;
  if (!listed) return http_syntax::is_hop_by_hop(name);
  return http_syntax::stays_behind(name, headers.get_all("connection"));
}

bool is_framing_field(std::string_view name) {
  return token_is(name, "connection") || token_is(name, "content-length") ||
         token_is(name, "transfer-encoding");
}

bool removed(std::span<const HeaderEdit> edits, std::string_view name) {
  return std::ranges::any_of(edits, [&](const HeaderEdit& e) {
    return e.get_if<HeaderEdit::Remove>() && iequals(e.name(), name);
  });
}

// Named by a set or remove edit: such a name replaces the client's own field.
bool replaced(std::span<const HeaderEdit> edits, std::string_view name) {
  return std::ranges::any_of(edits, [&](const HeaderEdit& e) {
    return !e.get_if<HeaderEdit::Add>() && iequals(e.name(), name);
  });
}

// One growth of the head per line, not one per piece: every field of every proxied request is
// written here.
// The operation returns the size it wrote, never the `n` it is given: g++ 12's library passes the
// grown capacity there, not the size asked for, and the bytes past the field would go out as the
// rest of the head.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p = std::copy(name.begin(), name.end(), p + at);
    *p++ = ':';
    *p++ = ' ';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\r';
    *p = '\n';
    return size;
  });
}

// The value as it goes on the wire, by the rule the client side writes fields with.
std::optional<std::string_view> sendable(std::string_view name, std::string_view value) {
  if (!http_syntax::is_token(name)) return std::nullopt;
  return http_syntax::outgoing_value(value);
}

// Passes on the edits of kind A that may be sent.
template <class A>
void each_edit(std::span<const HeaderEdit> edits, FieldSink field) {
  for (const HeaderEdit& e : edits) {
    const A* edit = e.get_if<A>();
    if (!edit || edit->value.empty() || is_framing_field(edit->name)) continue;
    if (removed(edits, edit->name)) continue;
    const auto value = sendable(edit->name, edit->value);
    if (value && !value->empty()) field(edit->name, *value);
  }
}

}  // namespace

void append_encoded_target(std::string& out, std::string_view target) {
  morv_engine::uri::escape_into(target, morv_engine::uri::Escape::RequestTarget, out);
}

void append_proxy_request(std::string& out, const ProxyRequestInput& in) {
  out.append(in.method);
  out.push_back(' ');
  // An empty target would make the request line unreadable.
  append_encoded_target(out, in.uri.empty() ? std::string_view("/") : in.uri);
  out.append(in.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  each_proxy_field(in, [&](std::string_view name, std::string_view value) {
    append_field(out, name, value);
  });
  out.append("\r\n");
}

void each_proxy_field(const ProxyRequestInput& in, FieldSink field) {
  each_edit<HeaderEdit::Set>(in.edits, field);

  if (!replaced(in.edits, "host") && http_syntax::outgoing_value(in.host) == in.host) {
    field("host", in.host);
  }

  const bool listed = !in.headers.get_all("connection").empty();
  for (const auto& f : in.headers) {
    if (stays_behind(in.headers, listed, f.name) || replaced(in.edits, f.name)) continue;
    if (const auto value = sendable(f.name, f.value)) field(f.name, *value);
  }

  // Added values come after the client's own values of the same name.
  each_edit<HeaderEdit::Add>(in.edits, field);
  if (!in.via.empty()) field("via", in.via);

  if (in.content_length) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *in.content_length).ptr;
    field("content-length", std::string_view(digits, end));
  } else {
    field("transfer-encoding", "chunked");
  }

  if (!removed(in.edits, "connection")) {
    const HeaderEdit* last = nullptr;
    for (const HeaderEdit& e : in.edits) {
      if (!e.get_if<HeaderEdit::Remove>() && iequals(e.name(), "connection")) last = &e;
    }
    if (!last) {
      field("connection", "close");
    } else {
      const std::string& value = last->get_if<HeaderEdit::Set>()
                                     ? last->get_if<HeaderEdit::Set>()->value
                                     : last->get_if<HeaderEdit::Add>()->value;
      const auto sent = http_syntax::outgoing_value(value);
      if (sent && !sent->empty()) field("connection", *sent);
    }
  }
}

std::string build_proxy_request(const ProxyRequestInput& in) {
  std::string out;
  out.reserve(512);
  append_proxy_request(out, in);
  return out;
}

}  // namespace morv_proxy::upstream
