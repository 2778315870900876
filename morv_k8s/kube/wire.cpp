/*
 * Reads list metadata, Status objects and bookmarks straight from a JSON source, keeping the few
 * keys the client needs. The templates in the header call these decoders in the middle of a
 * document, so each must consume its value whole, skipped keys included, or the caller's next read
 * would start inside it. A key that is absent leaves its field as the caller passed it.
 */
#include "morv_k8s/kube/wire.hpp"

namespace morv_k8s::kube {

namespace {

// A null becomes empty text, so a null `continue` reads as the last page.
void text_or_null(api::Source& s, std::string& out) {
  if (s.peek() == api::JsonKind::Null) {
    s.read_null();
    out.clear();
    return;
  }
  api::decode(s, out);
}

}  // namespace

void decode(api::Source& s, ListMeta& v) {
  if (s.peek() == api::JsonKind::Null) {
    s.read_null();
    return;
  }
  if (s.peek() != api::JsonKind::Object) s.invalid_type("struct ListMeta");
  s.begin_object();
  while (auto key = s.next_key()) {
    if (*key == "resourceVersion") {
      text_or_null(s, v.resource_version);
    } else if (*key == "continue") {
      text_or_null(s, v.continue_token);
    } else {
      s.skip();
    }
  }
}

void decode(api::Source& s, ApiStatus& v) {
  if (s.peek() != api::JsonKind::Object) s.invalid_type("struct Status");
  s.begin_object();
  while (auto key = s.next_key()) {
    if (*key == "code") {
      api::decode(s, v.code);
    } else if (*key == "status") {
      text_or_null(s, v.status);
    } else if (*key == "reason") {
      text_or_null(s, v.reason);
    } else if (*key == "message") {
      text_or_null(s, v.message);
    } else {
      s.skip();
    }
  }
}

void decode_bookmark(api::Source& s, std::string& resource_version) {
  if (s.peek() != api::JsonKind::Object) s.invalid_type("struct Bookmark");
  s.begin_object();
  while (auto key = s.next_key()) {
    if (*key == "metadata") {
      ObjectMeta meta;
      decode(s, meta);
      // Metadata without a version empties the caller's string.
      resource_version = meta.resourceVersion.value_or("");
    } else {
      s.skip();
    }
  }
}

namespace detail {
std::optional<EventType> event_type(std::string_view name) {
  if (name == "ADDED") return EventType::Added;
  if (name == "MODIFIED") return EventType::Modified;
  if (name == "DELETED") return EventType::Deleted;
  if (name == "BOOKMARK") return EventType::Bookmark;
  if (name == "ERROR") return EventType::Error;
  // The WatchEvent decoder fails an event whose name yields none.
  return std::nullopt;
}
}  // namespace detail

std::optional<ApiStatus> parse_status(std::string_view body) {
  auto status = api::deserialize<ApiStatus>(body);
  // Since unknown keys are skipped, a JSON object that is no Status can still decode; a zero code
  // rejects it.
  if (!status || status->code == 0) return std::nullopt;
  return *status;
}

}  // namespace morv_k8s::kube
