// Decodes arbitrary bytes as a chunked body, once as one buffer and once as
// pieces of a size the first byte chooses. Besides crashes it stops when the two
// disagree (body, error text, end and the bytes it used) and when a piece of data
// exceeds 64 KiB.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morv_proxy/upstream/chunked.hpp"

namespace {

using morv_proxy::upstream::ChunkedDecoder;

struct Result {
  std::string body;
  std::string error;
  std::size_t consumed = 0;
  bool done = false;

  bool operator==(const Result&) const = default;
};

Result decode(std::string_view text, std::size_t piece) {
  Result out;
  ChunkedDecoder decoder;
  std::string pending;
  std::size_t fed = 0;
  while (!decoder.done()) {
    if (pending.empty()) {
      if (fed == text.size()) break;
      const std::size_t n = std::min(piece, text.size() - fed);
      pending.assign(text.substr(fed, n));
      fed += n;
    }
    auto step = decoder.step(pending);
    if (!step) {
      // Where inside the failing input the error was seen depends on the pieces.
      out.error = step.error().message();
      out.consumed = 0;
      break;
    }
    if (step->consumed > pending.size()) std::abort();
    if (step->data.size() > ChunkedDecoder::kMaxPiece) std::abort();
    out.body.append(step->data);
    out.consumed += step->consumed;
    pending.erase(0, step->consumed);
  }
  out.done = decoder.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Result whole = decode(text, text.size() + 1);
  const Result split = decode(text, piece);
  if (!(whole == split)) {
    std::fprintf(stderr, "split decoding differs: error '%s' vs '%s'\n", whole.error.c_str(),
                 split.error.c_str());
    std::abort();
  }
  return 0;
}
