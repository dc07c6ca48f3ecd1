/*
 * Covers the JSON layer from text to tree and back. The first tests fix which whole texts parse
 * and that the parsed document keeps repeated names, which the later checks for duplicates rely
 * on. The field tests then read a sample record with strict type rules, and the tag tests look up
 * the single string member `t`. The last tests pin the two output forms, sorted for generic values
 * and in insertion order for ordered ones.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vxr::core::json {
namespace {

// Gives `levels` arrays inside one another: nested(2) is "[[]]".
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonParse, AcceptsAndRefusesWholeTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Whitespace is the only thing allowed around the one value; even a NUL after it is refused, so
  // the text is not cut off there as a C string would be. The two nested rows sit on either side
  // of the depth limit: kMaxDepth levels pass and one more fails.
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"a":1})", false},
      {R"({"a":1})" + std::string("\v"), false},
      {R"({"a":1})" + std::string(1, '\0'), false},
      {R"({"a":1})" + std::string(1, '\0') + "junk", false},
      {std::string(R"({"a":")") + '\0' + R"("})", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {R"({"a":1)", false},
      {R"({"a":1,})", false},
      {R"({"a":/*c*/1})", false},
      {"{\"a\":\"\xC3\"}", false},       // truncated UTF-8
      {R"({"a":"\ud800"})", false},     // lone surrogate
      {R"({"a":1e400})", false},        // not a finite number
      {nested(kMaxDepth), true},
      {nested(kMaxDepth + 1), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the deeply nested rows do not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(parse(c.text).has_value(), c.ok);
  }
}

TEST(JsonParse, KeepsRepeatedNamesAndTheirOrder) {
  auto doc = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(doc);
  // Both `b` members count; a map with unique names would hold 2.
  ASSERT_EQ(doc->size(), 3u);
  std::string keys;
  for (const auto& [k, v] : doc->get_ref<const Doc::object_t&>()) keys += k;
  EXPECT_EQ(keys, "bab");
  // As a generic tree the last one wins and names sort.
  EXPECT_EQ(dump(to_value(*doc)), R"({"a":2,"b":3})");
}

// One record of every member kind, read through Fields.
struct Sample {
  // Several defaults differ from the zero value (7, "default", true), so a test can tell an
  // untouched field from one that was overwritten with zero.
  std::uint8_t b = 0;
  std::uint32_t u32 = 7;
  std::uint64_t u64 = 0;
  double x = 0;
  std::string s = "default";
  bool flag = true;
  std::optional<std::string> opt;
  std::vector<std::string> list;
  Value data;
};

Status read_json(const Doc& doc, Sample& out) {
  Fields f(doc);
  // Only `b` is required, which is why nearly every row of the type table starts with it.
  f.required("b", out.b)
      .optional("u32", out.u32)
      .optional("u64", out.u64)
      .optional("x", out.x)
      .optional("s", out.s)
      .optional("flag", out.flag)
      .optional("opt", out.opt)
      .optional("list", out.list)
      .optional("data", out.data);
  return f.status();
}

TEST(JsonFields, TypeRules) {
  struct Case {
    std::string members;  // after "b":1 unless the case sets b itself
    bool ok;
  };
  // Integers go by how they are written, not by their value: 1.0, 1e0 and -0 are refused although
  // they equal whole numbers, and 1.7e9 fails where 1700000000 passes. A double takes an integer
  // as well. Null suits only the optional string and the free-form value. Ranges end at the type's
  // maximum: 255 passes for `b`, 256 does not.
  const Case cases[] = {
      {R"("b":255)", true},
      {R"("b":256)", false},
      {R"("b":1.0)", false},
      {R"("b":1e0)", false},
      {R"("b":-1)", false},
      {R"("b":-0)", false},
      {R"("b":null)", false},
      {R"("b":true)", false},
      {R"("b":"1")", false},
      {R"("b":1,"u32":4294967295)", true},
      {R"("b":1,"u32":4294967296)", false},
      {R"("b":1,"u64":18446744073709551615)", true},
      {R"("b":1,"u64":18446744073709551616)", false},
      {R"("b":1,"u64":1700000000)", true},
      {R"("b":1,"u64":1700000000.0)", false},
      {R"("b":1,"u64":1.7e9)", false},
      {R"("b":1,"x":1)", true},
      {R"("b":1,"x":-2.5e-3)", true},
      {R"("b":1,"x":"1")", false},
      {R"("b":1,"s":null)", false},  // null refused although s has a default
      {R"("b":1,"flag":1)", false},
      {R"("b":1,"opt":null)", true},
      {R"("b":1,"opt":5)", false},
      {R"("b":1,"list":[])", true},
      {R"("b":1,"list":["a",1])", false},
      {R"("b":1,"list":null)", false},
      {R"("b":1,"data":null)", true},
      {R"("b":1,"b":1)", false},                          // declared member twice
      {R"("b":1,"zz":1,"zz":{"a":[1,{"q":null}]})", true},  // unknown members skipped
      {R"("b":1,"data":{"k":1,"k":2})", true},            // repeats allowed inside a value
      {R"("u32":1)", false},                              // required member missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The braces are added here, so a row lists only the members.
    auto r = read_text<Sample>("{" + c.members + "}");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
}

TEST(JsonFields, DefaultsConversionsAndLastWinsInValues) {
  // The members come in another order than Fields declares them, and the integer 3 must arrive as
  // the double 3.0.
  auto r = read_text<Sample>(R"({"data":{"k":1,"k":{"z":1,"a":2}},"x":3,"b":9})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->b, 9);
  EXPECT_EQ(r->u32, 7u);
  EXPECT_EQ(r->s, "default");
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->opt);
  EXPECT_EQ(r->x, 3.0);
  // The second `k` replaces the first as a whole, and its own members come out sorted.
  EXPECT_EQ(dump(r->data), R"({"k":{"a":2,"z":1}})");
}

TEST(JsonFields, RefusesNonObjects) {
  // Each of these is valid JSON on its own, so the refusal is about the top level not being an
  // object.
  for (const char* text : {"[1]", "\"b\"", "1", "null", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_text<Sample>(text));
  }
}

TEST(JsonTag, OneStringMemberT) {
  struct Case {
    const char* text;
    std::optional<std::string> tag;
  };
  // A repeated `t` gives no tag even when both values are equal.
  const Case cases[] = {
      {R"({"t":"ping"})", "ping"},
      {R"({"a":1,"t":"ping"})", "ping"},
      {R"({"t":"ping","t":"ping"})", std::nullopt},
      {R"({"t":3})", std::nullopt},
      {R"({"t":null})", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"(["ping"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse(c.text);
    // Every row has to parse, so a missing tag comes from tag() and not from a syntax error.
    ASSERT_TRUE(doc);
    auto t = tag(*doc);
    EXPECT_EQ(t ? std::optional(*t) : std::nullopt, c.tag);
  }
}

TEST(JsonDump, TreesSortedCompactWithNlohmannForms) {
  // Whole doubles keep their fraction (1.0, not 1) and -0.0 keeps its sign. NaN and infinity have
  // no JSON form and come out as null.
  Value v = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"m", Value::array({1.0, 0.1, -0.0})}};
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  v["i"] = std::numeric_limits<double>::infinity();
  v["s"] = "q\"b\\n\n\x01/\xC3\xA9\t";
  v["B"] = 1;  // upper case sorts before lower case by byte
  EXPECT_EQ(dump(v),
            R"({"B":1,"a":{"b":null,"y":true},"i":null,"m":[1.0,0.1,-0.0],"n":null,)"
            R"("s":"q\"b\\n\n\u0001/)"
            "\xC3\xA9"
            R"(\t","z":1})");
}

TEST(JsonDump, OrderedKeepsInsertionOrderAndNeverThrows) {
  Ordered o = Ordered::object();
  o["t"] = "x";
  o["b"] = 1u;
  o["a"] = "\xFF";  // invalid UTF-8 is replaced, not a failure
  // Names stay in the order t, b, a. The stray byte FF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(dump(o), "{\"t\":\"x\",\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_pretty(o, 2), "{\n  \"t\": \"x\",\n  \"b\": 1,\n  \"a\": \"\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace vxr::core::json
