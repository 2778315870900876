// Reads arbitrary bytes as the start of a connection that must open with a PROXY header, of
// either version. Besides crashes it stops when a whole header claims more bytes than it was
// given, when a prefix judges differently from the whole (a final verdict that more bytes
// change), and when a prefix asks for more bytes than a header may have.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz/common.hpp"
#include "morv_proxy/server/conn/proxy_header.hpp"

namespace {

using namespace morv_proxy::server::conn::proxy_header;
using morv_ir::ProxyProtocol;

bool same(const Parsed& a, const Parsed& b) {
  if (a.index() != b.index()) return false;
  if (const auto* h = std::get_if<Header>(&a)) {
    const Header& g = std::get<Header>(b);
    return h->length == g.length && h->client == g.client;
  }
  return true;
}

void check(ProxyProtocol version, std::span<const std::uint8_t> bytes, std::string_view input) {
  const Parsed whole = parse(version, bytes);
  const std::size_t most = version == ProxyProtocol::V1 ? kV1Max : 16 + kV2MaxBody;
  const auto* h = std::get_if<Header>(&whole);
  if (h != nullptr && (h->length > bytes.size() || h->length > most)) {
    fuzz::fail("a header longer than its bytes", input);
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Parsed part = parse(version, bytes.first(cut));
    if (const auto* more = std::get_if<Incomplete>(&part)) {
      if (more->more == 0 || cut + more->more > most) fuzz::fail("asks for too much", input);
      continue;
    }
    if (!same(part, whole)) fuzz::fail("a prefix judged differently", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  check(ProxyProtocol::V1, bytes, input);
  check(ProxyProtocol::V2, bytes, input);
  return 0;
}
