// The nesting bound every service client applies before it parses a reply: counted in one pass,
// brackets inside strings (escaped quotes and backslashes included) left out.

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
    EXPECT_EQ(jsonNestingWithin(c.text, c.limit), c.within);
  }
}

TEST(JsonReply, ParsedOnlyWithinTheBound) {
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
