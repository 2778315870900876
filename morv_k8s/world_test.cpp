/*
 * Checks ObjectKey's ordering and text forms directly, and the snapshot through JSON documents.
 * doc decodes a document by both input forms, a Fixture holds the resulting records in fixed
 * caches, and fill runs fill_world over them. Most World tests then compare a whole map with the
 * expected one, so an entry too many fails as surely as a missing one.
 */
#include "morv_k8s/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "morv_k8s/kube/records.hpp"
#include "testing/support/testing_decode.hpp"

namespace morv_k8s::world {
namespace {

// The neighbours are chosen to rule out other orderings. "Z" before "a" excludes ignoring case,
// "a" before "ab" and "ns" before "ns2" put a prefix first, and "\x7f" before "\xc3\xa9" holds
// only when bytes compare as unsigned, since 0xc3 as a signed char is negative.
TEST(ObjectKey, OrdersByNamespaceThenNameBytewise) {
  // Each key sorts strictly before the next one.
  const std::vector<ObjectKey> sorted = {
      ObjectKey::create("", "zz"),    ObjectKey::create("Z", "a"),
      ObjectKey::create("a", "Z"),    ObjectKey::create("a", "a"),
      ObjectKey::create("a", "ab"),   ObjectKey::create("a", "b"),
      ObjectKey::create("a", "\x7f"), ObjectKey::create("a", "\xc3\xa9"),
      ObjectKey::create("ns", "a"),   ObjectKey::create("ns2", "a"),
  };
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i] << " vs " << sorted[i + 1];
    EXPECT_NE(sorted[i], sorted[i + 1]);
  }
  auto shuffled = sorted;
  // Reversing puts every key out of place but keeps the set, so the sort has to rebuild the whole
  // order from the comparison alone.
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_EQ(ObjectKey::create("a", "b"), (ObjectKey{"a", "b"}));
}

TEST(ObjectKey, DisplaysWithSlashOrBareName) {
  EXPECT_EQ(to_string(ObjectKey::create("default", "web")), "default/web");
  EXPECT_EQ(to_string(ObjectKey::create("", "cluster-wide")), "cluster-wide");
  // Goes through the fmt::formatter specialization, which formats the result of to_string as a
  // string view, so both text forms stay the same.
  EXPECT_EQ(fmt::format("{}", ObjectKey::create("ns", "n")), "ns/n");
}

// Decodes a fixture document and returns the record. A document that fails to decode is recorded
// as a test failure and replaced by a default record, because GoogleTest's fatal ASSERT macros
// cannot be used in a function that returns a value. decode_both adds its own failure when the two
// input forms disagree.
template <class T>
T doc(std::string_view text) {
  auto r = api::testing::decode_both<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// Fills a snapshot from fixed caches; absent kinds are empty.
struct Fixture {
  FixedCache<api::GatewayClass> gateway_classes;
  FixedCache<api::Gateway> gateways;
  FixedCache<api::HttpRoute> http_routes;
  FixedCache<api::ReferenceGrant> reference_grants;
  // These caches bind to the api:: readers in Caches, which works only while the kube:: names
  // denote the same types as their api:: counterparts.
  FixedCache<kube::Service> services;
  FixedCache<kube::EndpointSlice> endpoint_slices;
  FixedCache<kube::Secret> secrets;
  FixedCache<kube::Namespace> namespaces;

  // Caches holds references to the members, which is fine here because it lives only for this
  // call. The optional cache pointers are left null, so the lists and maps they feed stay empty.
  World fill() const {
    return fill_world(Caches{gateway_classes, gateways, http_routes, reference_grants, services,
                             endpoint_slices, secrets, namespaces});
  }
};

// Builds an expected address with the parser the snapshot code uses. A bad literal is recorded as
// a failure and a default address takes its place, so the test runs on.
EndpointAddr addr(std::optional<std::string> port_name, std::uint16_t port, std::string_view ip) {
  auto parsed = morv_ir::IpAddr::parse(ip);
  EXPECT_TRUE(parsed) << ip;
  return EndpointAddr{std::move(port_name), port, parsed.value_or(morv_ir::IpAddr())};
}

TEST(World, EmptyCachesGiveAnEmptySnapshot) {
  // The temporary Fixture is gone after this statement; the World remains valid because it owns
  // its copies and shares ownership of the rest.
  World w = Fixture{}.fill();
  EXPECT_TRUE(w.gateway_classes.empty() && w.gateways.empty() && w.http_routes.empty() &&
              w.reference_grants.empty() && w.services.empty() && w.endpoints.empty() &&
              w.secrets.empty() && w.namespace_labels.empty());
}

TEST(World, CopiesGatewayApiObjectsWithTheirKeysInCacheOrder) {
  Fixture f;
  f.gateway_classes = FixedCache<api::GatewayClass>(
      {doc<api::GatewayClass>(R"({"metadata":{"name":"morv"},"spec":{"controllerName":"c"}})")});
  // Key z/b is given before a/a on purpose: the lists must keep the cache's order, and a sorted
  // result would swap them.
  f.gateways = FixedCache<api::Gateway>(
      {doc<api::Gateway>(
           R"({"metadata":{"name":"b","namespace":"z"},"spec":{"gatewayClassName":"morv","listeners":[]}})"),
       doc<api::Gateway>(
           R"({"metadata":{"name":"a","namespace":"a"},"spec":{"gatewayClassName":"morv","listeners":[]}})")});
  f.http_routes = FixedCache<api::HttpRoute>(
      {doc<api::HttpRoute>(R"({"metadata":{"name":"r2","namespace":"ns"},"spec":{}})"),
       doc<api::HttpRoute>(R"({"metadata":{"name":"r1"},"spec":{}})")});
  // A grant without a name still gets an entry, with the name part of its key empty.
  f.reference_grants = FixedCache<api::ReferenceGrant>(
      {doc<api::ReferenceGrant>(R"({"metadata":{"namespace":"ns"},"spec":{}})")});
  World w = f.fill();
  // The size checks are ASSERTs, which end the test on failure, so the indexing after them cannot
  // run past the end.
  ASSERT_EQ(w.gateway_classes.size(), 1u);
  EXPECT_EQ(w.gateway_classes[0].spec.controllerName, "c");
  ASSERT_EQ(w.gateways.size(), 2u);
  EXPECT_EQ(w.gateways[0].first, ObjectKey::create("z", "b"));
  EXPECT_EQ(w.gateways[1].first, ObjectKey::create("a", "a"));
  EXPECT_EQ(w.gateways[1].second.metadata.name, "a");
  ASSERT_EQ(w.http_routes.size(), 2u);
  EXPECT_EQ(w.http_routes[0].first, ObjectKey::create("ns", "r2"));
  EXPECT_EQ(w.http_routes[1].first, ObjectKey::create("", "r1"));
  EXPECT_EQ(to_string(w.http_routes[1].first), "r1");
  ASSERT_EQ(w.reference_grants.size(), 1u);
  EXPECT_EQ(w.reference_grants[0].first, ObjectKey::create("ns", ""));
  // The snapshot shares the cached objects, which neither side can change.
  EXPECT_EQ(&*w.http_routes[0].second, f.http_routes.list()[0].get());
}

TEST(World, RecordsServicePortsAndTypes) {
  Fixture f;
  // "bare" has no spec and "untyped" an empty one; both must come out as ClusterIP without ports.
  // In "web", port 70000 is beyond 16 bits and is expected as 4464.
  f.services = FixedCache<kube::Service>({
      doc<kube::Service>(R"({"metadata":{"name":"bare","namespace":"ns"}})"),
      doc<kube::Service>(R"({"metadata":{"name":"untyped","namespace":"ns"},"spec":{}})"),
      doc<kube::Service>(
          R"({"metadata":{"name":"ext","namespace":"ns"},"spec":{"type":"ExternalName","externalName":"db.example"}})"),
      doc<kube::Service>(R"({"metadata":{"name":"web","namespace":"ns"},
          "spec":{"type":"LoadBalancer","ports":[{"name":"https","port":443},{"port":80},{"port":70000}]}})"),
  });
  World w = f.fill();
  const std::map<ObjectKey, ServiceInfo> want = {
      {ObjectKey::create("ns", "bare"), ServiceInfo{{}, "ClusterIP", ""}},
      {ObjectKey::create("ns", "untyped"), ServiceInfo{{}, "ClusterIP", ""}},
      {ObjectKey::create("ns", "ext"), ServiceInfo{{}, "ExternalName", "db.example"}},
      {ObjectKey::create("ns", "web"),
       ServiceInfo{
           {ServicePort{"https", 443, std::nullopt}, ServicePort{std::nullopt, 80, std::nullopt},
            ServicePort{std::nullopt, 70000 & 0xffff, std::nullopt}},
           "LoadBalancer", ""}},
  };
  EXPECT_EQ(w.services, want);
}

TEST(World, GathersReadyEndpointAddressesPerService) {
  Fixture f;
  f.endpoint_slices = FixedCache<kube::EndpointSlice>({
      // two ports, two ready endpoints: port-major order
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"web-1","namespace":"shop",
          "labels":{"kubernetes.io/service-name":"web"}},
          "endpoints":[{"addresses":["10.0.0.1"],"conditions":{"ready":true}},
                       {"addresses":["10.0.0.2"]}],
          "ports":[{"name":"http","port":80},{"port":8080}]})"),
      // a second slice of the same Service appends; mixed conditions and addresses
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"web-2","namespace":"shop",
          "labels":{"kubernetes.io/service-name":"web"}},
          "endpoints":[{"addresses":["10.0.0.3"],"conditions":{"ready":false}},
                       {"addresses":["10.0.0.4"],"conditions":{"serving":false}},
                       {"addresses":["10.0.0.5"],"conditions":{"ready":true,"terminating":true}},
                       {"addresses":["pod.example","fe80::1%eth0","10.0.0.6/32"," 10.0.0.7",
                                     "10.0.0.8\u0000","1.2.3","2001:DB8::1","10.0.0.1"]}],
          "ports":[{"name":"noport"},{"name":"http","port":80}]})"),
      // not labelled: contributes nothing, not even an entry
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"stray","namespace":"shop",
          "labels":{"app":"web"}},
          "endpoints":[{"addresses":["10.9.9.9"]}],"ports":[{"port":80}]})"),
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"nolabels","namespace":"shop"},
          "endpoints":[{"addresses":["10.9.9.9"]}],"ports":[{"port":80}]})"),
      // labelled but yielding nothing: the entry exists, empty
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"e1","namespace":"shop",
          "labels":{"kubernetes.io/service-name":"noports"}},
          "endpoints":[{"addresses":["10.9.9.9"]}],"ports":null})"),
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"e2","namespace":"shop",
          "labels":{"kubernetes.io/service-name":"noendpoints"}},
          "endpoints":null,"ports":[{"port":80}]})"),
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"e3","namespace":"shop",
          "labels":{"kubernetes.io/service-name":"notready"}},
          "endpoints":[{"addresses":["10.9.9.9"],"conditions":{"ready":false}}],"ports":[{"port":80}]})"),
      // no namespace: the Service key has an empty namespace
      doc<kube::EndpointSlice>(R"({"metadata":{"name":"e4",
          "labels":{"kubernetes.io/service-name":"global"}},
          "endpoints":[{"addresses":["::1"]}],"ports":[{"port":9000}]})"),
  });
  World w = f.fill();
  const std::map<ObjectKey, std::vector<EndpointAddr>> want = {
      {ObjectKey::create("shop", "web"),
       {addr("http", 80, "10.0.0.1"), addr("http", 80, "10.0.0.2"),
        addr(std::nullopt, 8080, "10.0.0.1"), addr(std::nullopt, 8080, "10.0.0.2"),
        addr("http", 80, "10.0.0.4"), addr("http", 80, "10.0.0.5"), addr("http", 80, "2001:db8::1"),
        addr("http", 80, "10.0.0.1")}},
      {ObjectKey::create("shop", "noports"), {}},
      {ObjectKey::create("shop", "noendpoints"), {}},
      {ObjectKey::create("shop", "notready"), {}},
      {ObjectKey::create("", "global"), {addr(std::nullopt, 9000, "::1")}},
  };
  EXPECT_EQ(w.endpoints, want);
}

TEST(World, KeepsSecretsHoldingBothTlsEntries) {
  Fixture f;
  f.secrets = FixedCache<kube::Secret>({
      doc<kube::Secret>(
          R"({"metadata":{"name":"only-crt","namespace":"ns"},"data":{"tls.crt":"YQ=="}})"),
      doc<kube::Secret>(
          R"({"metadata":{"name":"only-key","namespace":"ns"},"data":{"tls.key":"YQ=="}})"),
      doc<kube::Secret>(
          R"({"metadata":{"name":"no-data","namespace":"ns"},"type":"kubernetes.io/tls"})"),
      doc<kube::Secret>(R"({"metadata":{"name":"opaque","namespace":"ns"},"type":"Opaque",
          "data":{"tls.crt":"","tls.key":"/w==","other":"YQ=="}})"),
  });
  World w = f.fill();
  // The Secret's type plays no part: the one typed kubernetes.io/tls has no data and is left out,
  // while the Opaque one has both entries and is kept. Its additional entry "other" is ignored.
  const std::map<ObjectKey, CertPem> want = {
      {ObjectKey::create("ns", "opaque"), CertPem{kube::Bytes{}, kube::Bytes{0xff}}},
  };
  EXPECT_EQ(w.secrets, want);

  std::ostringstream shown;
  // Calls the printer directly and pins its exact text, so a change that let key bytes into test
  // output would fail here.
  PrintTo(CertPem{kube::Bytes{'c'}, kube::Bytes{'k', 'e', 'y'}}, &shown);
  EXPECT_EQ(shown.str(), "CertPem{cert 1 bytes, key 3 bytes (redacted)}");
}

TEST(World, RecordsNamespaceLabels) {
  Fixture f;
  f.namespaces = FixedCache<kube::Namespace>({
      doc<kube::Namespace>(R"({"metadata":{"name":"shop","labels":{"team":"a","env":"prod"}}})"),
      doc<kube::Namespace>(R"({"metadata":{"name":"plain"}})"),
      doc<kube::Namespace>(R"({"metadata":{"generateName":"tmp-"}})"),
  });
  World w = f.fill();
  // A namespace without labels still has an entry, with an empty map, and one that has only a
  // generateName is listed under that prefix.
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"shop", {{"env", "prod"}, {"team", "a"}}},
      {"plain", {}},
      {"tmp-", {}},
  };
  EXPECT_EQ(w.namespace_labels, want);
  // A separate fixture covers a document with no metadata fields at all: it decodes, and its
  // namespace is recorded under the empty name instead of being skipped.
  Fixture nameless;
  nameless.namespaces = FixedCache<kube::Namespace>({doc<kube::Namespace>("{}")});
  EXPECT_EQ(nameless.fill().namespace_labels,
            (std::map<std::string, std::map<std::string, std::string>>{{"", {}}}));
}

}  // namespace
}  // namespace morv_k8s::world
