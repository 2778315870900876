#pragma once

// Kubernetes API records that the Gateway API resources embed: the type header,
// object metadata, label selectors and status conditions, with their JSON forms.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"

namespace morv_k8s::api {

// An instant in UTC, at the clock's full precision.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with whole seconds and a Z ("2024-05-01T12:00:07Z"); any fraction of
// a second is dropped, never rounded up.
std::string format_time(Time t);
// Parses RFC 3339 ("2024-05-01T12:00:07Z", "2024-05-01T14:00:07.5+02:00").
std::optional<Time> parse_time(std::string_view text);

// The type header of an object.
struct TypeMeta {
  std::string apiVersion;
  std::string kind;
  bool operator==(const TypeMeta&) const = default;
};

// Object metadata: the fields this system reads. Every field is optional; other keys
// (managedFields, ownerReferences, ...) are skipped.
struct ObjectMeta {
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<Time> creationTimestamp;
  std::optional<std::string> generateName;
  std::optional<std::int64_t> generation;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  std::optional<std::string> resourceVersion;
  std::optional<std::string> uid;
  bool operator==(const ObjectMeta&) const = default;
};

struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // JSON key `operator`
  std::optional<std::vector<std::string>> values;
  bool operator==(const LabelSelectorRequirement&) const = default;
};

struct LabelSelector {
  std::optional<std::vector<LabelSelectorRequirement>> matchExpressions;
  std::optional<std::map<std::string, std::string>> matchLabels;
  bool operator==(const LabelSelector&) const = default;
};

// A status condition.
struct Condition {
  Time lastTransitionTime{};
  std::string message;
  std::optional<std::int64_t> observedGeneration;
  std::string reason;
  std::string status;  // "True" or "False" (or "Unknown" from other writers)
  std::string type;
  bool operator==(const Condition&) const = default;
};

void decode(Source& s, TypeMeta& v);
void decode(Source& s, ObjectMeta& v);
void decode(Source& s, LabelSelectorRequirement& v);
void decode(Source& s, LabelSelector& v);
void decode(Source& s, Condition& v);

// Compact JSON text, keys in ascending order, unset fields left out.
void serialize(const ObjectMeta& v, std::string& out);
// Compact JSON text with the keys lastTransitionTime, message, observedGeneration (only
// when set), reason, status, type.
void serialize(const Condition& v, std::string& out);
// A JSON array of conditions ("[]" when empty).
void serialize(std::span<const Condition> v, std::string& out);


// Strings in RFC 3339 form; anything else is an "invalid value" error. (Declared here,
// beside Source, because argument lookup finds nothing in std::chrono.)
void decode(Source& s, Time& v);

// Reads a resource envelope (object form only; type errors name "struct <name>").
// `fields` are the envelope's own fields (metadata, spec and, where the resource has
// one, status). Every other top-level key is set aside: `type_header` is set when
// `apiVersion` and `kind` each occur exactly once with a string value, and is none
// otherwise, which is no error.
void decode_envelope(Source& s, std::string_view name, const detail::FieldTable& fields,
                     std::optional<TypeMeta>& type_header);
template <class Record, std::size_t N>
requires(N <= kMaxFields) void decode_envelope(Source& s, std::string_view name,
                                               const std::array<FieldSpec<Record>, N>& fields,
                                               Record& record,
                                               std::optional<TypeMeta>& type_header) {
  decode_envelope(s, name, detail::TypedTable<Record, N>(fields, record), type_header);
}

}  // namespace morv_k8s::api
