/*
 * Checks how GatewayClass, Gateway and the records inside them are read from and written to JSON:
 * which documents are refused and with what message, which absent or null parts stay empty, and
 * the exact text that encoding gives. Refused documents sit in tables that go through error_of,
 * while accepted ones go through decode_both and are compared with records built by hand. Listener
 * cases are first wrapped in a minimal Gateway, so they also show that a fault deep inside fails
 * the whole document. The tests share only constant strings and stateless helpers, so they can run
 * in any order.
 */
#include "morv_k8s/api/api_gateway.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

using testing::decode_both;
using testing::error_of;

// One refused document and the message it must give. The message leaves out the " at line L column
// C" ending that the error from deserialize carries, so table entries don't depend on the layout
// of the JSON.
struct ErrorCase {
  std::string json;
  std::string message;
};

// T can't be deduced from the argument, so callers must name it. EXPECT_EQ lets the loop go on
// after a mismatch, and streaming the JSON shows which entry failed.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(error_of<T>(c.json), c.message) << c.json;
}

// Holds a bare member without outer braces, so that tests can join further members to it with
// commas before class_doc closes the object.
const char* const kSpec = R"("spec":{"controllerName":"example.com/morv"})";

std::string class_doc(std::string_view members) { return "{" + std::string(members) + "}"; }

// The entries fix the difference between absent and null: status may be null, but metadata, spec
// and a conditions list may not. Keys match by exact case, so "Spec" and "SPEC" are skipped as
// unknown and spec counts as missing. A repeated key is refused before its second value matters,
// which is why `"spec":null` after a good spec reports the duplicate and not the null. The outer
// record must be an object, although the spec inside it may also be an array.
TEST(GatewayClassDecode, EnvelopeAndSpecErrors) {
  expect_errors<GatewayClass>({
      {R"({"metadata":{"name":"a"},"status":{"conditions":[]}})", "missing field `spec`"},
      {R"({"spec":{"controllerName":"a"},"spec":{"controllerName":"b"}})",
       "duplicate field `spec`"},
      {R"({"spec":{}})", "missing field `controllerName`"},
      {R"({"spec":[]})", "invalid length 0, expected struct GatewayClassSpec with 2 elements"},
      {R"({"spec":null})", "invalid type: null, expected struct GatewayClassSpec"},
      {R"({"spec":"x"})", R"(invalid type: string "x", expected struct GatewayClassSpec)"},
      {R"({"spec":{"controllerName":null}})", "invalid type: null, expected a string"},
      {R"({"spec":{"controllerName":"a"},"status":{"conditions":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"spec":{"controllerName":"a"},"status":null,"status":{}})", "duplicate field `status`"},
      {R"({"metadata":null,"spec":{"controllerName":"a"}})",
       "invalid type: null, expected struct ObjectMeta"},
      {R"([{"controllerName":"a"}])", "invalid type: sequence, expected struct GatewayClass"},
      {"[]", "invalid type: sequence, expected struct GatewayClass"},
      {"7", "invalid type: integer `7`, expected struct GatewayClass"},
      {R"({"Spec":{"controllerName":"a"},"SPEC":{"controllerName":"a"}})", "missing field `spec`"},
      {R"({"spec":{"controllerName":"a"},"spec":null})", "duplicate field `spec`"},
  });
}

TEST(GatewayClassDecode, DuplicateIsReportedAtTheSecondOccurrence) {
  auto r = deserialize<GatewayClass>(
      std::string_view("{\"spec\":{\"controllerName\":\"a\"},\n\"spec\":{}}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `spec` at line 2 column 7");
}

// Covers the accepted forms of a class: absent parts take their defaults, a spec may be an array
// of its fields in order, unknown members are skipped, and status may be null, an object or an
// array.
TEST(GatewayClassDecode, ShapesOfSpecAndStatus) {
  auto plain = decode_both<GatewayClass>(class_doc(kSpec));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->metadata, ObjectMeta{});
  EXPECT_EQ(plain->spec.controllerName, "example.com/morv");
  EXPECT_FALSE(plain->status.has_value());
  EXPECT_FALSE(plain->type_header.has_value());

  auto array_spec = decode_both<GatewayClass>(R"({"spec":["ctl"]})");
  ASSERT_TRUE(array_spec.has_value());
  EXPECT_EQ(array_spec->spec.controllerName, "ctl");

  // The unknown `a` inside parametersRef is dropped, but the object itself still counts, so the
  // result is a present, default ParametersReference and not an empty optional. The required name
  // is found although `description` comes before it.
  auto extra = decode_both<GatewayClass>(
      R"({"spec":{"description":"d","controllerName":"ctl","parametersRef":{"a":[1,2]}}})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->spec, (GatewayClassSpec{"ctl", ParametersReference{}}));

  auto escaped = decode_both<GatewayClass>(R"({"spe\u0063":{"controllerName":"ctl"}})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->spec.controllerName, "ctl");

  for (const char* status : {R"("status":null)", R"("status":{"x":1})", R"("status":[])"}) {
    auto r = decode_both<GatewayClass>(class_doc(std::string(kSpec) + "," + status));
    ASSERT_TRUE(r.has_value()) << status;
    // The comparison goes through string_view so that it looks at the characters; comparing two
    // const char* values would compare addresses. Null is the one form here that leaves status
    // empty, while `{"x":1}` and `[]` both give a status with no conditions.
    bool present = std::string_view(status) != R"("status":null)";
    EXPECT_EQ(r->status.has_value(), present) << status;
    if (present) {
      EXPECT_TRUE(r->status->conditions.empty());
    }
  }
}

// The header is optional information: it is set when apiVersion and kind each appear once and as
// strings. A number, a null, a repeat or a missing half leaves it empty without failing the
// decode, unlike a repeated `spec`, which is an error.
TEST(GatewayClassDecode, TypeHeaderOnlyFromTwoSingleTexts) {
  struct Case {
    const char* members;
    bool present;
  };
  const Case cases[] = {
      {R"("apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass")", true},
      {R"("kind":"Other","apiVersion":"v9")", true},  // not compared with the identity
      {R"("apiVersion":"gateway.networking.k8s.io/v1")", false},
      {R"("kind":"GatewayClass")", false},
      {R"("apiVersion":1,"kind":"GatewayClass")", false},
      {R"("apiVersion":"v1","kind":null)", false},
      {R"("apiVersion":"v1","kind":"A","kind":"A")", false},
      {R"("apiVersion":"v1","apiVersion":"v1","kind":"A")", false},
  };
  for (const auto& c : cases) {
    auto r = decode_both<GatewayClass>(class_doc(std::string(c.members) + "," + kSpec));
    ASSERT_TRUE(r.has_value()) << c.members;
    EXPECT_EQ(r->type_header.has_value(), c.present) << c.members;
  }
  // The keys come in the opposite order to the fields of TypeMeta, so this shows that values are
  // assigned by key and not by position: "V" ends up as the version and "K" as the kind.
  auto r =
      decode_both<GatewayClass>(class_doc(std::string(R"("kind":"K","apiVersion":"V",)") + kSpec));
  ASSERT_TRUE(r->type_header.has_value());
  EXPECT_EQ(*r->type_header, (TypeMeta{"V", "K"}));
}

// Compares whole strings, so a change in key order, spacing or the treatment of empty parts shows
// up here. An unset type header or status is left out, whereas default metadata is still written
// as `{}`.
TEST(GatewayClassEncode, ExactText) {
  GatewayClass created;
  created.type_header = type_meta<GatewayClass>();
  created.metadata.name = "morv";
  created.spec.controllerName = "example.com/morv-gateway";
  EXPECT_EQ(serialize(created),
            R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass",)"
            R"("metadata":{"name":"morv"},"spec":{"controllerName":"example.com/morv-gateway"}})");

  GatewayClass bare;
  // The value is the three characters a, quote, b. The raw literal below expects a backslash
  // before the quote, which is the JSON escape.
  bare.spec.controllerName = "a\"b";
  EXPECT_EQ(serialize(bare), R"({"metadata":{},"spec":{"controllerName":"a\"b"}})");

  // Once status is engaged it is written even though it holds nothing, and its empty list appears
  // as `[]` instead of being left out.
  bare.status.emplace();
  EXPECT_EQ(serialize(bare),
            R"({"metadata":{},"spec":{"controllerName":"a\"b"},"status":{"conditions":[]}})");
  // What it writes decodes back to the same record.
  EXPECT_EQ(decode_both<GatewayClass>(serialize(created)).value(), created);
}

TEST(ResourceIdentity, NamesAndPaths) {
  EXPECT_EQ(api_version<GatewayClass>(), "gateway.networking.k8s.io/v1");
  EXPECT_EQ(kind<GatewayClass>(), "GatewayClass");
  EXPECT_EQ(plural<GatewayClass>(), "gatewayclasses");
  EXPECT_EQ(scope<GatewayClass>(), Scope::Cluster);
  EXPECT_EQ(kind<Gateway>(), "Gateway");
  EXPECT_EQ(scope<Gateway>(), Scope::Namespaced);
  EXPECT_EQ(type_meta<Gateway>(), (TypeMeta{"gateway.networking.k8s.io/v1", "Gateway"}));
  // With no namespace given, a namespaced kind gets the path without a `namespaces` segment. The
  // next check adds "team-a" and expects `namespaces/team-a` before the plural.
  EXPECT_EQ(resource_path<Gateway>(), "/apis/gateway.networking.k8s.io/v1/gateways");
  EXPECT_EQ(resource_path<Gateway>("team-a"),
            "/apis/gateway.networking.k8s.io/v1/namespaces/team-a/gateways");
  // GatewayClass is cluster-scoped, so the namespace argument must have no effect on its path.
  EXPECT_EQ(resource_path<GatewayClass>("ignored"),
            "/apis/gateway.networking.k8s.io/v1/gatewayclasses");
}

// A Gateway whose spec holds the one listener `listener`.
std::string with_listener(std::string_view listener) {
  // The required gatewayClassName is filled in, so an error from such a document comes from the
  // listener text. That text is inserted unquoted and has to be a complete JSON value.
  return R"({"spec":{"gatewayClassName":"c","listeners":[)" + std::string(listener) + "]}}";
}

// Decodes the wrapped listener and returns a copy, since the Gateway it came from is local. ASSERT
// macros can't be used in a function that returns a value, so a failed decode is recorded with
// EXPECT_TRUE and an empty Listener is returned, which keeps the index below in range. The
// streamed gw.error() is evaluated only when the expectation fails.
Listener only_listener(std::string_view listener) {
  auto gw = decode_both<Gateway>(with_listener(listener));
  EXPECT_TRUE(gw.has_value()) << listener << ": " << gw.error();
  if (!gw || gw->spec.listeners.size() != 1) return {};
  return gw->spec.listeners[0];
}

TEST(ListenerDecode, ErrorsFailTheWholeGateway) {
  // In the "invalid length N" messages, N is the zero-based position of the first required field
  // that got no element, not the length of the array. Listener starts with name, hostname, port
  // and protocol: `["l"]` has one element, but hostname may be absent, so the decoder stops at
  // port and reports 2. In the same way `[]` for a route kind reports 1, because group at position
  // 0 is optional. A port must be a JSON integer from 0 to 65535, so 65536, -1, 80.5 and "80" are
  // each refused, with the message telling a wrong range from a wrong type.
  const ErrorCase cases[] = {
      {R"({"name":"l","port":80})", "missing field `protocol`"},
      {R"({"name":"l","port":65536,"protocol":"HTTP"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"l","port":-1,"protocol":"HTTP"})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"l","port":80.5,"protocol":"HTTP"})",
       "invalid type: floating point `80.5`, expected u16"},
      {R"({"name":"l","port":"80","protocol":"HTTP"})",
       R"(invalid type: string "80", expected u16)"},
      {R"({"name":"l","port":null,"protocol":"HTTP"})", "invalid type: null, expected u16"},
      {R"({"name":"l","Port":80,"protocol":"HTTP"})", "missing field `port`"},
      {R"({"name":"l","port":80,"port":81,"protocol":"HTTP"})", "duplicate field `port`"},
      {R"({"name":null,"port":80,"protocol":"HTTP"})", "invalid type: null, expected a string"},
      {R"({"name":"l","port":80,"protocol":"HTTP","tls":{"certificateRefs":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"l","port":80,"protocol":"HTTP","tls":{"certificateRefs":[{"kind":"Secret"}]}})",
       "missing field `name`"},
      {R"({"name":"l","port":80,"protocol":"HTTP","tls":{"certificateRefs":[[null,null]]}})",
       "invalid length 2, expected struct SecretObjectReference with 4 elements"},
      {R"({"name":"l","port":80,"protocol":"HTTP","allowedRoutes":{"kinds":[{"group":"g"}]}})",
       "missing field `kind`"},
      {R"({"name":"l","port":80,"protocol":"HTTP","allowedRoutes":{"kinds":[[]]}})",
       "invalid length 1, expected struct RouteGroupKind with 2 elements"},
      {R"({"name":"l","port":80,"protocol":"HTTP","allowedRoutes":{"kinds":[{"kind":null}]}})",
       "invalid type: null, expected a string"},
      {R"({"name":"l","port":80,"protocol":"HTTP","tls":"yes"})",
       R"(invalid type: string "yes", expected struct ListenerTls)"},
      {R"({"name":"l","port":80,"protocol":"HTTP","allowedRoutes":{"namespaces":5}})",
       "invalid type: integer `5`, expected struct RouteNamespaces"},
      {R"(7)", "invalid type: integer `7`, expected struct Listener"},
      {R"(["l"])", "invalid length 2, expected struct Listener with 7 elements"},
      {R"(["l",null,80])", "invalid length 3, expected struct Listener with 7 elements"},
      {R"([])", "invalid length 0, expected struct Listener with 7 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<Gateway>(with_listener(c.json)), c.message) << c.json;
}

TEST(ListenerDecode, OptionalPartsStayNone) {
  Listener minimal = only_listener(R"({"name":"l","port":65535,"protocol":"HTTP"})");
  EXPECT_EQ(minimal, (Listener{"l", std::nullopt, 65535, "HTTP", std::nullopt, std::nullopt}));

  // Optional fields at the end of an array may simply be left off, while one in the middle needs a
  // null to hold its place, as hostname does here.
  Listener from_array = only_listener(R"(["l",null,80,"HTTP"])");
  EXPECT_EQ(from_array, (Listener{"l", std::nullopt, 80, "HTTP", std::nullopt, std::nullopt}));

  // Protocol is kept as free text, even when empty or in unusual case, and port 0 is accepted.
  // Together with 65535 above, this covers both ends of the port range.
  for (const char* protocol : {"TCP", "", "Https"}) {
    std::string doc = std::string(R"({"name":"l","port":0,"protocol":")") + protocol + "\"}";
    EXPECT_EQ(only_listener(doc).protocol, protocol);
  }

  // An empty `tls` object is different from a null one: the first gives a present ListenerTls with
  // defaults, the second leaves the optional empty.
  Listener tls = only_listener(R"({"name":"l","port":443,"protocol":"HTTPS","tls":{}})");
  ASSERT_TRUE(tls.tls.has_value());
  EXPECT_EQ(*tls.tls, ListenerTls{});
  EXPECT_FALSE(only_listener(R"({"name":"l","port":1,"protocol":"P","tls":null})").tls);

  // Object and array forms can be mixed within one list. The array form follows the field order
  // group, kind, name, namespace, so all four values land in their own fields.
  Listener ref = only_listener(
      R"({"name":"l","port":1,"protocol":"P","tls":{"certificateRefs":[{"name":"s"},["g","k","n","ns"]]}})");
  ASSERT_TRUE(ref.tls.has_value());
  ASSERT_EQ(ref.tls->certificateRefs.size(), 2u);
  EXPECT_EQ(ref.tls->certificateRefs[0], (SecretObjectReference{{}, {}, "s", {}}));
  EXPECT_EQ(ref.tls->certificateRefs[1], (SecretObjectReference{"g", "k", "n", "ns"}));

  // An explicit empty `kinds` list stays distinct from no list at all. The loop below covers the
  // absent and null forms, where allowedRoutes is present but its kinds are not.
  Listener empty_kinds =
      only_listener(R"({"name":"l","port":1,"protocol":"P","allowedRoutes":{"kinds":[]}})");
  ASSERT_TRUE(empty_kinds.allowedRoutes.has_value());
  ASSERT_TRUE(empty_kinds.allowedRoutes->kinds.has_value());
  EXPECT_TRUE(empty_kinds.allowedRoutes->kinds->empty());
  for (const char* routes : {R"({})", R"({"kinds":null})", R"([])"}) {
    Listener l = only_listener(
        std::string(R"({"name":"l","port":1,"protocol":"P","allowedRoutes":)") + routes + "}");
    ASSERT_TRUE(l.allowedRoutes.has_value()) << routes;
    EXPECT_FALSE(l.allowedRoutes->kinds.has_value()) << routes;
  }
}

// "Neighbours" comes through unchanged, so code that reads `from` must be ready for values it
// doesn't know. The selector's labels and expressions are decoded in full, and a route kind
// without a group keeps an empty optional.
TEST(ListenerDecode, AllowedRoutesKeepFreeTextAndSelector) {
  Listener l = only_listener(R"({"name":"l","port":1,"protocol":"P","allowedRoutes":{
      "namespaces":{"from":"Neighbours","selector":{"matchLabels":{"team":"a"},
        "matchExpressions":[{"key":"env","operator":"In","values":["prod"]}]}},
      "kinds":[{"kind":"HTTPRoute"},{"group":"g","kind":"K"}]}})");
  ASSERT_TRUE(l.allowedRoutes && l.allowedRoutes->namespaces);
  // This reference points into `l`, which has to stay alive and unchanged while it is used. The
  // assertion above checks both optionals before they are dereferenced.
  const RouteNamespaces& ns = *l.allowedRoutes->namespaces;
  EXPECT_EQ(ns.from, "Neighbours");
  ASSERT_TRUE(ns.selector.has_value());
  EXPECT_EQ(ns.selector->matchLabels, (std::map<std::string, std::string>{{"team", "a"}}));
  ASSERT_TRUE(ns.selector->matchExpressions.has_value());
  EXPECT_EQ(ns.selector->matchExpressions->at(0),
            (LabelSelectorRequirement{"env", "In", std::vector<std::string>{"prod"}}));
  EXPECT_EQ(*l.allowedRoutes->kinds,
            (std::vector<RouteGroupKind>{{std::nullopt, "HTTPRoute"}, {"g", "K"}}));
}

TEST(RouteGroupKindEncode, GroupOnlyWhenPresent) {
  EXPECT_EQ(serialize(RouteGroupKind{std::nullopt, "HTTPRoute"}), R"({"kind":"HTTPRoute"})");
  EXPECT_EQ(serialize(RouteGroupKind{"gateway.networking.k8s.io", "HTTPRoute"}),
            R"({"group":"gateway.networking.k8s.io","kind":"HTTPRoute"})");
  // An empty group is still a present one and is written as `""`; only std::nullopt removes the
  // key.
  EXPECT_EQ(serialize(RouteGroupKind{"", ""}), R"({"group":"","kind":""})");
}

TEST(GatewayStatusDecode, Errors) {
  // Type at position 0 is optional and value at position 1 is required, so `[]` and
  // `["IPAddress"]` both stop at position 1 and give the same message.
  expect_errors<GatewayAddress>({
      {R"({"type":"IPAddress"})", "missing field `value`"},
      {"[]", "invalid length 1, expected struct GatewayAddress with 2 elements"},
      {R"(["IPAddress"])", "invalid length 1, expected struct GatewayAddress with 2 elements"},
      {R"({"value":null})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct GatewayAddress"},
  });
  expect_errors<GatewayStatus>({
      {R"({"addresses":null})", "invalid type: null, expected a sequence"},
      {R"({"listeners":[],"listeners":[]})", "duplicate field `listeners`"},
      {R"({"conditions":{}})", "invalid type: map, expected a sequence"},
      {R"("ok")", R"(invalid type: string "ok", expected struct GatewayStatus)"},
  });
  // attachedRoutes is a signed 32-bit number with no default. 2147483648 is one above the largest
  // such value, 2147483647. The fields run name, supportedKinds, attachedRoutes, conditions, so
  // `["l"]` passes over the second, which may be absent, and reports 2.
  expect_errors<ListenerStatus>({
      {R"({"name":"l"})", "missing field `attachedRoutes`"},
      {R"({"name":"l","attachedRoutes":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"l","attachedRoutes":null})", "invalid type: null, expected i32"},
      {R"({"name":"l","attachedRoutes":1,"supportedKinds":null})",
       "invalid type: null, expected a sequence"},
      {R"(["l"])", "invalid length 2, expected struct ListenerStatus with 4 elements"},
      {"[]", "invalid length 0, expected struct ListenerStatus with 4 elements"},
  });
}

TEST(GatewayStatusDecode, DefaultsAndShortArrays) {
  EXPECT_EQ(decode_both<GatewayAddress>(R"({"value":"10.0.0.1"})").value(),
            (GatewayAddress{std::nullopt, "10.0.0.1"}));
  EXPECT_EQ(decode_both<GatewayAddress>(R"({"type":null,"value":"v"})").value(),
            (GatewayAddress{std::nullopt, "v"}));
  EXPECT_EQ(decode_both<GatewayAddress>(R"(["Hostname","h"])").value(),
            (GatewayAddress{"Hostname", "h"}));
  // Each of these fields has a default, so a GatewayStatus can be empty or cut short after any of
  // the elements shown and still equal a default one.
  for (const char* empty : {"{}", "[]", "[[]]", "[[],[]]"}) {
    EXPECT_EQ(decode_both<GatewayStatus>(empty).value(), GatewayStatus{}) << empty;
  }
  // A negative count is accepted, as the decoder checks the 32-bit range and not the meaning. The
  // array case after it takes the lowest value, -2147483648, and leaves out the trailing
  // conditions.
  EXPECT_EQ(decode_both<ListenerStatus>(R"({"name":"l","attachedRoutes":-1})").value(),
            (ListenerStatus{"l", {}, -1, {}}));
  EXPECT_EQ(decode_both<ListenerStatus>(R"(["l",[["g","K"]],-2147483648])").value(),
            (ListenerStatus{"l", {{"g", "K"}}, -2147483648, {}}));
}

// Builds a condition whose time is `second` seconds after 12:00:00, so accepted(7, 3) is written
// as 12:00:07Z with observedGeneration 3. Different offsets let the expected text show which
// condition ended up where. Passing std::nullopt drops the generation key.
Condition accepted(std::int64_t second, std::optional<std::int64_t> generation) {
  Condition c;
  c.type = "Accepted";
  c.status = "True";
  c.reason = "Accepted";
  c.message = "";
  c.observedGeneration = generation;
  c.lastTransitionTime = *parse_time("2024-05-01T12:00:00Z") + std::chrono::seconds(second);
  return c;
}

// Keys are written in alphabetical order, not in field order: ListenerStatus has its name first,
// yet attachedRoutes and conditions are written before it. Adding a field means placing it by its
// JSON key.
TEST(GatewayStatusEncode, ExactTextsInAscendingKeyOrder) {
  EXPECT_EQ(serialize(GatewayStatus{}), R"({"addresses":[],"conditions":[],"listeners":[]})");
  GatewayStatus with_sets;
  // Zero is a present value and must be written, whereas the default status above has no
  // attachedListenerSets key. The round trip confirms that the two stay apart.
  with_sets.attachedListenerSets = 0;
  EXPECT_EQ(serialize(with_sets),
            R"({"addresses":[],"attachedListenerSets":0,"conditions":[],"listeners":[]})");
  EXPECT_EQ(decode_both<GatewayStatus>(serialize(with_sets)).value(), with_sets);
  EXPECT_EQ(serialize(GatewayAddress{std::nullopt, "10.0.0.1"}), R"({"value":"10.0.0.1"})");
  EXPECT_EQ(serialize(GatewayAddress{"IPAddress", "10.0.0.1"}),
            R"({"type":"IPAddress","value":"10.0.0.1"})");
  EXPECT_EQ(serialize(ListenerStatus{"l", {}, 0, {}}),
            R"({"attachedRoutes":0,"conditions":[],"name":"l","supportedKinds":[]})");
  EXPECT_EQ(serialize(ListenerStatus{"l", {}, -1, {}}),
            R"({"attachedRoutes":-1,"conditions":[],"name":"l","supportedKinds":[]})");

  // Puts present and absent optionals side by side at each level, in addresses, conditions and
  // route kinds, so that leaving out a key for one element can't affect its neighbour unnoticed.
  GatewayStatus full;
  full.addresses = {{"IPAddress", "10.0.0.1"}, {std::nullopt, "gw.example"}};
  full.conditions = {accepted(7, 3), accepted(8, std::nullopt)};
  full.listeners = {
      ListenerStatus{"http", {{std::nullopt, "HTTPRoute"}, {"g", "K"}}, 2, {accepted(9, 1)}}};
  EXPECT_EQ(serialize(full),
            R"({"addresses":[{"type":"IPAddress","value":"10.0.0.1"},{"value":"gw.example"}],)"
            R"("conditions":[{"lastTransitionTime":"2024-05-01T12:00:07Z","message":"",)"
            R"("observedGeneration":3,"reason":"Accepted","status":"True","type":"Accepted"},)"
            R"({"lastTransitionTime":"2024-05-01T12:00:08Z","message":"","reason":"Accepted",)"
            R"("status":"True","type":"Accepted"}],)"
            R"("listeners":[{"attachedRoutes":2,"conditions":[{"lastTransitionTime":)"
            R"("2024-05-01T12:00:09Z","message":"","observedGeneration":1,"reason":"Accepted",)"
            R"("status":"True","type":"Accepted"}],"name":"http","supportedKinds":)"
            R"([{"kind":"HTTPRoute"},{"group":"g","kind":"K"}]}]})");
  EXPECT_EQ(decode_both<GatewayStatus>(serialize(full)).value(), full);
}

TEST(GatewayDecode, EnvelopeAndSpec) {
  // The rules match those for GatewayClass: no array at the top level, no null for lists or
  // required strings, and duplicates refused even when both values are equal or null. The last
  // entries show that an error inside status also fails the decode, although status itself is
  // optional.
  expect_errors<Gateway>({
      {R"({"metadata":{"name":"g"}})", "missing field `spec`"},
      {R"({"spec":{}})", "missing field `gatewayClassName`"},
      {R"({"spec":[]})", "invalid length 0, expected struct GatewaySpec with 6 elements"},
      {R"({"spec":null})", "invalid type: null, expected struct GatewaySpec"},
      {R"({"spec":{"gatewayClassName":"c","listeners":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"spec":{"gatewayClassName":"c","addresses":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"spec":{"gatewayClassName":null}})", "invalid type: null, expected a string"},
      {R"({"spec":{"gatewayClassName":"a","gatewayClassName":"a"}})",
       "duplicate field `gatewayClassName`"},
      {R"({"spec":{"gatewayClassName":"c"},"status":null,"status":null})",
       "duplicate field `status`"},
      {R"([{"gatewayClassName":"c"}])", "invalid type: sequence, expected struct Gateway"},
      {R"(null)", "invalid type: null, expected struct Gateway"},
      // A reported address always has its value; a requested one may leave it out.
      {R"({"spec":{"gatewayClassName":"c"},"status":{"addresses":[{}]}})", "missing field `value`"},
      {R"({"spec":{"gatewayClassName":"c"},"status":{"listeners":[{"name":"l"}]}})",
       "missing field `attachedRoutes`"},
  });
}

TEST(GatewayDecode, AbsentPartsAndStatusPresence) {
  for (const char* doc : {R"({"spec":{"gatewayClassName":"c"}})", R"({"spec":["c"]})",
                          R"({"spec":{"gatewayClassName":"c","infrastructure":{"labels":{}}}})",
                          R"({"spec":["c",[],[]],"status":null})"}) {
    auto gw = decode_both<Gateway>(doc);
    ASSERT_TRUE(gw.has_value()) << doc;
    // The fields not listed here keep their defaults. The document with `infrastructure` needs its
    // own expected value, because `"labels":{}` gives a present but empty map, which is not equal
    // to an absent one.
    GatewaySpec want{"c", {}, {}, std::nullopt};
    if (std::string_view(doc).find("infrastructure") != std::string_view::npos) {
      want.infrastructure = GatewayInfrastructure{};
      want.infrastructure->labels.emplace();
    }
    EXPECT_EQ(gw->spec, want) << doc;
    EXPECT_EQ(gw->metadata, ObjectMeta{}) << doc;
    EXPECT_FALSE(gw->status.has_value()) << doc;
  }
  // A requested address without a value decodes to an empty string, so an empty value is how
  // callers see that none was given.
  auto any_address = decode_both<Gateway>(R"({"spec":{"gatewayClassName":"c","addresses":[{}]}})");
  ASSERT_TRUE(any_address.has_value()) << any_address.error();
  EXPECT_EQ(any_address->spec.addresses, (std::vector<GatewaySpecAddress>{{std::nullopt, ""}}));
  auto empty_status = decode_both<Gateway>(R"({"spec":["c"],"status":{}})");
  ASSERT_TRUE(empty_status.has_value());
  EXPECT_EQ(empty_status->status, GatewayStatus{});

  for (const char* header :
       {R"("apiVersion":1,"kind":"Gateway")", R"("apiVersion":"gateway.networking.k8s.io/v1")"}) {
    // An incomplete or wrongly typed header is dropped here too, and the Gateway still decodes.
    auto gw = decode_both<Gateway>(std::string("{") + header + R"(,"spec":["c"]})");
    ASSERT_TRUE(gw.has_value()) << header;
    EXPECT_FALSE(gw->type_header.has_value()) << header;
  }
}

// The Gateway's TLS settings: client certificate validation by default and per port, and its
// own client certificate for backends; `default` is a JSON key, not a C++ name.
TEST(GatewayDecode, TlsTowardsClientsAndBackends) {
  // Nests each optional level at least once. References under `frontend` give group and kind
  // explicitly, while the backend reference leaves them out and must keep them empty. The
  // validation mode is set for the port entry but not for the default, so a mix-up between the two
  // would show.
  auto gw = decode_both<Gateway>(R"({"spec":{"gatewayClassName":"c","tls":{
      "backend":{"clientCertificateRef":{"name":"client","namespace":"certs"}},
      "frontend":{"default":{"validation":{"caCertificateRefs":[
                    {"group":"","kind":"ConfigMap","name":"ca"}]}},
                  "perPort":[{"port":8443,"tls":{"validation":{"mode":"AllowInsecureFallback",
                    "caCertificateRefs":[{"group":"","kind":"Secret","name":"s","namespace":"o"}]}}}]}}}})");
  ASSERT_TRUE(gw.has_value()) << gw.error();
  ASSERT_TRUE(gw->spec.tls && gw->spec.tls->backend && gw->spec.tls->frontend);
  EXPECT_EQ(gw->spec.tls->backend->clientCertificateRef,
            (SecretObjectReference{std::nullopt, std::nullopt, "client", "certs"}));
  const FrontendTls& front = *gw->spec.tls->frontend;
  ASSERT_TRUE(front.default_ && front.default_->validation);
  EXPECT_EQ(front.default_->validation->caCertificateRefs,
            (std::vector<ObjectReference>{{"", "ConfigMap", "ca", std::nullopt}}));
  EXPECT_FALSE(front.default_->validation->mode);
  ASSERT_EQ(front.perPort.size(), 1u);
  EXPECT_EQ(front.perPort[0].port, 8443);
  EXPECT_EQ(front.perPort[0].tls.validation->mode, "AllowInsecureFallback");
  EXPECT_EQ(front.perPort[0].tls.validation->caCertificateRefs,
            (std::vector<ObjectReference>{{"", "Secret", "s", "o"}}));
}

// The copy test relies on details of this document: the "team" label under the first listener, the
// certificate on the second, one supported kind, one condition and one metadata label. Changing
// any of these means changing the checks there as well.
const char* const kFullGateway = R"({
  "apiVersion": "gateway.networking.k8s.io/v1", "kind": "Gateway",
  "metadata": {"name": "gw", "namespace": "default", "generation": 4, "uid": "u-1",
               "labels": {"app": "web"}, "managedFields": [{"manager": "kubectl"}]},
  "spec": {
    "gatewayClassName": "morv",
    "listeners": [
      {"name": "http", "port": 80, "protocol": "HTTP", "hostname": "*.example.com",
       "allowedRoutes": {"namespaces": {"from": "Selector",
                                        "selector": {"matchLabels": {"team": "a"}}},
                         "kinds": [{"kind": "HTTPRoute"}]}},
      {"name": "https", "port": 443, "protocol": "HTTPS",
       "tls": {"mode": "Terminate", "certificateRefs": [{"name": "cert"}]}}
    ],
    "addresses": [{"type": "IPAddress", "value": "10.0.0.1"}]
  },
  "status": {"addresses": [{"value": "10.0.0.1"}],
             "conditions": [{"type": "Programmed", "status": "True", "reason": "Programmed",
                             "message": "", "observedGeneration": 4,
                             "lastTransitionTime": "2024-05-01T12:00:07Z"}],
             "listeners": [{"name": "http", "attachedRoutes": 1, "conditions": [],
                            "supportedKinds": [{"kind": "HTTPRoute"}]}]}
})";

TEST(GatewayDecode, FullDocumentAndDeepCopies) {
  auto decoded = decode_both<Gateway>(kFullGateway);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const Gateway& gw = *decoded;
  EXPECT_EQ(gw.type_header, type_meta<Gateway>());
  EXPECT_EQ(gw.metadata.name, "gw");
  EXPECT_EQ(gw.metadata.namespace_, "default");
  EXPECT_EQ(gw.metadata.generation, 4);
  ASSERT_EQ(gw.spec.listeners.size(), 2u);
  EXPECT_EQ(gw.spec.listeners[0].hostname, "*.example.com");
  EXPECT_EQ(gw.spec.listeners[1].tls->mode, "Terminate");
  ASSERT_TRUE(gw.status.has_value());
  EXPECT_EQ(gw.status->conditions.at(0).type, "Programmed");
  EXPECT_EQ(gw.status->listeners.at(0).attachedRoutes, 1);

  // The copy must equal its source before it is edited; the edits then reach into nested
  // optionals, vectors and maps at different depths. If clone shared storage at one of these
  // places, the change would appear in the source as well.
  Gateway copy = clone(gw);
  EXPECT_EQ(copy, gw);
  copy.spec.listeners[0].allowedRoutes->namespaces->selector->matchLabels->at("team") = "b";
  copy.spec.listeners[1].tls->certificateRefs[0].name = "other";
  copy.status->listeners[0].supportedKinds.push_back({"g", "K"});
  copy.status->conditions[0].status = "False";
  copy.metadata.labels->clear();
  // Refers to the same object as `gw`, so the checks below look at the source of the copy after
  // the edits.
  const Gateway& original = *decoded;
  EXPECT_EQ(original.spec.listeners[0].allowedRoutes->namespaces->selector->matchLabels->at("team"),
            "a");
  EXPECT_EQ(original.spec.listeners[1].tls->certificateRefs[0].name, "cert");
  EXPECT_EQ(original.status->listeners[0].supportedKinds.size(), 1u);
  EXPECT_EQ(original.status->conditions[0].status, "True");
  EXPECT_EQ(original.metadata.labels->size(), 1u);
  // Decoding the text afresh and comparing whole records also catches a change in a field that the
  // separate checks above don't name.
  EXPECT_EQ(decode_both<Gateway>(kFullGateway).value(), original);
}

}  // namespace
}  // namespace morv_k8s::api
