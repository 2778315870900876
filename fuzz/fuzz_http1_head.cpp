// Reads arbitrary bytes as a stream of pipelined HTTP/1.x requests: each head through scan_head and
// parse_head, each body through the decoder. The bytes are also fed in pieces whose sizes come
// from the input itself; the two ways must agree on every head, body and refusal. Besides crashes
// it stops on a parsed head that breaks a limit the parser promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "morv_proxy/http/http1_parse.hpp"

namespace {

using namespace morv_proxy::http::http1;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_http1_head: %s\n", what);
  std::abort();
}

// What one pass saw, request by request.
struct Trace {
  std::vector<std::string> events;
};

void check_head(const RequestHead& h) {
  if (h.head_len > kMaxHeadBytes) fail("head over the limit accepted");
  if (h.headers.size() > kMaxFields) fail("too many fields accepted");
  if (h.target_text.size() > kMaxTargetBytes) fail("target over the limit accepted");
  if (h.method.empty()) fail("empty method accepted");
  for (const auto& f : h.headers) {
    for (char c : f.value) {
      if (c == '\r' || c == '\n' || c == '\0') fail("line break or NUL in a field value");
    }
  }
  if (h.framing == Framing::Chunked && h.headers.contains("content-length")) {
    fail("chunked body with a content length accepted");
  }
}

// Feeds `input` to the parser in pieces: the size of each next piece is taken from `sizes`
// (cycled), or the whole rest when `sizes` is empty.
Trace run(std::string_view input, std::string_view sizes) {
  Trace t;
  std::string buf;
  std::size_t fed = 0;
  std::size_t next_size = 0;
  auto feed_more = [&]() -> bool {
    if (fed == input.size()) return false;
    std::size_t n = input.size() - fed;
    if (!sizes.empty()) {
      n = std::min<std::size_t>(n,
                                1 + static_cast<unsigned char>(sizes[next_size++ % sizes.size()]));
    }
    buf.append(input.substr(fed, n));
    fed += n;
    return true;
  };
  RequestHead head;
  while (true) {
    std::size_t from = 0;
    HeadScan scan;
    while (true) {
      scan = scan_head(buf, from);
      if (scan.error || scan.head_end != 0) break;
      if (!feed_more()) return t;
    }
    if (scan.error) {
      t.events.push_back("scan error " + std::to_string(static_cast<int>(*scan.error)));
      return t;
    }
    const auto error =
        parse_head(std::string_view(buf).substr(scan.skipped, scan.head_end - scan.skipped), head);
    if (error) {
      t.events.push_back("head error " + std::to_string(static_cast<int>(*error)));
      return t;
    }
    check_head(head);
    t.events.push_back("head " + std::string(head.method) + " " + std::string(head.target_text) +
                       " " + std::to_string(head.headers.size()));
    buf.erase(0, scan.head_end);
    BodyDecoder body = BodyDecoder::for_head(head);
    std::string data;
    while (!body.done() && !body.error()) {
      if (buf.empty() && !feed_more()) break;
      const auto step = body.feed(buf);
      data.append(step.data);
      buf.erase(0, step.consumed);
      if (step.consumed == 0 && !body.done() && !body.error() && !feed_more()) break;
    }
    if (body.error()) {
      t.events.push_back("body error " + std::to_string(static_cast<int>(*body.error())));
      return t;
    }
    if (body.total() != data.size()) fail("body total disagrees with the bytes handed out");
    t.events.push_back("body " + data);
    if (!body.done()) return t;
  }
}

}  // namespace

// Not the entry point itself: g++ names the lambdas of an extern "C" function alike, and two
// coroutine lambdas there would clash.
static int run_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first byte chooses how much of the input is piece sizes rather than message bytes.
  if (all.empty()) return 0;
  const std::size_t split =
      std::min<std::size_t>(static_cast<unsigned char>(all[0]) % 8, all.size() - 1);
  const std::string_view sizes = all.substr(1, split);
  const std::string_view input = all.substr(1 + split);
  const Trace whole = run(input, {});
  const Trace pieces = run(input, sizes.empty() ? std::string_view("\0", 1) : sizes);
  if (whole.events != pieces.events) fail("whole input and pieces disagree");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input(data, size);
}
