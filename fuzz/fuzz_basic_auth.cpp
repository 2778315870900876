// Reads arbitrary bytes as an Authorization value and as Base64 text. Besides crashes it stops
// when Base64 text is accepted in more than one spelling of the same bytes, when encoded bytes do
// not decode back, and when accepted Basic credentials do not read back from their own encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "morv_engine/base64.hpp"
#include "morv_engine/htpasswd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace morv_engine;
  if (auto bytes = base64::decode(text)) {
    if (base64::encode(*bytes) != text) fuzz::fail("Base64 text is not the one spelling", text);
  }
  if (base64::decode(base64::encode(text)) != std::string(text))
    fuzz::fail("encoded bytes do not decode back", text);
  if (auto creds = htpasswd::parse_basic_auth(text)) {
    const std::string again = "Basic " + base64::encode(creds->user + ":" + creds->password);
    const auto reread = htpasswd::parse_basic_auth(again);
    if (!reread || reread->user != creds->user || reread->password != creds->password)
      fuzz::fail("credentials do not read back from their own encoding", text);
    if (creds->user.find(':') != std::string::npos) fuzz::fail("a user name holds ':'", text);
  }
  return 0;
}
