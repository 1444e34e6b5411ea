/*
 * Runs both parsers and the lookup helpers on small documents, then on nesting at and far beyond
 * the limit. Failures are expected as returned errors, so an exception escaping a parser would
 * fail a test.
 */
#include "common/base/json.h"

#include <gtest/gtest.h>

namespace quillon::base {
namespace {

TEST(JsonTest, FindKeyFoldLastMatchWins) {
  // Input order only survives in ordered documents, which record decoding uses.
  auto v = ParseOrderedJson(R"({"Local":"a","LOCAL":"b","other":1})");
  ASSERT_TRUE(v.has_value());
  const OrderedJson* found = FindKeyFold(*v, "local");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "b");
  EXPECT_EQ(FindKeyFold(*v, "missing"), nullptr);
  // A value that is not an object gives nullptr as well, so callers need no type check first.
  EXPECT_EQ(FindKeyFold(Json::array(), "x"), nullptr);
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto bad = ParseJson("{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("invalid json"), std::string::npos);
  // "b" stands before "a" on purpose: a Json would sort the keys and print them the other way
  // round.
  auto ordered = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

TEST(JsonTest, KindNames) {
  EXPECT_EQ(JsonKindName(Json("x")), "string");
  // Integers and floats share the name "number".
  EXPECT_EQ(JsonKindName(Json(1.5)), "number");
  EXPECT_EQ(JsonKindName(Json(true)), "bool");
  EXPECT_EQ(JsonKindName(Json(nullptr)), "null");
}

}  // namespace
}  // namespace quillon::base

namespace quillon::base {
namespace {

TEST(JsonTest, EveryParserRefusesDeepNesting) {
  std::string deep(100000, '{');  // not even JSON: the depth is found first
  std::string arrays = std::string(5000, '[') + std::string(5000, ']');
  std::string objects;
  // Builds 5000 nested objects around the value 1. Like the arrays, this is well-formed JSON, so
  // depth is the only ground for refusing it.
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(5000, '}');
  for (const std::string& text : {arrays, objects, deep}) {
    auto plain = ParseJson(text);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(Is(plain.error(), ErrJsonTooDeep()));
    auto ordered = ParseOrderedJson(text);
    ASSERT_FALSE(ordered);
    EXPECT_TRUE(Is(ordered.error(), ErrJsonTooDeep()));
  }
  // Exactly 256 levels, the deepest nesting accepted; one more bracket would fail.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  auto parsed = ParseJson(ok);
  ASSERT_TRUE(parsed);
  // What is accepted converts and prints without trouble.
  EXPECT_EQ(Json(*ParseOrderedJson(ok)).dump(), ok);
}

}  // namespace
}  // namespace quillon::base
