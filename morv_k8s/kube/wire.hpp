#pragma once
// The API server's own documents: list pages, watch events and Status bodies,
// decoded in place with the model's decoders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/kube/error.hpp"
#include "morv_k8s/kube/records.hpp"

namespace morv_k8s::kube {

struct ListMeta {
  std::string resource_version;  // empty when the server sent none
  std::string continue_token;    // empty on the last page
};

// One page of a list. Decoded as a whole: one item that does not decode fails
// the page.
template <class T>
struct ObjectList {
  ListMeta metadata;
  std::vector<T> items;
};

enum class EventType : std::uint8_t { Added, Modified, Deleted, Bookmark, Error };

template <class T>
struct WatchEvent {
  EventType type = EventType::Added;
  std::optional<T> object;       // Added, Modified, Deleted
  std::string resource_version;  // Bookmark
  ApiStatus status;              // Error
};

void decode(api::Source& s, ListMeta& v);
// A Status object: code, status, reason and message; other keys are skipped.
void decode(api::Source& s, ApiStatus& v);
// The resource version in the metadata of a bookmark's object.
void decode_bookmark(api::Source& s, std::string& resource_version);

template <class T>
void decode(api::Source& s, ObjectList<T>& v) {
  if (s.peek() != api::JsonKind::Object) s.invalid_type("struct List");
  s.begin_object();
  while (auto key = s.next_key()) {
    if (*key == "metadata") {
      decode(s, v.metadata);
    } else if (*key == "items") {
      if (s.peek() == api::JsonKind::Null) {
        s.read_null();
      } else {
        decode(s, v.items);
      }
    } else {
      s.skip();
    }
  }
}

namespace detail {
// Event types by name; none for a name this client does not know.
std::optional<EventType> event_type(std::string_view name);

template <class T>
void decode_event_object(api::Source& s, WatchEvent<T>& v) {
  switch (v.type) {
    case EventType::Added:
    case EventType::Modified:
    case EventType::Deleted:
      decode(s, v.object.emplace());
      break;
    case EventType::Bookmark:
      decode_bookmark(s, v.resource_version);
      break;
    case EventType::Error:
      decode(s, v.status);
      break;
  }
}
}  // namespace detail

// {"type": "...", "object": {...}}. The object is read in place when the type
// comes first, as the API server writes it, and buffered otherwise.
template <class T>
void decode(api::Source& s, WatchEvent<T>& v) {
  if (s.peek() != api::JsonKind::Object) s.invalid_type("struct WatchEvent");
  s.begin_object();
  bool have_type = false;
  bool have_object = false;
  std::optional<api::JsonValue> deferred;
  while (auto key = s.next_key()) {
    if (*key == "type") {
      if (s.peek() != api::JsonKind::String) s.invalid_type("a string");
      auto name = s.read_string();
      auto type = detail::event_type(name);
      if (!type) s.fail("unknown watch event type `" + name + "`");
      v.type = *type;
      have_type = true;
    } else if (*key == "object") {
      have_object = true;
      if (have_type) {
        detail::decode_event_object(s, v);
      } else {
        deferred = s.capture();
      }
    } else {
      s.skip();
    }
  }
  if (!have_type) s.fail("missing field `type`");
  if (!have_object) s.fail("missing field `object`");
  if (deferred) {
    api::ValueSource inner(*deferred);
    detail::decode_event_object(inner, v);
  }
}

// The Status of an error answer; none when the body is not one.
std::optional<ApiStatus> parse_status(std::string_view body);

}  // namespace morv_k8s::kube
