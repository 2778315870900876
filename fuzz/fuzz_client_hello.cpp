// Reads arbitrary bytes as the first flight of a TLS client: the ClientHello scan over the whole
// input and over every prefix the input's own bytes choose. Besides crashes it stops when a
// prefix judges differently from the whole (a final status that a longer input changes), and on
// a server name that is not a lower-case host name of at most 255 bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/common.hpp"
#include "morv_proxy/server/conn/client_hello.hpp"

namespace {

using namespace morv_proxy::server::conn::client_hello;

void check_name(const Scan& s, std::string_view input) {
  if (!s.server_name) return;
  if (s.status != Status::Complete) fuzz::fail("a server name beside a refusal", input);
  const std::string_view name = *s.server_name;
  if (name.empty() || name.size() > 255) fuzz::fail("server name length", input);
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) fuzz::fail("server name character", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Scan whole = scan(input);
  check_name(whole, input);
  const bool refused = whole.status != Status::NeedMore && whole.status != Status::Complete;
  if (refused == whole.problem.empty()) {
    fuzz::fail("a problem text without a refusal, or a refusal without one", input);
  }
  // Prefixes at the cuts the input's bytes name: a final verdict on a prefix stands for the whole.
  std::size_t cut = 0;
  for (std::size_t i = 0; i < size && i < 64; ++i) {
    cut += 1 + data[i];
    if (cut >= size) break;
    const Scan part = scan(input.substr(0, cut));
    check_name(part, input);
    if (part.status == Status::NeedMore) continue;
    if (part.status != whole.status || part.server_name != whole.server_name) {
      fuzz::fail("a prefix judged otherwise than the whole input", input);
    }
  }
  return 0;
}
