#pragma once
// Test helpers of the translation: a pinned clock, objects from JSON, a snapshot builder and a
// short form of conditions for table comparisons.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower::testing {

inline kube::Time at(std::string_view rfc3339) {
  auto t = kube::parse_time(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(kube::Time{});
}

// Every condition is stamped 2024-05-01T12:00:07Z unless a test moves `now`.
struct PinnedClock {
  kube::Time now = at("2024-05-01T12:00:07Z");
  status::Clock clock() {
    return [this] { return now; };
  }
};

// A record from its JSON text; a decode failure fails the test.
template <class T>
T parse(std::string_view json) {
  auto r = api::deserialize<T>(json);
  if (!r) {
    ADD_FAILURE() << "fixture does not decode: " << r.error().message << "\n" << json;
    return T{};
  }
  return std::move(*r);
}

// A condition without its time, for tables.
struct Cond {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  bool operator==(const Cond&) const = default;
};
inline void PrintTo(const Cond& c, std::ostream* os) {
  *os << "{" << c.type << ", " << c.status << ", " << c.reason << ", \"" << c.message << "\"}";
}
inline std::vector<Cond> conds(const std::vector<kube::Condition>& list) {
  std::vector<Cond> out;
  for (const auto& c : list) out.push_back({c.type, c.status, c.reason, c.message});
  return out;
}

inline const std::string kController = Options{}.controller_name;

// A GatewayClass claimed by the default controller name.
inline api::GatewayClass claimed_class(std::string_view name = "morv") {
  return parse<api::GatewayClass>(R"({"metadata":{"name":")" + std::string(name) +
                                  R"("},"spec":{"controllerName":")" + kController + R"("}})");
}

// A Gateway of class "morv" with the given listeners (a JSON array) and generation 2.
inline std::pair<ObjectKey, api::Gateway> gateway(std::string_view ns, std::string_view name,
                                                  std::string_view listeners,
                                                  std::string_view more_spec = "") {
  std::string json = R"({"metadata":{"namespace":")" + std::string(ns) + R"(","name":")" +
                     std::string(name) +
                     R"(","generation":2},"spec":{"gatewayClassName":"morv","listeners":)" +
                     std::string(listeners);
  if (!more_spec.empty()) json += "," + std::string(more_spec);
  json += "}}";
  return {ObjectKey{std::string(ns), std::string(name)}, parse<api::Gateway>(json)};
}

// An HTTPRoute with the given spec (a JSON object) and generation 5.
inline std::pair<ObjectKey, api::HttpRoute> route(std::string_view ns, std::string_view name,
                                                  std::string_view spec,
                                                  std::string_view more_metadata = "") {
  std::string json = R"({"metadata":{"namespace":")" + std::string(ns) + R"(","name":")" +
                     std::string(name) + R"(","generation":5)";
  if (!more_metadata.empty()) json += "," + std::string(more_metadata);
  json += R"(},"spec":)" + std::string(spec) + "}";
  return {ObjectKey{std::string(ns), std::string(name)}, parse<api::HttpRoute>(json)};
}

inline kube::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A self-signed certificate for "lower.test" with its P-256 key, as the data plane loads them.
inline constexpr std::string_view kCertPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgTCCASegAwIBAgIUBEmoV9HdS9km9txXWqNqUNhJxjUwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKbG93ZXIudGVzdDAgFw0yNjEyMTUxMDI5MThaGA8yMTI2MTEy\n"
    "MTEwMjkxOFowFTETMBEGA1UEAwwKbG93ZXIudGVzdDBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABJwzwWZnA5dnmaq2GkOFaHdnpWx4a7v4S8qFhfJsPXCj/QBcqis0\n"
    "njTDTtzJ0HybqiIMMLV577JabV6f1qtmYlSjUzBRMB0GA1UdDgQWBBQSPD/+7/CZ\n"
    "SzUtypNKJILODcWYEDAfBgNVHSMEGDAWgBQSPD/+7/CZSzUtypNKJILODcWYEDAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCp66mVfZKKfHx6+gwe\n"
    "LB1xt7BL1TRDzIGA2gsfKjqreAIgdljTY+Wt6YAsCVTOoha8tp+xveOjzhj05zYL\n"
    "Ey4Tn58=\n"
    "-----END CERTIFICATE-----\n";
inline constexpr std::string_view kKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgK1dQ0X6AUVXjh/qp\n"
    "pBhC4OaYrPsiB+5Jh9ln9pi20vGhRANCAAScM8FmZwOXZ5mqthpDhWh3Z6VseGu7\n"
    "+EvKhYXybD1wo/0AXKorNJ40w07cydB8m6oiDDC1ee+yWm1en9arZmJU\n"
    "-----END PRIVATE KEY-----\n";

inline CertPem good_pem() { return {bytes(kCertPem), bytes(kKeyPem)}; }

}  // namespace morv_k8s::lower::testing
