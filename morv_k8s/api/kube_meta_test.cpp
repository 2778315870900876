/*
 * Pins down the text forms of timestamps, conditions, object metadata and label selectors,
 * including the exact wording of decode errors. Decoding goes through the decode_both and error_of
 * helpers, and the results are compared with whole structs or whole JSON strings, so a change in
 * key order or escaping shows up as a failure.
 */
#include "morv_k8s/api/kube_meta.hpp"

#include <gtest/gtest.h>

#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

using api::testing::decode_both;
using api::testing::error_of;
using namespace std::chrono;

// The nanoseconds are added to the seconds, also before the epoch: at(-1, 500000000) is half a
// second before 1970.
Time at(std::int64_t secs, std::int64_t nanos = 0) {
  return Time{seconds{secs}} + nanoseconds{nanos};
}

TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<Time> time;
  };
  // Several rows spell the same instant, 1714564807, in different ways; 14:30:07+02:30 is 12:00:07
  // in UTC. The tenth fraction digit in the fourth row has to vanish without rounding.
  const Case cases[] = {
      {"2024-05-01T12:00:07Z", at(1714564807)},
      {"2024-05-01t12:00:07z", at(1714564807)},
      {"2024-05-01T12:00:07.999999999Z", at(1714564807, 999999999)},
      {"2024-05-01T12:00:07.5123456789Z", at(1714564807, 512345678)},
      {"2024-05-01T14:30:07+02:30", at(1714564807)},
      {"2024-05-01T10:00:07.25-02:00", at(1714564807, 250000000)},
      {"1970-01-01T00:00:00Z", at(0)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:60Z", std::nullopt},
      {"2024-05-01T12:00:07", std::nullopt},
      {"2024-05-01 12:00:07Z", std::nullopt},
      {"2024-05-01T12:00:07.Z", std::nullopt},
      {"2024-05-01T12:00:07+0200", std::nullopt},
      {"2024-05-01T12:00:07Zx", std::nullopt},
      {"24-05-01T12:00:07Z", std::nullopt},
      {"", std::nullopt},
      // Outside what a nanosecond instant can hold.
      {"1012-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  // The input text is attached so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.time) << c.text;

  EXPECT_EQ(format_time(at(1714564807)), "2024-05-01T12:00:07Z");
  EXPECT_EQ(format_time(at(1714564807, 999999999)), "2024-05-01T12:00:07Z");  // truncated
  // Rounding toward zero would print 1970-01-01T00:00:00Z here.
  EXPECT_EQ(format_time(at(-1, 500000000)), "1969-12-31T23:59:59Z");
}

TEST(ConditionJson, DecodeAndEncode) {
  // The keys are deliberately out of output order, and the fraction .75 must survive decoding but
  // not encoding.
  const char* doc = R"({"type":"Accepted","status":"True","reason":"Accepted","message":"",)"
                    R"("observedGeneration":3,"lastTransitionTime":"2024-05-01T12:00:07.75Z"})";
  auto c = decode_both<Condition>(doc);
  ASSERT_TRUE(c.has_value()) << c.error();
  // The initializers follow the declaration order of Condition, so the two "Accepted" strings are
  // reason and type.
  EXPECT_EQ(*c, (Condition{at(1714564807, 750000000), "", 3, "Accepted", "True", "Accepted"}));
  std::string out;
  serialize(*c, out);
  EXPECT_EQ(out,
            R"({"lastTransitionTime":"2024-05-01T12:00:07Z","message":"","observedGeneration":3,)"
            R"("reason":"Accepted","status":"True","type":"Accepted"})");

  // Unsetting the generation must remove its key altogether, comma included, and the line break
  // must come out escaped.
  c->observedGeneration.reset();
  c->message = "line\nbreak";
  out.clear();
  serialize(*c, out);
  EXPECT_EQ(out, R"({"lastTransitionTime":"2024-05-01T12:00:07Z","message":"line\nbreak",)"
                 R"("reason":"Accepted","status":"True","type":"Accepted"})");

  // Three different failures: a missing key, a string that is no timestamp, and a value that is
  // not a string.
  EXPECT_EQ(
      error_of<Condition>(
          R"({"status":"True","reason":"r","message":"","lastTransitionTime":"2024-05-01T12:00:07Z"})"),
      "missing field `type`");
  EXPECT_EQ(
      error_of<Condition>(
          R"({"type":"A","status":"True","reason":"r","message":"","lastTransitionTime":"yesterday"})"),
      R"(invalid value: string "yesterday", expected an RFC 3339 date and time)");
  EXPECT_EQ(error_of<Condition>(
                R"({"type":"A","status":"True","reason":"r","message":"","lastTransitionTime":0})"),
            "invalid type: integer `0`, expected an RFC 3339 date and time");
}

TEST(ObjectMetaJson, DecodeSkipsUnknownKeysAndEncodesSetFields) {
  // The label b occurs twice and the later value must win, while managedFields must be skipped
  // with its nested content.
  auto m = decode_both<ObjectMeta>(
      R"({"name":"gw","namespace":"ns","generation":2,"labels":{"b":"1","a":"2","b":"3"},)"
      R"("creationTimestamp":"2024-05-01T12:00:07Z","managedFields":[{"x":{}}],"uid":"u"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->name, "gw");
  EXPECT_EQ(m->namespace_, "ns");
  EXPECT_EQ(m->generation, 2);
  EXPECT_EQ(m->labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(m->creationTimestamp, at(1714564807));
  std::string out;
  serialize(*m, out);
  // Fields absent from the input, such as annotations and resourceVersion, leave no trace, not
  // even null.
  EXPECT_EQ(out, R"({"creationTimestamp":"2024-05-01T12:00:07Z","generation":2,)"
                 R"("labels":{"a":"2","b":"3"},"name":"gw","namespace":"ns","uid":"u"})");

  // Errors inside a map's values and errors about the field's own type are both reported, and a
  // fractional generation is refused instead of truncated.
  EXPECT_EQ(error_of<ObjectMeta>(R"({"labels":{"a":1}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<ObjectMeta>(R"({"labels":[]})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of<ObjectMeta>(R"({"generation":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
}

TEST(LabelSelectorJson, Decode) {
  auto s = decode_both<LabelSelector>(
      R"({"matchExpressions":[{"key":"env","operator":"NotIn","values":["a","b"]},)"
      R"({"key":"tier","operator":"Exists"}]})");
  ASSERT_TRUE(s.has_value()) << s.error();
  // An absent key must stay distinguishable from an empty map.
  EXPECT_FALSE(s->matchLabels.has_value());
  ASSERT_EQ(s->matchExpressions->size(), 2u);
  EXPECT_EQ(s->matchExpressions->at(1), (LabelSelectorRequirement{"tier", "Exists", std::nullopt}));
  // A required key missing from a nested list element fails the whole selector.
  EXPECT_EQ(error_of<LabelSelector>(R"({"matchExpressions":[{"key":"k"}]})"),
            "missing field `operator`");
}

}  // namespace
}  // namespace morv_k8s::api
