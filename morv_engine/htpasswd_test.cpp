/*
 * Checks the password functions against fixed tables of inputs and expected results, from single
 * hashes up to whole files and Authorization values. Most tests loop over local cases and print
 * the input on a mismatch. One test swaps this thread's default OpenSSL context for one without
 * digests, to reach the failure paths that a normal run does not.
 */
#include "morv_engine/htpasswd.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "morv_engine/base64.hpp"

namespace morv_engine::htpasswd {
namespace {

// Reference values from `openssl passwd -apr1 -salt <salt> <password>`.
TEST(Htpasswd, Apr1MatchesTheReferenceTool) {
  struct Case {
    std::string_view password, salt, want;
  };
  // The rows cover an empty password, for which both length loops of `apr1` do nothing, and one of
  // 36 bytes, which needs three pieces of the inner digest.
  const Case cases[] = {
      {"secret", "abc", "$apr1$abc$PZF73YJz5hJ9yyI.7OP.R."},
      {"pass:word", "12345678", "$apr1$12345678$7e0iQjKSrvoFWVs1Q4Oo50"},
      {"", "x", "$apr1$x$tMwYqBfQwi3FYAr0aJc8M/"},
      {"a password longer than sixteen bytes", "saltsalt", "$apr1$saltsalt$oN/R3H1T.1bODoLY26a8G/"},
  };
  for (const auto& c : cases) {
    // `apr1` returns an optional, and an empty one is unequal to any text, so a digest failure
    // shows up here as well.
    EXPECT_EQ(apr1(c.password, c.salt), c.want);
    EXPECT_TRUE(verify_hash(c.password, c.want));
    EXPECT_FALSE(verify_hash("wrong", c.want));
  }
}

TEST(Htpasswd, VerifyBySchemeOfTheStoredValue) {
  struct Case {
    std::string_view password, stored;
    bool ok;
  };
  // The password with a NUL is given its length of 13, because a view made from the bare literal
  // would stop at the NUL and be the right password. The "$2b$" and "$2y$" rows share one digest,
  // as both variants hash this password alike.
  const Case cases[] = {
      {"secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", true},
      {"Secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", false},
      {"{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", false},
      {"secret", "secret", true},
      {"secret", "secret ", false},
      {"secre", "secret", false},
      {"", "", true},
      {"x", "", false},
      // The stored hash itself is not a password.
      {"$apr1$abc$PZF73YJz5hJ9yyI.7OP.R.", "$apr1$abc$PZF73YJz5hJ9yyI.7OP.R.", false},
      // Salt runs to the end when no "$" follows: nothing matches such a value.
      {"secret", "$apr1$abc", false},
      {"open sesame", "$2b$04$TXdQ6zScH4S/zj3if8fUK.zEPVVHpxu0Q2Eu6yI4y1OkPjioCfLzm", true},
      {"open sesamE", "$2b$04$TXdQ6zScH4S/zj3if8fUK.zEPVVHpxu0Q2Eu6yI4y1OkPjioCfLzm", false},
      {std::string_view("open sesame\0x", 13),
       "$2b$04$TXdQ6zScH4S/zj3if8fUK.zEPVVHpxu0Q2Eu6yI4y1OkPjioCfLzm", false},
      {"open sesame", "$2y$04$TXdQ6zScH4S/zj3if8fUK.zEPVVHpxu0Q2Eu6yI4y1OkPjioCfLzm", true},
      // A bcrypt value that is no hash never matches, its own text included.
      {"$2b$04$x", "$2b$04$x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_hash(c.password, c.stored), c.ok) << c.password << " vs " << c.stored;
  }
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  std::string out;
  to64(out, 0, 2);
  // 24 one bits are four groups of value 63, each written as 'z'. The next call writes 1 and then
  // 2, as "/0", which shows that the low bits come first.
  to64(out, 0xFFFFFF, 4);
  to64(out, 1 | 2 << 6, 2);
  EXPECT_EQ(out, "..zzzz/0");
}

// Makes this thread's OpenSSL calls use a library context with only the null provider, which
// computes no digest, as when MD5 or SHA-1 is not offered by the loaded providers.
class NoDigests {
 public:
  // `ctx` is declared before `none` and so is set first, as loading the provider needs it.
  NoDigests() : ctx(OSSL_LIB_CTX_new()), none(OSSL_PROVIDER_load(ctx, "null")) {
    previous = OSSL_LIB_CTX_set0_default(ctx);
  }
  // The previous context comes back first, so the thread's default is never a freed one. The
  // provider is unloaded before the context it belongs to is freed.
  ~NoDigests() {
    OSSL_LIB_CTX_set0_default(previous);
    OSSL_PROVIDER_unload(none);
    OSSL_LIB_CTX_free(ctx);
  }
  // A copy would unload the provider and free the context a second time.
  NoDigests(const NoDigests&) = delete;
  NoDigests& operator=(const NoDigests&) = delete;
  // To be asserted before relying on the object: if setup failed, digests might still work and the
  // test would prove nothing.
  bool ready() const { return ctx != nullptr && none != nullptr && previous != nullptr; }

 private:
  OSSL_LIB_CTX* ctx;
  OSSL_PROVIDER* none;
  OSSL_LIB_CTX* previous = nullptr;
};

// A digest that cannot be computed fails the check with its reason; it never throws and never
// lets a password through.
TEST(Htpasswd, DigestFailureFailsTheCheckWithAReason) {
  struct Case {
    std::string_view password, stored, error;
  };
  const Case cases[] = {
      {"secret", "$apr1$abc$PZF73YJz5hJ9yyI.7OP.R.", "the MD5 digest could not be computed"},
      {"secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "the SHA-1 digest could not be computed"},
      // Plain text needs no digest.
      {"secret", "secret", ""},
  };
  // Parsed while the normal context is in place, because making the decoy for an apr1 file draws
  // random bytes from OpenSSL.
  const auto users = Htpasswd::parse("alice:$apr1$abc$PZF73YJz5hJ9yyI.7OP.R.\n").value();
  // Holds until the end of the test, so every check below runs without digests.
  const NoDigests no_digests;
  ASSERT_TRUE(no_digests.ready());
  for (const auto& c : cases) {
    std::string error;
    // Starts as true so that a call which assigned nothing would fail the rows that expect false.
    bool ok = true;
    EXPECT_NO_THROW(ok = verify_hash(c.password, c.stored, &error)) << c.stored;
    // Every row has the right password for its stored value, so only a digest failure can turn the
    // result to false.
    EXPECT_EQ(ok, c.error.empty()) << c.stored;
    EXPECT_EQ(error, c.error) << c.stored;
  }
  EXPECT_EQ(apr1("secret", "abc"), std::nullopt);
  std::string error;
  // The same failure has to come through the lookup by user, with its reason passed on unchanged.
  EXPECT_FALSE(users.verify("alice", "secret", &error));
  EXPECT_EQ(error, "the MD5 digest could not be computed");
}

TEST(Htpasswd, ParsesUsersAndChecksThem) {
  // The lines mix both line endings, outer spaces, colons inside a value, an empty value, a
  // repeated user and a last line without a newline.
  const auto file = Htpasswd::parse(
      "# users\r\n"
      "\n"
      "  alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=  \r\n"
      "bob:$apr1$abc$PZF73YJz5hJ9yyI.7OP.R.\n"
      "carol:a:b:c\n"
      "dave:\n"
      "erin:old\n"
      "erin:new");
  ASSERT_TRUE(file.has_value()) << file.error();
  // Six entries give five users, because the second "erin" replaces the first.
  EXPECT_EQ(file->users.size(), 5u);
  struct Case {
    std::string_view user, password;
    bool ok;
  };
  // Three of the five stored values are plain, so the decoy is plain too and may be as empty as
  // dave's. The empty password of "nobody" could then equal it, and only the `known` flag makes
  // the answer false.
  const Case cases[] = {
      {"alice", "secret", true}, {"Alice", "secret", false}, {"bob", "secret", true},
      {"bob", "secreT", false},  {"carol", "a:b:c", true},   {"carol", "a", false},
      {"dave", "", true},        {"dave", " ", false},       {"erin", "new", true},
      {"erin", "old", false},    {"nobody", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file->verify(c.user, c.password), c.ok) << c.user;
}

TEST(Htpasswd, ParseErrorsNameTheLine) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"a:1\r\n# comment\r\n\r\nb:2\r\nno colon here\nc:3", "line 5: missing ':' separator"},
      {"a:1\nb:2\ncarol:$2x$05$abcdefghijklmnopqrstuu",
       "line 3: user carol uses bcrypt, which morv does not support"},
      {"u:$5$salt$hash", "line 1: user u uses SHA-256 crypt, which morv does not support"},
      {"u:$6$salt$hash", "line 1: user u uses SHA-512 crypt, which morv does not support"},
      {"u:$1$salt$hash", "line 1: user u uses MD5 crypt, which morv does not support"},
      {"u:$y$j9T$salt$hash", "line 1: user u uses yescrypt, which morv does not support"},
      {"u:$zz9$x", "line 1: user u uses the $zz9$ hash scheme, which morv does not support"},
      {"\n\nlast", "line 3: missing ':' separator"},
  };
  for (const auto& c : cases) {
    const auto r = Htpasswd::parse(c.text);
    // Stops the test when parsing succeeds, since `error()` may be called only on a failed result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Compares the error as a value, which checks the user, scheme and line apart from the wording
  // of the message.
  EXPECT_EQ(Htpasswd::parse("u:$2x$x").error(),
            (HtpasswdError{UnsupportedScheme{"u", "bcrypt", 1}}));
  // Values that merely begin with "$" but carry no scheme identifier stay plain text.
  for (std::string_view plain : {"$", "$$x", "$pass word$", "$abc"}) {
    // Each value leaves by another way: "$" is too short, "$$x" has an empty identifier, "$pass
    // word$" has a space in it and "$abc" has no closing '$'.
    EXPECT_EQ(unsupported_scheme(plain), std::nullopt) << plain;
  }
  EXPECT_EQ(unsupported_scheme("$apr1$abc$x"), std::nullopt);
  EXPECT_EQ(unsupported_scheme("{SHA}x"), std::nullopt);
}

TEST(Htpasswd, ParseBasicAuth) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const auto b = [](std::string_view s) { return base64::encode(s); };
  const std::optional<std::pair<std::string, std::string>> none;
  // Only the spellings "Basic " and "basic " are accepted, with a space and not a tab. Extra white
  // space is allowed around the encoded text but not inside it, and a lone colon gives an empty
  // user and an empty password.
  const Case cases[] = {
      {"Basic " + b("alice:secret"), std::pair{"alice", "secret"}},
      {"basic " + b("alice:secret"), std::pair{"alice", "secret"}},
      {"Basic   " + b("alice:secret") + " \t", std::pair{"alice", "secret"}},
      {"Basic " + b("a:b:c"), std::pair{"a", "b:c"}},
      {"Basic " + b(":"), std::pair{"", ""}},
      {"Basic " + b("\xC3\xA9:\xC3\xA9"), std::pair{"\xC3\xA9", "\xC3\xA9"}},
      {"BASIC " + b("alice:secret"), none},
      {"Basic\t" + b("alice:secret"), none},
      {"Bearer " + b("alice:secret"), none},
      {"Basic", none},
      {"Basic " + b("alice"), none},   // no colon
      {"Basic " + b("\xFF:x"), none},  // not UTF-8
      {"Basic YTpi", std::pair{"a", "b"}},
      {"Basic YTpiYw", none},     // padding missing
      {"Basic YTpiYw=", none},    // padding short
      {"Basic YTpiYx==", none},   // stray bits
      {"Basic YT piYw==", none},  // white space inside
      {"Basic YTpi*w==", none},   // bad character
  };
  for (const auto& c : cases) {
    const auto got = parse_basic_auth(c.value);
    // Ends the test when only one side has a value, so that both may be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

}  // namespace
}  // namespace morv_engine::htpasswd
