/*
 * Checks how ReferenceGrant documents decode, covering both the resulting records and the exact
 * error texts. The first test runs a table of documents and compares only their specs; the second
 * looks at the envelope, at cloning and at the resource path. Documents go through `decode_both`,
 * and the expected errors carry no line or column.
 */
#include "morv_k8s/api/api_referencegrant.hpp"

#include <gtest/gtest.h>

#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

using testing::decode_both;

TEST(ReferenceGrant, DecodesDocuments) {
  struct Case {
    std::string_view doc;
    // Holds either the expected spec or the expected error text, so one comparison covers success
    // and failure.
    std::expected<ReferenceGrantSpec, std::string> want;
  };
  const ReferenceGrantSpec empty;
  const ReferenceGrantSpec core_from{{ReferenceGrantFrom{"", "HTTPRoute", "apps"}}, {}};
  const ReferenceGrantSpec unnamed_to{{}, {ReferenceGrantTo{"", "Service", std::nullopt}}};
  const ReferenceGrantSpec named_to{{}, {ReferenceGrantTo{"", "Secret", "tls"}}};
  // Repeated entries are kept as written, not merged.
  const ReferenceGrantSpec repeated{
      {ReferenceGrantFrom{"g", "K", "n"}, ReferenceGrantFrom{"g", "K", "n"}},
      {ReferenceGrantTo{"", "Service", std::nullopt}}};
  // Accepted forms come first, then refused ones. An array stands for a record in field order, so
  // `["","HTTPRoute","apps"]` equals the object with group, kind and namespace. `{"spec":[]}`
  // passes because both fields of a spec are defaulted. The unknown key `status` may appear twice,
  // a known key may not. A short array reports how far it got against the full field count: `[""]`
  // as a `to` entry gives length 1 of 3 elements, although `name` is optional.
  const Case cases[] = {
      {R"({"spec":{}})", empty},
      {R"({"spec":[]})", empty},
      {R"({"spec":[[],[]]})", empty},
      {R"({"spec":{"from":[],"to":[]},"status":{"x":1},"status":null})", empty},
      {R"({"spec":{"x":1,"from":[{"group":"","kind":"HTTPRoute","namespace":"apps","y":[]}]}})",
       core_from},
      {R"({"spec":{"from":[["","HTTPRoute","apps"]]}})", core_from},
      {R"({"spec":{"to":[{"group":"","kind":"Service"}]}})", unnamed_to},
      {R"({"spec":{"to":[{"group":"","kind":"Service","name":null}]}})", unnamed_to},
      {R"({"spec":{"to":[["","Service"]]}})", unnamed_to},
      {R"({"spec":{"to":[["","Secret","tls"]]}})", named_to},
      {R"({"spec":[[["g","K","n"],{"group":"g","kind":"K","namespace":"n"}],[["","Service"]]]})",
       repeated},
      {R"({"metadata":{"name":"g"}})", std::unexpected("missing field `spec`")},
      {R"({"spec":{},"spec":{}})", std::unexpected("duplicate field `spec`")},
      {R"({"spec":null})",
       std::unexpected("invalid type: null, expected struct ReferenceGrantSpec")},
      {R"({"spec":"x"})",
       std::unexpected(R"(invalid type: string "x", expected struct ReferenceGrantSpec)")},
      {R"([{"spec":{}}])",
       std::unexpected("invalid type: sequence, expected struct ReferenceGrant")},
      {R"({"spec":{"from":null}})", std::unexpected("invalid type: null, expected a sequence")},
      {R"({"spec":{"to":{}}})", std::unexpected("invalid type: map, expected a sequence")},
      {R"({"spec":{"from":[],"from":[]}})", std::unexpected("duplicate field `from`")},
      {R"({"spec":{"from":[{"kind":"HTTPRoute","namespace":"a"}]}})",
       std::unexpected("missing field `group`")},
      {R"({"spec":{"from":[{"namespace":"a"}]}})", std::unexpected("missing field `group`")},
      {R"({"spec":{"from":[{"group":"","namespace":"a"}]}})",
       std::unexpected("missing field `kind`")},
      {R"({"spec":{"from":[{"group":"","kind":"K"}]}})",
       std::unexpected("missing field `namespace`")},
      {R"({"spec":{"from":[{"group":"","kind":"K","namespace":"a","namespace":"b"}]}})",
       std::unexpected("duplicate field `namespace`")},
      {R"({"spec":{"from":[["","HTTPRoute"]]}})",
       std::unexpected("invalid length 2, expected struct ReferenceGrantFrom with 3 elements")},
      {R"({"spec":{"from":[[]]}})",
       std::unexpected("invalid length 0, expected struct ReferenceGrantFrom with 3 elements")},
      {R"({"spec":{"from":[null]}})",
       std::unexpected("invalid type: null, expected struct ReferenceGrantFrom")},
      {R"({"spec":{"to":[{"group":"","kind":"S","name":null,"name":"x"}]}})",
       std::unexpected("duplicate field `name`")},
      {R"({"spec":{"to":[{"kind":"S"}]}})", std::unexpected("missing field `group`")},
      {R"({"spec":{"to":[{"group":""}]}})", std::unexpected("missing field `kind`")},
      {R"({"spec":{"to":[[""]]}})",
       std::unexpected("invalid length 1, expected struct ReferenceGrantTo with 3 elements")},
      {R"({"spec":{"to":[1]}})",
       std::unexpected("invalid type: integer `1`, expected struct ReferenceGrantTo")},
      {R"({"spec":{"to":[{"group":1,"kind":"S"}]}})",
       std::unexpected("invalid type: integer `1`, expected a string")},
  };
  for (const auto& c : cases) {
    auto r = decode_both<ReferenceGrant>(c.doc);
    // Reduces the decoded grant to its spec, or carries the error over, so that both sides of the
    // comparison have the same type.
    std::expected<ReferenceGrantSpec, std::string> got =
        r ? std::expected<ReferenceGrantSpec, std::string>(r->spec) : std::unexpected(r.error());
    // A mismatch prints the document, and the loop goes on to the remaining cases.
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(ReferenceGrant, KeepsEnvelopeAndCopiesDeeply) {
  auto r = decode_both<ReferenceGrant>(
      R"({"apiVersion":"gateway.networking.k8s.io/v1beta1","kind":"ReferenceGrant",
          "metadata":{"name":"allow","namespace":"backend"},
          "spec":{"from":[{"group":"gateway.networking.k8s.io","kind":"HTTPRoute","namespace":"web"}],
                  "to":[{"group":"","kind":"Service"}]}})");
  // Stops the test on failure, since the following lines dereference the result.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->type_header);
  // The header read from the document must match the one derived from the type's `identity`.
  EXPECT_EQ(*r->type_header, type_meta<ReferenceGrant>());
  EXPECT_EQ(r->metadata.namespace_, "backend");
  ReferenceGrant copy = clone(*r);
  EXPECT_EQ(copy, *r);
  // Changing the clone must leave the original untouched, which shows that the two share no vector
  // storage.
  copy.spec.from[0].namespace_ = "elsewhere";
  EXPECT_EQ(r->spec.from[0].namespace_, "web");

  // With only an empty spec, the type header stays unset and the metadata keeps its defaults, so
  // the result equals a default-constructed grant.
  auto bare = decode_both<ReferenceGrant>(R"({"spec":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, ReferenceGrant{});
  // The path joins the group and version, the namespace and the plural name of `identity`.
  EXPECT_EQ(resource_path<ReferenceGrant>("ns"),
            "/apis/gateway.networking.k8s.io/v1beta1/namespaces/ns/referencegrants");
}

}  // namespace
}  // namespace morv_k8s::api
