/*
 * Checks the access verdict by running small programs of ops against parsed client addresses and
 * credentials verdicts. The one-line helpers build single ops, so each test reads as a program.
 * The first test covers address rules alone, the second crosses them with credentials and the
 * satisfy mode, and the last covers a program that names two modes.
 */
#include "morv_engine/access.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv_engine::access {
namespace {

using morv_ir::IpAddr;
using morv_ir::IpCidr;
using morv_ir::phase::AccessOp;
using morv_ir::phase::Satisfy;

AccessOp allow(std::string_view c) { return AccessOp::Cidr{true, IpCidr::parse(c).value()}; }
AccessOp deny(std::string_view c) { return AccessOp::Cidr{false, IpCidr::parse(c).value()}; }
AccessOp satisfy(Satisfy s) { return AccessOp::Satisfy{s}; }
AccessOp basic() { return AccessOp::BasicAuth{{}, "/etc/users"}; }
AccessOp auth_request() { return AccessOp::AuthRequest{}; }

TEST(Access, AddressRulesFirstMatchDecides) {
  const std::vector<AccessOp> ops = {allow("192.0.2.0/24"), deny("0.0.0.0/0")};
  struct Case {
    const char* client;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"192.0.2.9", kAllow},
      {"198.51.100.1", kForbidden},
      {"2001:db8::1", kAllow},  // no IPv4 rule matches an IPv6 client
      {"::ffff:198.51.100.1", kForbidden},  // an IPv4-mapped client is that IPv4 client
      {"::ffff:192.0.2.9", kAllow},
  };
  for (const auto& c : cases) {
    for (std::uint8_t cred : {kCredentialsNotChecked, kCredentialsAccepted, kCredentialsRejected}) {
      EXPECT_EQ(evaluate(ops, IpAddr::parse(c.client).value(), cred), c.want) << c.client;
    }
  }
  // An empty program allows: no address rule denies, and without a BasicAuth op even rejected
  // credentials are not looked at.
  EXPECT_EQ(evaluate({}, IpAddr::parse("198.51.100.1").value(), kCredentialsRejected), kAllow);
}

// Every combination of credentials configured, mode, address verdict and
// credentials verdict.
TEST(Access, VerdictTable) {
  const IpAddr allowed = IpAddr::parse("192.0.2.1").value();
  const IpAddr denied = IpAddr::parse("198.51.100.1").value();
  struct Case {
    bool basic;
    // Empty means the program gets no Satisfy op, which must give the same verdicts as All.
    std::optional<Satisfy> mode;
    // The first word is the address verdict, the second whether the credentials were accepted.
    std::uint8_t allowed_accepted, allowed_not, denied_accepted, denied_not;
  };
  const Case cases[] = {
      {true, Satisfy::All, kAllow, kUnauthorized, kForbidden, kForbidden},
      {true, std::nullopt, kAllow, kUnauthorized, kForbidden, kForbidden},
      {true, Satisfy::Any, kAllow, kAllow, kAllow, kUnauthorized},
      {false, Satisfy::All, kAllow, kAllow, kForbidden, kForbidden},
      {false, Satisfy::Any, kAllow, kAllow, kForbidden, kForbidden},
  };
  for (const auto& c : cases) {
    // The AuthRequest op must leave the verdict unchanged. The allowed client matches no rule
    // here, so its rows also cover the default of allowing.
    std::vector<AccessOp> ops = {auth_request(), deny("198.51.100.0/24")};
    if (c.mode) ops.push_back(satisfy(*c.mode));
    if (c.basic) ops.push_back(basic());
    SCOPED_TRACE(testing::Message()
                 << "basic=" << c.basic << " mode=" << (c.mode ? static_cast<int>(*c.mode) : -1));
    EXPECT_EQ(evaluate(ops, allowed, kCredentialsAccepted), c.allowed_accepted);
    EXPECT_EQ(evaluate(ops, denied, kCredentialsAccepted), c.denied_accepted);
    // 7 is none of the named verdicts; it must count as not accepted, like the others in this
    // list.
    for (std::uint8_t cred : {kCredentialsNotChecked, kCredentialsRejected, std::uint8_t{7}}) {
      EXPECT_EQ(evaluate(ops, allowed, cred), c.allowed_not);
      EXPECT_EQ(evaluate(ops, denied, cred), c.denied_not);
    }
  }
}

TEST(Access, FirstSatisfyDecides) {
  const IpAddr denied = IpAddr::parse("198.51.100.1").value();
  // The denied client tells the modes apart: with accepted credentials, Any lets it in and All
  // answers 403.
  const std::vector<AccessOp> any_first = {satisfy(Satisfy::Any), basic(), deny("0.0.0.0/0"),
                                           satisfy(Satisfy::All)};
  const std::vector<AccessOp> all_first = {satisfy(Satisfy::All), basic(), deny("0.0.0.0/0"),
                                           satisfy(Satisfy::Any)};
  EXPECT_EQ(evaluate(any_first, denied, kCredentialsAccepted), kAllow);
  EXPECT_EQ(evaluate(all_first, denied, kCredentialsAccepted), kForbidden);
}

}  // namespace
}  // namespace morv_engine::access
