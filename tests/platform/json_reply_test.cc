// The nesting and value bounds every service client applies before it parses a reply: counted
// in one pass, brackets and the like inside strings (escaped quotes and backslashes included)
// left out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "platform/json_reply.h"

namespace mvs::platform {
namespace {

std::string lists(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReply, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"scalar", "\"x\"", 0, true},
      {"one object", "{}", 1, true},
      {"object past a limit of 0", "{}", 0, false},
      {"lists at the limit", lists(3), 3, true},
      {"lists past the limit", lists(4), 3, false},
      {"mixed", R"({"a":[{"b":[1]}]})", 4, true},
      {"mixed past", R"({"a":[{"b":[[1]]}]})", 4, false},
      {"siblings do not add up", "[[],[],[],[]]", 2, true},
      {"brackets in a string", R"({"a":"[[[[{{{{"})", 1, true},
      {"escaped quote keeps the string open", R"({"a":"\"[[[["})", 1, true},
      {"escaped backslash closes it", R"({"a":"\\",)" + lists(2) + "}", 2, false},
      {"stray closers never go below zero", "]]]]" + lists(2), 2, true},
      {"unclosed", std::string(5, '['), 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonWithinBounds(c.text, c.limit), c.within);
  }
}

// Each text holds exactly `values`: within a bound of that many, past a bound of one fewer.
TEST(JsonReply, ValuesAndMemberNamesAreCounted) {
  struct Case {
    const char* name;
    std::string text;
    size_t values;
  } cases[] = {
      {"a lone number", "12345", 1},
      {"every kind of scalar", R"([1,-2.5e3,true,false,null,"a"])", 7},
      {"member names", R"({"a":1,"b":"x"})", 5},
      {"empty lists and objects", "[[],{},[]]", 4},
      {"white space between", " [ 1 ,\n\t2 ] ", 3},
      {"punctuation inside a text", R"(["[,{1 2}]:"])", 2},
      {"escaped quote", R"(["a\"b",1])", 3},
      {"escaped backslash", R"(["a\\",1])", 3},
      {"escaped backslash, then an escaped quote", R"(["a\\\"b",1])", 3},
      {"an unclosed text runs to the end", R"(["a,1,2,3)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(jsonWithinBounds(c.text, kMaxReplyDepth, c.values));
    EXPECT_FALSE(jsonWithinBounds(c.text, kMaxReplyDepth, c.values - 1));
  }
}

TEST(JsonReply, ParsedOnlyWithinTheBound) {
  // A list and its zeros: at the value bound, then one past it.
  std::string zeros = "[0" + std::string((kMaxReplyValues - 2) * 2, ',');
  for (size_t i = 3; i < zeros.size(); i += 2) zeros[i] = '0';
  zeros += "]";
  ASSERT_EQ(parseReplyJson<nlohmann::json>(zeros).value_or(nlohmann::json()).size(), kMaxReplyValues - 1);
  EXPECT_FALSE(parseReplyJson<nlohmann::json>(zeros.substr(0, zeros.size() - 1) + ",0]"));

  EXPECT_EQ(parseReplyJson<nlohmann::json>(lists(kMaxReplyDepth)), nlohmann::json::parse(lists(kMaxReplyDepth)));
  EXPECT_FALSE(parseReplyJson<nlohmann::json>(lists(kMaxReplyDepth + 1)));
  EXPECT_FALSE(parseReplyJson<nlohmann::ordered_json>(lists(1'000'000)));
  EXPECT_FALSE(parseReplyJson<nlohmann::json>("{\"a\":"));
  EXPECT_FALSE(parseReplyJson<nlohmann::json>(""));
  const std::string text = R"({"z":1,"a":2})";
  const Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(parseReplyJson<nlohmann::ordered_json>(bytes)->begin().key(), "z");
}

}  // namespace
}  // namespace mvs::platform
