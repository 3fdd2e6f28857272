// Request values as text, the library's JSON text form, the device model name and the rule
// for service addresses.

#include <gtest/gtest.h>

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "core/UserUtils.h"
#include "platform/fixed_device_info.h"

namespace mvs {
namespace {

// Runs four helpers on fixed inputs and compares exact results: a value turned into text, JSON
// turned into indented text, a machine identifier turned into a model name, and a service address
// accepted or refused. No state passes from one test to the next. Where a loop walks a table, the
// failing input is printed, so one wrong row is named and the others still run.
TEST(IsVaildStr, Values) {
  using J = nlohmann::json;
  // Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. -0.4 rounds to zero and keeps
  // its sign.
  struct Case {
    J value;
    std::string expected;
  } cases[] = {
      {J(12345678901LL), "12345678901"}, {J(2.5), "2"},   {J(3.5), "4"},  {J(3.7), "4"}, {J(-0.4), "-0"},
      {J(true), "1"},                    {J(false), "0"}, {J(nullptr), ""}, {J(""), ""}, {J("abc"), "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(isVaildStr(c.value), c.expected) << c.value.dump();
  // An empty optional gives the same empty text as JSON null.
  EXPECT_EQ(isVaildStr(std::optional<std::string>()), "");
  EXPECT_EQ(isVaildStr(std::optional<std::string>("x")), "x");
  EXPECT_EQ(isVaildStr(7), "7");
}

TEST(ObjectToJSONString, PrettyTextInMemberOrder) {
  using O = nlohmann::ordered_json;
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O{{"voucherId", "V123"}}), "{\n  \"voucherId\" : \"V123\"\n}");
  // ordered_json keeps insertion order, so "z" stays ahead of "a"; an empty object stays on one
  // line.
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O{{"z", 1}, {"a", O::array({true, nullptr, O::object()})}}),
            "{\n  \"z\" : 1,\n  \"a\" : [\n    true,\n    null,\n    {}\n  ]\n}");
  // UTF-8 stays as it is; quotes and control characters are escaped.
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O{{"名", "张\"三\n"}}), "{\n  \"名\" : \"张\\\"三\\n\"\n}");
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O::array()), "[]");
  // A text that is not UTF-8, as a value or as a key, cannot be written.
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O{{"k", "\xc3"}}), std::nullopt);
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(O{{"\xff", 1}}), std::nullopt);
  // Plain nlohmann::json sorts its keys, so "b" then "a" comes out as "a" then "b".
  EXPECT_EQ(MERQCommonFunction::objectToJSONString(nlohmann::json{{"b", 1}, {"a", 2}}),
            "{\n  \"a\" : 2,\n  \"b\" : 1\n}");
}

TEST(UserUtils, ModelNames) {
  // The match is exact: "iPhone9,4" is translated, while "iPhone9,3" is not known and comes back
  // unchanged, as does the empty text.
  struct Case {
    const char* machine;
    const char* model;
  } cases[] = {
      {"iPhone9,4", "iPhone7Plus"}, {"iPhone9,3", "iPhone9,3"},     {"iPhone11,2", "iPhone11,2"},
      {"iPhone10,6", "iPhoneX"},    {"iPad4,9", "iPadmini3"},       {"iPod7,1", "iPodTouch6G"},
      {"x86_64", "iPhoneSimulator"}, {"i386", "iPhoneSimulator"},   {"aarch64", "aarch64"},
      {"", ""},
  };
  for (const Case& c : cases) {
    platform::FixedDeviceInfo device;
    device.machineName = c.machine;
    EXPECT_EQ(UserUtils::getCurrentDeviceModel(device), c.model) << c.machine;
  }
}

// The whole host must be loopback for plain http, so 127.0.0.1.evil.cn is refused despite how it
// begins.
TEST(ServiceAddress, HttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://ca.example.cn", true},     {"HTTPS://ca.example.cn/base", true}, {"http://127.0.0.1:8080", true},
      {"http://[::1]:8443", true},         {"http://localhost", true},           {"http://ca.example.cn", false},
      {"http://127.0.0.1.evil.cn", false}, {"ftp://ca.example.cn", false},       {"ca.example.cn", false},
      {"https://", false},                 {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MERQSignManager::isAllowedServiceURL(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace mvs
