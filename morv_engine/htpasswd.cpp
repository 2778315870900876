/*
 * Turns a password file into a map of users and tells whether a password fits the value stored for
 * one of them. Parsing refuses a file with a hash that cannot be checked here, then derives one
 * decoy from the finished map. A check looks up the user's value or that decoy and picks the
 * scheme by the value's prefix. For a hashed value it recomputes the text with the stored salt, if
 * there is one, and compares it in constant time. Reading Basic credentials is a separate step
 * that supplies the user and password for such a check.
 */
#include "morv_engine/htpasswd.hpp"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>

#include "morv_engine/base64.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/uri.hpp"
#include "morv_ir/text.hpp"

namespace morv_engine::htpasswd {
namespace {

constexpr std::string_view kApr1Magic = "$apr1$";
constexpr std::string_view kShaPrefix = "{SHA}";
// The position of a character is the six-bit value it stands for: '.' is 0, '/' is 1, '0' is 2 and
// 'z' is 63. This order differs from that of Base64, so the two encodings cannot share a table.
constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using Md5 = std::array<unsigned char, 16>;

// A digest context that is always freed. A failed OpenSSL call (out of memory, the digest
// unavailable in the loaded providers) marks it failed: `finish` then gives nothing, and the
// password check that needed it fails.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void update(std::string_view s) {
    update(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  void update(const unsigned char* p, std::size_t n) {
    // Once a call has failed, later updates do nothing, so callers need to look only at the result
    // of `finish`. Empty input is skipped because an empty view may hold a null pointer.
    if (ok_ && n != 0) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  // N must be the size of the digest given to the constructor, 16 for MD5 and 20 for SHA-1:
  // OpenSSL writes the whole digest into `out` before the length is compared. Call it once, after
  // the last update, since a finalised context takes no more data.
  template <std::size_t N>
  std::optional<std::array<unsigned char, N>> finish() {
    std::array<unsigned char, N> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N) {
      ok_ = false;
      return std::nullopt;
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// Called only when a digest could not be computed. A wrong password leaves `error` as it was,
// which lets a caller tell the two apart.
void set_error(std::string* error, std::string_view digest) {
  if (error != nullptr) *error = fmt::format("the {} digest could not be computed", digest);
}

// Well-known crypt(3) identifiers, named for the refusal message.
struct KnownScheme {
  std::string_view prefix;
  std::string_view name;
};
// Each prefix includes its closing '$', so no entry hides another: "$2$" does not match "$2x$",
// and the order of the rows does not matter.
constexpr KnownScheme kRefused[] = {
    {"$2x$", "bcrypt"},         {"$2$", "bcrypt"},        {"$5$", "SHA-256 crypt"},
    {"$6$", "SHA-512 crypt"},   {"$1$", "MD5 crypt"},     {"$y$", "yescrypt"},
    {"$gy$", "gost-yescrypt"},  {"$7$", "scrypt"},        {"$sha1$", "SHA-1 crypt"},
    {"$md5$", "Sun MD5 crypt"}, {"$argon2id$", "Argon2"}, {"$argon2i$", "Argon2"},
    {"$argon2d$", "Argon2"},    {"$pbkdf2$", "PBKDF2"},   {"$3$", "NT hash"},
};

bool is_scheme_char(char c) { return morv_ir::is_ascii_alnum(c) || c == '-'; }

// How costly a check against a stored value is, to pick the decoy of a file: bcrypt by its cost
// (4 to 31), above apr1, above SHA-1, above plain text.
int check_cost(std::string_view stored) {
  if (is_bcrypt(stored)) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The two digits are read only when a '$' closes them: "$2b$12$..." gives 10 + 12 = 22. A
    // bcrypt value without a readable cost ranks as 10, still above the other schemes.
    if (stored.size() > 6 && digit(stored[4]) && digit(stored[5]) && stored[6] == '$') {
      return 10 + (stored[4] - '0') * 10 + (stored[5] - '0');
    }
    return 10;
  }
  if (stored.starts_with(kApr1Magic)) return 3;
  if (stored.starts_with(kShaPrefix)) return 2;
  return 1;
}

// `n` characters of the crypt alphabet drawn at random.
std::string random_crypt_chars(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Without randomness the decoy still matches no password of the scheme in practice: it is
    // only a value to spend the check's time on.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  }
  std::string out;
  out.reserve(n);
  // The low six bits pick one of 64 characters. As 256 is a multiple of 64, random bytes give each
  // character equally often.
  for (char b : bytes) out.push_back(kCryptAlphabet[static_cast<unsigned char>(b) & 0x3F]);
  return out;
}

}  // namespace

std::string HtpasswdError::message() const {
  if (const auto* m = std::get_if<MissingSeparator>(&value)) {
    return fmt::format("line {}: missing ':' separator", m->line);
  }
  // The variant has just two alternatives, so with the first ruled out this `get` finds the
  // second.
  const auto& u = std::get<UnsupportedScheme>(value);
  return fmt::format("line {}: user {} uses {}, which morv does not support", u.line, u.user,
                     u.scheme);
}

std::ostream& operator<<(std::ostream& os, const HtpasswdError& e) { return os << e.message(); }

bool is_bcrypt(std::string_view stored) {
  return stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$");
}

std::optional<std::string> unsupported_scheme(std::string_view stored) {
  // The kinds that can be checked leave here, before the table, whose "bcrypt" rows cover only the
  // other variants.
  if (is_bcrypt(stored)) return std::nullopt;
  for (const auto& k : kRefused) {
    if (stored.starts_with(k.prefix)) return std::string(k.name);
  }
  // Any other "$id$" prefix is a hash of a scheme we cannot check; comparing
  // it as plain text would accept the hash itself as the password.
  if (stored.size() < 3 || stored.front() != '$' || stored.starts_with(kApr1Magic)) {
    return std::nullopt;
  }
  const std::size_t end = stored.find('$', 1);
  // Without a closing '$', with an empty identifier ("$$x") or with one longer than 32 characters,
  // the value counts as plain text. For "$zz9$x" the closing '$' is at 4 and the identifier is
  // "zz9".
  if (end == std::string_view::npos || end == 1 || end > 33) return std::nullopt;
  const std::string_view id = stored.substr(1, end - 1);
  for (char c : id) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  return fmt::format("the ${}$ hash scheme", id);
}

std::expected<Htpasswd, HtpasswdError> Htpasswd::parse(std::string_view text) {
  Htpasswd out;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Blank lines and comments are counted too, so the number in an error is the one an editor
    // shows.
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = headers::trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    // The first colon ends the user name and later ones belong to the value: "carol:a:b:c" stores
    // "a:b:c".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::expected<Htpasswd, HtpasswdError>(std::unexpect, MissingSeparator{line_no});
    }
    std::string user(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    // One refused value fails the whole file, so a parsed file holds no entry of a scheme known to
    // be uncheckable.
    if (auto scheme = unsupported_scheme(value)) {
      return std::expected<Htpasswd, HtpasswdError>(
          std::unexpect, UnsupportedScheme{std::move(user), std::move(*scheme), line_no});
    }
    // A user listed twice keeps the value of the later line.
    out.users.insert_or_assign(std::move(user), std::string(value));
  }
  // The scheme and cost most entries share; the costlier of two as common.
  std::unordered_map<int, std::pair<std::size_t, std::string_view>> kinds;
  // Counting runs over the finished map, so a replaced duplicate is not counted. The views in
  // `kinds` point into the map's strings, which must stay unchanged until the decoy is made.
  for (const auto& [user, stored] : out.users) {
    auto& [count, example] = kinds[check_cost(stored)];
    ++count;
    example = stored;
  }
  std::pair<std::size_t, int> best{0, 0};
  // A file without users leaves this in place and gets a SHA-1 decoy.
  std::string_view like = "{SHA}";
  for (const auto& [cost, seen] : kinds) {
    // Pairs compare by count first and by cost second. With two plain entries and two of bcrypt
    // cost 10, {2, 20} beats {2, 1} and the decoy is a bcrypt value.
    if (std::pair{seen.first, cost} > best) {
      best = {seen.first, cost};
      like = seen.second;
    }
  }
  out.decoy = decoy_like(like);
  return out;
}

std::string decoy_like(std::string_view like) {
  if (is_bcrypt(like)) {
    // Takes off the 10 that `check_cost` adds to every bcrypt value, which leaves the cost itself.
    const int cost = check_cost(like) - 10;
    std::array<char, 64> salt{};
    std::string random = random_crypt_chars(16);
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random.data(),
                         static_cast<int>(random.size()), salt.data(),
                         static_cast<int>(salt.size())) != nullptr) {
      // The setting and a digest of zero bits, which no password gives in practice. crypt
      // refuses a digest outside bcrypt's alphabet, and would fail the check at once.
      return std::string(salt.data()) + std::string(31, '.');
    }
    // When no salt can be made, the value keeps bcrypt's layout: 53 characters are 22 of salt and
    // 31 of digest.
    return fmt::format("$2b${:02}${}", cost, std::string(53, '.'));
  }
  if (like.starts_with(kApr1Magic)) {
    // A computed digest has 22 characters of the crypt alphabet, which has no '*'. The length
    // agrees and the text cannot. The SHA-1 decoy below relies on the same gap in Base64, where 20
    // bytes take 28 characters.
    return std::string(kApr1Magic) + random_crypt_chars(8) + "$" + std::string(22, '*');
  }
  if (like.starts_with(kShaPrefix)) return std::string(kShaPrefix) + std::string(28, '*');
  // A plain value of the same length: the comparison takes as long as for a wrong password (and
  // a match against a decoy never counts).
  return std::string(like.size(), '\0');
}

// The returned view points into the map or the decoy, so it holds only while this object lives
// unchanged.
Htpasswd::Entry Htpasswd::entry(std::string_view user) const {
  const auto it = users.find(user);
  if (it == users.end()) return Entry{decoy, false};
  return Entry{it->second, true};
}

bool Htpasswd::verify(std::string_view user, std::string_view password, std::string* error) const {
  const Entry e = entry(user);
  // The check runs before `known` is looked at. Returning early for an unknown user would make
  // that answer quicker and give away which names exist.
  const bool matched = verify_hash(password, e.stored, error);
  return e.known && matched;
}

bool verify_hash(std::string_view password, std::string_view stored, std::string* error) {
  if (is_bcrypt(stored)) {
    // The system's crypt reads C strings: a password with a NUL byte cannot be the one hashed.
    if (password.find('\0') != std::string_view::npos) return false;
    const std::string phrase(password);
    const std::string setting(stored);
    // `crypt_data` is a large structure, so it lives on the heap. A fresh one for each call also
    // lets threads check passwords at the same time.
    auto data = std::make_unique<crypt_data>();
    // The whole stored value serves as the setting, since crypt reads the variant, cost and salt
    // from its start.
    const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
    if (computed == nullptr || computed[0] == '*') {
      set_error(error, "bcrypt");
      return false;
    }
    return constant_time_eq(computed, stored);
  }
  if (stored.starts_with(kApr1Magic)) {
    std::string_view salt = stored.substr(kApr1Magic.size());
    // Without a second '$' the salt is all that remains. "$apr1$abc" then gives a longer computed
    // text, and the comparison fails on length.
    salt = salt.substr(0, salt.find('$'));
    const auto computed = apr1(password, salt);
    if (!computed) {
      set_error(error, "MD5");
      return false;
    }
    return constant_time_eq(*computed, stored);
  }
  if (stored.starts_with(kShaPrefix)) {
    Digest sha(EVP_sha1());
    sha.update(password);
    const auto digest = sha.finish<20>();
    if (!digest) {
      set_error(error, "SHA-1");
      return false;
    }
    const std::string coded = base64::encode(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    return constant_time_eq(coded, stored.substr(kShaPrefix.size()));
  }
  return constant_time_eq(password, stored);
}

void to64(std::string& out, std::uint32_t value, unsigned n) {
  // Six bits go out at a time from the low end: 1 | 2 << 6 with n = 2 gives "/0". Bits above 6*n
  // are dropped.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kCryptAlphabet[value & 0x3F]);
    value >>= 6;
  }
}

std::optional<std::string> apr1(std::string_view password, std::string_view salt) {
  Md5 alt;
  {
    Digest d(EVP_md5());
    d.update(password);
    d.update(salt);
    d.update(password);
    const auto first = d.finish<16>();
    if (!first) return std::nullopt;
    alt = *first;
  }
  Digest ctx(EVP_md5());
  ctx.update(password);
  ctx.update(kApr1Magic);
  ctx.update(salt);
  // Adds as many bytes of `alt` as the password has, in pieces of at most 16: a password of 36
  // bytes takes 16, 16 and 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16)) {
    ctx.update(alt.data(), std::min<std::size_t>(left, 16));
  }
  const unsigned char zero = 0;
  // Walks the bits of the length from the lowest up. Length 6 is binary 110, so it adds the first
  // character and then two zero bytes. An empty password adds nothing.
  for (std::size_t bits = password.size(); bits != 0; bits >>= 1) {
    if (bits & 1) {
      ctx.update(&zero, 1);
    } else {
      ctx.update(password.substr(0, 1));
    }
  }
  auto running = ctx.finish<16>();
  if (!running) return std::nullopt;
  Md5 digest = *running;
  // Each round hashes the previous digest with a mix chosen by its number. Round 0 takes digest
  // and password; round 1 takes password, salt, password and digest. Changing the order or the
  // count makes existing hashes stop matching.
  for (int i = 0; i < 1000; ++i) {
    Digest r(EVP_md5());
    if (i & 1) {
      r.update(password);
    } else {
      r.update(digest.data(), digest.size());
    }
    if (i % 3 != 0) r.update(salt);
    if (i % 7 != 0) r.update(password);
    if (i & 1) {
      r.update(digest.data(), digest.size());
    } else {
      r.update(password);
    }
    running = r.finish<16>();
    if (!running) return std::nullopt;
    digest = *running;
  }
  std::string out;
  out.reserve(kApr1Magic.size() + salt.size() + 1 + 22);
  out.append(kApr1Magic).append(salt).push_back('$');
  // Three digest bytes make 24 bits and so four characters. Five groups and the two characters of
  // the last byte give 22. The byte order is part of the format.
  const auto group = [&](std::size_t a, std::size_t b, std::size_t c) {
    to64(out,
         static_cast<std::uint32_t>(digest[a]) << 16 | static_cast<std::uint32_t>(digest[b]) << 8 |
             digest[c],
         4);
  };
  group(0, 6, 12);
  group(1, 7, 13);
  group(2, 8, 14);
  group(3, 9, 15);
  group(4, 10, 5);
  to64(out, digest[11], 2);
  return out;
}

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, which are kept away from the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<BasicCredentials> parse_basic_auth(std::string_view header_value) {
  if (!header_value.starts_with("Basic ") && !header_value.starts_with("basic ")) {
    return std::nullopt;
  }
  // The prefix is six characters long, and further white space around the encoded text is dropped.
  auto decoded = base64::decode(headers::trim_ascii(header_value.substr(6)));
  if (!decoded || !uri::is_valid_utf8(*decoded)) return std::nullopt;
  // Splitting at the first colon lets a password contain colons, while a user name cannot.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace morv_engine::htpasswd
