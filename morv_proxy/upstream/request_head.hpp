#pragma once
// The request head sent to an upstream: the client's request line and fields,
// edited by the location's header edits, with the framing and connection fields
// the proxy owns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"

namespace morv_proxy::upstream {

struct ProxyRequestInput {
  std::string_view method;
  const morv_engine::headers::HeaderMap& headers;
  // The request target to send; control bytes and spaces are percent-encoded.
  std::string_view uri;
  std::span<const morv_engine::phases::HeaderEdit> edits;
  // Always sent, also when 0; none sends "transfer-encoding: chunked" instead
  // (a streamed body of unknown length).
  std::optional<std::uint64_t> content_length = 0;
  bool http11 = false;
  // The Host value: the upstream's name.
  std::string_view host;
  // A Via value sent after the request's own Via fields, whatever the edits say: the gateway's
  // mark on a request to a backend named at request time. Empty: none.
  std::string_view via = {};
};

// Where the fields of a head go, one call a field: a reference to a callable (a lambda at the
// call), which must outlive the sink.
class FieldSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldSink> &&
             std::is_invocable_v<F&, std::string_view, std::string_view>)
  FieldSink(F&& f) noexcept  // NOLINT(google-explicit-constructor): passed as a lambda
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* t, std::string_view name, std::string_view value) {
          (*static_cast<std::remove_reference_t<F>*>(t))(name, value);
        }) {}
  void operator()(std::string_view name, std::string_view value) const {
    call_(target_, name, value);
  }

 private:
  void* target_;
  void (*call_)(void*, std::string_view, std::string_view);
};

// The fields of the head in the order they are sent, without the request line: the set edits,
// the host, the client's own fields that go on, the added edits, the framing and the connection
// field. The views passed are valid during the call only.
void each_proxy_field(const ProxyRequestInput& in, FieldSink field);

// Appends the head, ending with the empty line, to `out`. A field whose name is
// not a token or whose value holds CR, LF or NUL is left out.
void append_proxy_request(std::string& out, const ProxyRequestInput& in);

// The head in a new buffer sized for a typical request.
std::string build_proxy_request(const ProxyRequestInput& in);

// Appends `target` as a valid request target: it may hold text rendered from decoded values
// (a proxied URI built from $uri), so every byte that cannot stand in one is written as %XX.
void append_encoded_target(std::string& out, std::string_view target);

}  // namespace morv_proxy::upstream
