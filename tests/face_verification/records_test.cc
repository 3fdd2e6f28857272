// Reply dictionaries onto records and records onto parameters: where each reply value lands,
// what is left out, and in which order fields are sent.

#include <gtest/gtest.h>

#include <string>

#include "face_verification/NQFaceApiModel.h"
#include "face_verification/NQFaceRecords.h"

namespace mvs {
namespace {

struct ReplyCase {
  // One reply and the fields it must lead to; std::nullopt means the field has to stay unset.
  const char* label;
  const char* reply;
  std::optional<std::string> code;
  std::optional<std::string> csrfToken;
  std::optional<std::string> activeType;
  const char* otherKey;  // a key expected in otherInfo, or nullptr
};

TEST(NQFaceRecords, LoginReplyFieldsLandWhereverTheyStand) {
  // Numbers turn into text (0 becomes "0", -1 becomes "-1"), while objects and booleans meant for
  // a text field are put aside as unknown. Entries take effect in the order they stand, so a
  // "code" inside a later "result" replaces the "1" before it with "0".
  const ReplyCase cases[] = {
      {"top and result", R"({"code":"0","result":{"csrfToken":"t1","activeType":"123"}})", "0", "t1", "123", nullptr},
      {"null ignored", R"({"code":"0","csrfToken":null,"activeType":"2"})", "0", std::nullopt, "2", nullptr},
      {"unknown key", R"({"code":"7","extra":{"a":1}})", "7", std::nullopt, std::nullopt, "extra"},
      {"numeric code", R"({"code":0,"csrfToken":"t"})", "0", "t", std::nullopt, nullptr},
      {"negative number", R"({"code":-1})", "-1", std::nullopt, std::nullopt, nullptr},
      {"object in a text field", R"({"code":"0","csrfToken":{"x":1}})", "0", std::nullopt, std::nullopt, "csrfToken"},
      {"bool in a text field", R"({"activeType":true})", std::nullopt, std::nullopt, std::nullopt, "activeType"},
      {"result not an object", R"({"code":"1","result":"x"})", "1", std::nullopt, std::nullopt, "result"},
      {"result wins when later", R"({"code":"1","result":{"code":"0"}})", "0", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NQFaceOpenApiResponseModel reply;
    reply.fillWithPatameters(NQJson::parse(c.reply));
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.csrfToken, c.csrfToken);
    EXPECT_EQ(reply.activeType, c.activeType);
    if (c.otherKey) {
      EXPECT_TRUE(reply.otherInfo().contains(c.otherKey)) << reply.otherInfo().dump();
    }
    else EXPECT_FALSE(reply.otherInfo().contains("result"));
  }
}

TEST(NQFaceRecords, PlainRecordKeepsResultAsUnknownKey) {
  // Only reply records unwrap "result".
  NQFaceDataHelperModel base;
  base.fillWithPatameters(NQJson::parse(R"({"result":{"name":"x"},"appId":"a"})"));
  // The name inside "result" is not picked up, because a plain record treats that key as unknown
  // and keeps the object whole.
  EXPECT_FALSE(base.name.has_value());
  EXPECT_EQ(base.appId, "a");
  EXPECT_EQ(base.valueForUndefinedKey("result"), NQJson::parse(R"({"name":"x"})"));
  EXPECT_TRUE(base.valueForUndefinedKey("absent").is_null());
}

TEST(NQFaceRecords, ToParametersWalksMostDerivedFirstInDeclarationOrder) {
  NQFaceUploadResponseModel reply;
  // The keys come in exactly the reverse of the expected output, so the order sent cannot have
  // been copied from the input.
  reply.fillWithPatameters(NQJson::parse(
      R"({"transactionTime":"t","msg":"m","code":"0","bizSeqNo":"b","retry":"1","sign":"s","faceMsg":"f","faceCode":"1"})"));
  // Compared as text because the order of the fields matters: the upload reply's own fields first,
  // the inherited ones after them.
  EXPECT_EQ(reply.toParameters().dump(),
            R"({"faceCode":"1","faceMsg":"f","sign":"s","retry":"1","bizSeqNo":"b","code":"0","msg":"m","transactionTime":"t"})");

  NQFaceActiveReqeustModel request;
  // Assigned in a different order from the one they are sent in, which shows that declaration
  // order decides.
  request.idNo = "1";
  request.csrfToken = "t";
  request.name = "n";
  EXPECT_EQ(request.toParameters().dump(), R"({"csrfToken":"t","name":"n","idNo":"1"})");
  // With nothing set the result is an empty object, not null.
  EXPECT_EQ(NQFaceUploadReqeustModel().toParameters(), NQJson::object());
}

TEST(NQFaceRecords, TextJsonCannotCarryIsLeftOut) {
  NQFaceDataLoginRequestModel request;
  // The bytes 0xff and 0xfe do not occur in valid UTF-8, and the JSON library refuses by default
  // to write such text. Dropping this one field lets the rest of the request go out.
  request.name = std::string("\xff\xfe", 2);
  request.idNo = "110";
  EXPECT_EQ(request.toParameters().dump(), R"({"idNo":"110"})");
}

TEST(NQFaceRecords, ModelWithParametersFillsANewRecord) {
  auto lips = NQFaceApiModel::modelWithParameters<NQFaceLipsResponseModel>(NQJson::parse(R"({"lips":"1 2 3 4"})"));
  EXPECT_EQ(lips.lips, "1 2 3 4");
  NQFaceLipsResponseModel untouched;
  // An array has no keys to fill from, so the record stays as it was and nothing is thrown.
  untouched.fillWithPatameters(NQJson::array({1, 2}));
  EXPECT_TRUE(untouched.toParameters().empty());
}

TEST(NQFaceRecords, ArrayElementClassMustBeARecord) {
  NQFaceApiResponseModel reply;
  // An empty name, a type that is not a record and an unknown class are refused alike, at
  // registration and before any reply is read.
  for (const char* bad : {"", "std::string", "NQFaceMissing"}) {
    try {
      reply.setDataModel(bad, "items");
      ADD_FAILURE() << bad;
    } catch (const NQException& e) {
      EXPECT_STREQ(e.what(), "Class should be sub-class of NQFaceApiModel!");
      EXPECT_STREQ(NQException::name(), "NQException");
    }
  }
  reply.setDataModel("NQFaceLipsResponseModel", "items");
  // The 7 is not an object and is skipped, so three elements give two records. "other" has no
  // class registered and stays as raw JSON.
  reply.fillWithPatameters(NQJson::parse(R"({"items":[{"lips":"1234"},7,{"code":"3"}],"other":[5]})"));
  const auto* items = reply.recordsForKey("items");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  // The cast holds because the class registered for "items" is the one the elements are made as.
  EXPECT_EQ(static_cast<NQFaceLipsResponseModel&>(*(*items)[0]).lips, "1234");
  EXPECT_EQ(static_cast<NQFaceLipsResponseModel&>(*(*items)[1]).code, "3");
  EXPECT_EQ(reply.valueForUndefinedKey("other"), NQJson::array({5}));

  // Nothing convertible: the array is kept as received.
  NQFaceApiResponseModel second;
  second.setDataModel("NQFaceLipsResponseModel", "items");
  second.fillWithPatameters(NQJson::parse(R"({"items":[1,2]})"));
  // No record could be made, so there is no list at all, not an empty one, and a caller has to
  // check for nullptr.
  EXPECT_EQ(second.recordsForKey("items"), nullptr);
  EXPECT_EQ(second.valueForUndefinedKey("items"), NQJson::array({1, 2}));
}

}  // namespace
}  // namespace mvs
