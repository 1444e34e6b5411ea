/*
 * Checks how JSON request bodies are bound to records: key matching, error texts, content types
 * and the nesting limit. Outer has a field for each main kind the decoder handles, with Inner as a
 * nested record, and both publish their schema through BindSchemaOf. Most tests go through the
 * Bind helper or BindJSON, which run the type check, the parser and the schema in that order; the
 * duplicate key test parses and applies a schema by hand.
 */
#include "common/httpx/bind.h"

#include <gtest/gtest.h>

namespace quillon::httpx {
namespace {

struct Inner {
  std::string name;
  int count = 0;
};
// The binder finds this overload through the argument's type and passes a null pointer, so the
// parameter is only a tag and must not be read. The static keeps one schema for all calls.
const BindSchema<Inner>& BindSchemaOf(const Inner*) {
  static const auto s = BindSchema<Inner>("Inner").Field("name", &Inner::name).Field("count", &Inner::count);
  return s;
}

struct Outer {
  std::string url;
  bool is_live = false;
  // Starts at a value other than zero, so a test can tell a missing key from one that reset the
  // field.
  int64_t page = 7;
  double ratio = 0;
  std::vector<std::string> headers;
  std::map<std::string, std::string> settings;
  std::optional<Inner> inner;
  base::Json raw;
};
// Fields are decoded in the order listed here, not in the order of the body, and the first failure
// ends the binding. A row that tests a later field must therefore give a good url first.
const BindSchema<Outer>& BindSchemaOf(const Outer*) {
  static const auto s = BindSchema<Outer>("Outer")
                            .Field("url", &Outer::url, kRequired)
                            .Field("isLive", &Outer::is_live)
                            .Field("page", &Outer::page)
                            .Field("ratio", &Outer::ratio)
                            .Field("headers", &Outer::headers)
                            .Field("settings", &Outer::settings)
                            .Field("inner", &Outer::inner)
                            .Field("raw", &Outer::raw);
  return s;
}

// Sets no Content-Type, so the type check passes and the result depends on the body alone.
base::Status Bind(std::string_view body, Outer& out) {
  Request req;
  req.SetBody(std::string(body));
  return BindJSON(req, out);
}

TEST(Bind, DecodesFieldsWithKeysInAnyCase) {
  Outer o;
  auto st = Bind(R"({"URL":"http://x","islive":true,"Ratio":0.5,"headers":["a: b"],
                     "settings":{"k":"v"},"INNER":{"Name":"n","count":3},"raw":[1,{"z":2}],"unknown":1})",
                 o);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(o.url, "http://x");
  EXPECT_TRUE(o.is_live);
  EXPECT_EQ(o.page, 7);  // missing keys keep their value
  EXPECT_EQ(o.ratio, 0.5);
  EXPECT_EQ(o.headers, std::vector<std::string>{"a: b"});
  EXPECT_EQ(o.settings.at("k"), "v");
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->name, "n");
  EXPECT_EQ(o.inner->count, 3);
  EXPECT_EQ(o.raw.dump(), R"([1,{"z":2}])");
}

TEST(Bind, Failures) {
  // The rows follow the stages of binding: empty text, bad syntax, a top level that is no object,
  // a field of the wrong kind, then a required field without a value. A null url counts as
  // missing. In the nested row the error says Inner.count, because the inner schema builds the
  // path from its own record name.
  struct Case {
    const char* body;
    const char* want;  // prefix of the error
  } cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"{bad json", "invalid JSON: "},
      {"[1,2]", "json: cannot unmarshal array into Outer of type object"},
      {"null", "json: cannot unmarshal null into Outer of type object"},
      {R"({"url":5})", "json: cannot unmarshal number 5 into Outer.url of type string"},
      {R"({"url":"u","page":1.5})", "json: cannot unmarshal number 1.5 into Outer.page of type integer"},
      {R"({"url":"u","isLive":"yes"})", "json: cannot unmarshal string into Outer.isLive of type bool"},
      {R"({"url":"u","inner":{"count":"3"}})", "json: cannot unmarshal string into Inner.count of type integer"},
      {R"({})", "Key: 'Outer.url' Error:Field validation for 'url' failed on the 'required' tag"},
      {R"({"url":""})", "Key: 'Outer.url' Error:Field validation for 'url' failed"},
      {R"({"url":null})", "Key: 'Outer.url' Error:Field validation for 'url' failed"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = Bind(c.body, o);
    ASSERT_FALSE(st) << c.body;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << c.body << " -> " << st.error().Message();
  }
}

TEST(Bind, DuplicateKeysInDifferentCaseTakeTheLast) {
  struct One {
    std::string key;
  };
  // A schema can also be applied directly.
  static const auto schema = BindSchema<One>("One").Field("apiKey", &One::key);
  One o;
  // To the parser these are two different keys, so both survive parsing; it is the lookup without
  // letter case that has to settle on the later one.
  auto v = ParseBody(R"({"apikey":"first","APIKEY":"second"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(schema.Decode(*v, o));
  EXPECT_EQ(o.key, "second");
}

}  // namespace
}  // namespace quillon::httpx

namespace quillon::httpx {
namespace {

// The whole media type is compared, so "application/jsonp" fails although it begins like the
// accepted one, and a JSON type named in a parameter does not count. An empty header differs from
// no header: nullptr binds, "" does not.
TEST(Bind, OnlyJSONBodiesOrBodiesWithoutAType) {
  struct Case {
    const char* content_type;  // nullptr: no header
    bool binds;
  } cases[] = {
      {nullptr, true},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"text/plain", false},
      {"text/plain;charset=UTF-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"text/plain; x=application/json", false},
      {"application/jsonp", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Request req;
    // The body binds to Outer in every row, which leaves the content type as the only possible
    // cause of a failure.
    req.SetBody(R"({"url":"u"})");
    if (c.content_type) req.MutableHeader().Add("Content-Type", c.content_type);
    Outer o;
    auto st = BindJSON(req, o);
    EXPECT_EQ(st.has_value(), c.binds) << (c.content_type ? c.content_type : "(none)");
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrUnsupportedBodyType())) << st.error().Message();
    }
  }
}

TEST(Bind, DeepNestingIsRefusedBeforeParsing) {
  // Opening and closing brackets match in number, so the text is valid JSON and only its depth can
  // make it fail.
  auto nested = [](size_t depth, char open, char close) {
    return R"({"url":"u","raw":)" + std::string(depth, open) + std::string(depth, close) + "}";
  };
  Outer o;
  // The outer object is one level.
  EXPECT_TRUE(Bind(nested(base::kMaxJsonDepth - 1, '[', ']'), o));
  // With the outer object, kMaxJsonDepth brackets make kMaxJsonDepth + 1 levels, the smallest
  // depth refused. The far larger depth must give the same error.
  for (size_t depth : {size_t(base::kMaxJsonDepth), size_t(100000)}) {
    auto st = Bind(nested(depth, '[', ']'), o);
    ASSERT_FALSE(st) << depth;
    EXPECT_TRUE(base::Is(st.error(), base::ErrJsonTooDeep())) << st.error().Message();
  }
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(Bind(R"({"url":"u\"[[[[","raw":")" + std::string(100000, '[') + "\"}", o));
}

}  // namespace
}  // namespace quillon::httpx
