// Reads arbitrary bytes as a password file. Besides crashes it stops when a parsed file holds a
// user whose stored value is a refused hash scheme, and when a stored plain or "{SHA}" value
// accepts a password other than its own (bcrypt values are only parsed).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "morv_engine/htpasswd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace morv_engine::htpasswd;
  const auto file = Htpasswd::parse(text);
  if (!file) {
    (void)file.error().message();
    return 0;
  }
  // MD5-crypt costs a thousand digests: check a few users only.
  std::size_t checked = 0;
  for (const auto& [user, stored] : file->users) {
    if (unsupported_scheme(stored)) fuzz::fail("a refused hash scheme was loaded", text);
    // A bcrypt value's cost is its own (up to 2^31 rounds): checking one could take hours.
    if (stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$")) {
      continue;
    }
    if (++checked > 4) continue;
    const bool plain = !stored.starts_with("$apr1$") && !stored.starts_with("{SHA}");
    if (plain && !file->verify(user, stored)) fuzz::fail("a plain password was refused", text);
    if (file->verify(user, std::string(stored) + "x")) fuzz::fail("a wrong password passed", text);
  }
  return 0;
}
