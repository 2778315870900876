// The watch stream as it comes off the wire: bytes cut into chunks anywhere, split into lines,
// each line decoded as a watch event of a route and of a Secret. Besides crashes it stops when
// the chunking changes the lines, and when the text and buffered forms of an event disagree on
// whether it decodes or on what it carries.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/decode_both.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/kube/lines.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/kube/wire.hpp"

namespace {

using namespace morv_k8s;

std::deque<std::string> lines_of(std::string_view text, std::size_t chunk, std::string& rest) {
  kube::LineSplitter split;
  while (!text.empty()) {
    const std::size_t n = std::min(chunk, text.size());
    split.feed(text.substr(0, n));
    text.remove_prefix(n);
  }
  rest = split.take_rest();
  return std::move(split.lines);
}

template <class T>
void check_event(std::string_view line,
                 const std::expected<api::JsonValue, api::JsonSyntaxError>& parsed) {
  auto text = api::deserialize<kube::WatchEvent<T>>(line);
  if (!parsed) return;
  auto value = api::deserialize<kube::WatchEvent<T>>(*parsed);
  if (text.has_value() != value.has_value()) {
    fuzz::mismatch("forms disagree on acceptance", line,
                   text ? value.error().message : text.error().message);
  }
  if (text && value) {
    if (text->type != value->type || text->object.has_value() != value->object.has_value() ||
        text->resource_version != value->resource_version || !(text->status == value->status)) {
      fuzz::mismatch("forms decode different events", line, "");
    }
    if (text->object && !(*text->object == *value->object)) {
      fuzz::mismatch("forms decode different objects", line, "");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole_rest;
  std::string cut_rest;
  const auto whole = lines_of(stream, stream.size() + 1, whole_rest);
  const auto cut = lines_of(stream, chunk, cut_rest);
  if (whole != cut || whole_rest != cut_rest) {
    fuzz::mismatch("chunking changed the lines", stream, std::to_string(chunk));
  }
  for (const std::string& line : whole) {
    if (line.empty()) fuzz::mismatch("an empty line was queued", stream, "");
    if (line.find('\n') != std::string::npos) fuzz::mismatch("a line holds a line feed", line, "");
    const auto parsed = api::parse_json_value(line);
    check_event<api::HttpRoute>(line, parsed);
    check_event<kube::Secret>(line, parsed);
  }
  return 0;
}
