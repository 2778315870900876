/*
 * Checks the Base64 decoder against a table of accepted and refused texts, then decodes sample API
 * server objects into the core records. The record tests compare members with expected values, and
 * pin down how absent, null, repeated and unknown keys are read. Failures are compared by their
 * exact message, so rewording an error in the decoders or field tables means changing the
 * expectations here too.
 */
#include "morv_k8s/api/kube_core.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

// Turns each character into one byte, so expected contents can be written as plain text.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, DecodesStrictPaddedText) {
  struct Case {
    std::string_view text;
    // Empty when the decoder must refuse the text, which differs from a present but empty result.
    std::optional<Bytes> want;
  };
  // "/+8A" covers both symbols of the standard alphabet and a zero byte: the values 63, 62, 60, 0
  // regroup into ff ef 00. "Zh==" has the shape of "Zg==", but h is 33 (100001), so after the byte
  // for "f" the bits 0001 are left over and the text is refused.
  const Case cases[] = {
      {"", bytes("")},
      {"Zg==", bytes("f")},
      {"Zm8=", bytes("fo")},
      {"Zm9v", bytes("foo")},
      {"Zm9vYmFy", bytes("foobar")},
      {"Zm9v\nYmFy\r\n", bytes("foobar")},
      {"/+8A", Bytes{0xff, 0xef, 0x00}},
      // refused: missing padding, misplaced pad, foreign bytes, URL alphabet,
      // non-zero leftover bits, blanks
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"=Zm9", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"_-8A", std::nullopt},
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm9v ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals covers both outcomes; the text is printed to tell which row
    // failed.
    EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morv_k8s::api

namespace morv_k8s::api {
namespace {

using api::testing::decode_both;
using api::testing::error_of;

TEST(CoreRecords, DecodeServices) {
  // `apiVersion` and `kind` match no field and must be skipped without an error.
  auto svc = decode_both<Service>(R"({
    "apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}},
    "spec": {"type": "NodePort", "clusterIP": "10.0.0.1", "selector": {"app": "web"},
             "ports": [{"name": "http", "port": 80, "targetPort": "http", "protocol": "TCP"},
                       {"port": 8443, "targetPort": 8443, "appProtocol": "kubernetes.io/h2c"}]},
    "status": {"loadBalancer": {}}})");
  // Stops the test with the decoder's message, as the lines below dereference the result.
  ASSERT_TRUE(svc) << svc.error();
  EXPECT_EQ(svc->metadata.name, "web");
  ASSERT_TRUE(svc->spec);
  EXPECT_EQ(svc->spec->type, "NodePort");
  // A target port is a number or a container port's name, kept as written.
  EXPECT_EQ(svc->spec->ports,
            (std::vector<ServicePort>{
                ServicePort{"http", 80, std::nullopt, api::JsonValue(std::string("http")),
                            std::nullopt, "TCP"},
                ServicePort{std::nullopt, 8443, "kubernetes.io/h2c",
                            api::JsonValue(api::JsonValue::Number{"8443"})}}));
  EXPECT_EQ(svc->spec->cluster_ip, "10.0.0.1");
  EXPECT_EQ(svc->spec->selector, (std::map<std::string, std::string>{{"app", "web"}}));
  // An empty `loadBalancer` object still counts as present; just its ingress list is missing.
  ASSERT_TRUE(svc->status && svc->status->load_balancer);
  EXPECT_FALSE(svc->status->load_balancer->ingress);
  // Has no metadata at all, which must not fail the decode. Its two ingress entries each set a
  // different one of the two members.
  auto balanced = decode_both<Service>(
      R"({"spec":{"type":"LoadBalancer","loadBalancerIP":"192.0.2.9","ports":[{"port":80,"nodePort":31000}]},
          "status":{"loadBalancer":{"ingress":[{"ip":"192.0.2.9"},{"hostname":"lb.example"}]}}})");
  ASSERT_TRUE(balanced) << balanced.error();
  EXPECT_EQ(balanced->spec->load_balancer_ip, "192.0.2.9");
  EXPECT_EQ(balanced->spec->ports->at(0).node_port, 31000);
  EXPECT_EQ(balanced->status->load_balancer->ingress,
            (std::vector<LoadBalancerIngress>{{"192.0.2.9", std::nullopt},
                                              {std::nullopt, "lb.example"}}));

  // A spec that is left out stays empty, and so does a `ports` list given as null in the next
  // case.
  auto bare = decode_both<Service>(R"({"metadata":{"name":"x"}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->spec);
  auto null_ports = decode_both<Service>(R"({"spec":{"ports":null}})");
  ASSERT_TRUE(null_ports);
  EXPECT_FALSE(null_ports->spec->ports);

  // The error comes from a record two levels down and reaches the caller without a path in front.
  EXPECT_EQ(error_of<Service>(R"({"spec":{"ports":[{"name":"a"}]}})"), "missing field `port`");
  // A sequence is refused for the Service itself, even with an object inside it.
  EXPECT_EQ(error_of<Service>(R"([{}])"), "invalid type: sequence, expected struct Service");
}

TEST(CoreRecords, DecodeEndpointSlices) {
  // The three endpoints cover ready, not ready and no conditions at all. Keys such as `serving`,
  // `nodeName` and `targetRef` have no member and are skipped.
  auto slice = decode_both<EndpointSlice>(R"({
    "metadata": {"name": "web-abc", "namespace": "shop",
                 "labels": {"kubernetes.io/service-name": "web"}},
    "addressType": "IPv4",
    "endpoints": [{"addresses": ["10.1.0.5"], "conditions": {"ready": true, "serving": true},
                   "nodeName": "n1", "targetRef": {"kind": "Pod", "name": "p"}},
                  {"addresses": ["10.1.0.6"], "conditions": {"ready": false}},
                  {"addresses": ["10.1.0.7"]}],
    "ports": [{"name": "http", "port": 8080, "protocol": "TCP", "appProtocol": "http"}]})");
  ASSERT_TRUE(slice) << slice.error();
  ASSERT_TRUE(slice->endpoints);
  // Must hold before the elements are indexed below, since operator[] does not check its range.
  ASSERT_EQ(slice->endpoints->size(), 3u);
  // EndpointConditions{false} means `ready` is present and false; an endpoint without conditions
  // would not compare equal.
  EXPECT_EQ((*slice->endpoints)[1].conditions, EndpointConditions{false});
  EXPECT_FALSE((*slice->endpoints)[2].conditions);
  EXPECT_EQ(slice->ports, (std::vector<EndpointPort>{EndpointPort{"http", 8080}}));

  // Empty lists of a slice come as null from the API server.
  auto empty = decode_both<EndpointSlice>(
      R"({"metadata":{"name":"e"},"addressType":"IPv4","endpoints":null,"ports":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->endpoints);
  EXPECT_FALSE(empty->ports);
  EXPECT_EQ(error_of<EndpointSlice>(R"({"endpoints":[{"conditions":{"ready":"yes"}}]})"),
            R"(invalid type: string "yes", expected a boolean)");
}

TEST(CoreRecords, DecodeSecretsFromBase64) {
  // The entries cover padded and unpadded text, an empty text, a null and a key given twice.
  auto secret = decode_both<Secret>(R"({
    "metadata": {"name": "tls", "namespace": "shop"}, "type": "kubernetes.io/tls",
    "data": {"tls.crt": "Y2VydA==", "tls.key": "a2V5", "empty": "", "gone": null,
             "dup": "YQ==", "dup": "Yg=="}})");
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_TRUE(secret->data);
  const auto& data = *secret->data;
  EXPECT_EQ(data.at("tls.crt"), bytes("cert"));
  EXPECT_EQ(data.at("tls.key"), bytes("key"));
  EXPECT_EQ(data.at("empty"), Bytes{});
  // at() throws for a missing key, so this also proves that a null entry stays in the map, with no
  // bytes.
  EXPECT_EQ(data.at("gone"), Bytes{});
  // "YQ==" is "a" and "Yg==" is "b"; the later one wins.
  EXPECT_EQ(data.at("dup"), bytes("b"));

  // `stringData` is not read, so this Secret has no data map.
  auto none = decode_both<Secret>(R"({"metadata":{"name":"x"},"stringData":{"a":"b"}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->data);

  // A broken value fails the Secret without quoting the value.
  auto broken = decode_both<Secret>(R"({"data":{"tls.key":"c2VjcmV0LWtleQ"}})");
  // The text has 14 characters, so its last group lacks two pads and is refused.
  ASSERT_FALSE(broken);
  // Matching the full message shows that it names the entry and leaves the value out.
  EXPECT_EQ(broken.error(), "invalid value: entry `tls.key` is not Base64 text");
  EXPECT_EQ(error_of<Secret>(R"({"data":{"a":1}})"),
            "invalid type: integer `1`, expected Base64 text");
  EXPECT_EQ(error_of<Secret>(R"({"data":[]})"), "invalid type: sequence, expected a map");

  std::ostringstream shown;
  PrintTo(*secret, &shown);
  // An entry name such as tls.key is followed by a colon in the output, so it does not match this
  // search for `key` before a quote.
  EXPECT_EQ(shown.str().find("key\""), std::string::npos);
  // The value is "key", three bytes, hence 3B.
  EXPECT_NE(shown.str().find("tls.key:3B"), std::string::npos);
}

TEST(CoreRecords, DecodeNamespaces) {
  // `spec` and `status` hold nested data but have no member in Namespace, so whole subtrees must
  // be skipped.
  auto ns = decode_both<Namespace>(
      R"({"metadata":{"name":"shop","labels":{"team":"a"}},"spec":{"finalizers":["kubernetes"]},
          "status":{"phase":"Active"}})");
  ASSERT_TRUE(ns) << ns.error();
  EXPECT_EQ(ns->metadata.labels, (std::map<std::string, std::string>{{"team", "a"}}));
}

}  // namespace
}  // namespace morv_k8s::api
