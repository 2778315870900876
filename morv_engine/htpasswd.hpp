#pragma once
// Password files in the htpasswd format, password checks against them, and
// the Basic credentials of an Authorization header. Passwords never leave
// these functions except as the caller's own copy.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace morv_engine::htpasswd {

struct MissingSeparator {
  std::size_t line;  // 1-based physical line
  friend bool operator==(const MissingSeparator&, const MissingSeparator&) = default;
};

struct UnsupportedScheme {
  std::string user;
  std::string scheme;  // display name, e.g. "bcrypt"
  std::size_t line;
  friend bool operator==(const UnsupportedScheme&, const UnsupportedScheme&) = default;
};

struct HtpasswdError {
  std::variant<MissingSeparator, UnsupportedScheme> value;

  // "line 5: missing ':' separator",
  // "line 3: user carol uses bcrypt, which morv does not support"
  std::string message() const;
  friend bool operator==(const HtpasswdError&, const HtpasswdError&) = default;
};

std::ostream& operator<<(std::ostream& os, const HtpasswdError& e);

// Lets the user map be searched with a string_view.
struct UserHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// One parsed password file; read-only once parsed.
struct Htpasswd {
  // user name -> stored value, scheme prefix included
  std::unordered_map<std::string, std::string, UserHash, std::equal_to<>> users;
  // A stored value of the scheme and cost that most entries have (the costlier on a tie), made
  // with a random salt so that no password matches it. A password of an unknown user is checked
  // against it, so that the answer takes as long as for a known user and does not tell which
  // users exist.
  std::string decoy;

  static std::expected<Htpasswd, HtpasswdError> parse(std::string_view text);

  // The stored value a password of `user` is checked against: the user's own, or the decoy;
  // `known` tells which.
  struct Entry {
    std::string_view stored;
    bool known = false;
  };
  Entry entry(std::string_view user) const;

  // False for an unknown user (after a check against the decoy) or a wrong password, and when
  // the check could not be computed; then `error`, when given, receives why.
  bool verify(std::string_view user, std::string_view password, std::string* error = nullptr) const;
};

// A stored value that no password matches, of the scheme and cost of `like` (bcrypt with the
// same cost, apr1, SHA-1 or plain text).
std::string decoy_like(std::string_view like);

// Display name of a hash scheme that is recognised but refused ("bcrypt",
// "SHA-256 crypt", ...); nothing for "$apr1$", "{SHA}" and plain values.
std::optional<std::string> unsupported_scheme(std::string_view stored);

// Checks a password against one stored value: "$apr1$" (MD5-crypt),
// "{SHA}" (Base64 SHA-1) or plain text, always in constant time over the
// compared texts. A digest that OpenSSL cannot compute fails the check, and `error`, when
// given, receives why; nothing is thrown.
bool verify_hash(std::string_view password, std::string_view stored, std::string* error = nullptr);
// Whether a stored value is a bcrypt hash of the kinds the system's crypt checks ($2a$, $2b$,
// $2y$).
bool is_bcrypt(std::string_view stored);

// "$apr1$" + salt + "$" + 22 characters; nothing when a digest cannot be computed.
std::optional<std::string> apr1(std::string_view password, std::string_view salt);

// Appends n characters of the crypt alphabet encoding the low 6*n bits of
// value, lowest bits first.
void to64(std::string& out, std::uint32_t value, unsigned n);

// Equality whose time depends only on the lengths.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

struct BasicCredentials {
  std::string user;
  std::string password;
};

// "Basic <base64 of user:password>" (or "basic "); nothing for anything else.
std::optional<BasicCredentials> parse_basic_auth(std::string_view header_value);

}  // namespace morv_engine::htpasswd
