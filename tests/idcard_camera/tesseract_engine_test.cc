// The Tesseract stand-in behind the manager, on clean renders of fictitious cards cut out of
// camera frames as the frame analysis cuts them.
#include "idcard_camera/tesseract/tesseract_id_card_engine.h"

#include <gtest/gtest.h>

#include "idcard_camera/yunmai_manager.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace mvs {
namespace {

using platform::Image;

// Checks the Tesseract engine through the manager: a rendered card is placed in a camera frame,
// cut to the guide and passed to checkIDCardWith, and the parsed fields are compared with the
// holder's. The engine factory and the shared manager are process-wide state, so the fixture
// replaces both before a test and restores the placeholder after it. The last test needs neither
// photos nor the fixture, as it works on text alone.
class TesseractEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    YunMaiManager::setEngineFactory(&TesseractIdCardEngine::create);
    // Reset comes after the factory is set, so that the manager made next takes its engine from
    // the new factory.
    YunMaiManager::resetSharedInstanceForTesting();
    ASSERT_NE(YunMaiManager::shareInstance().ymIDCardEngine(), nullptr);
  }
  void TearDown() override {
    YunMaiManager::setEngineFactory(&YMIDCardPlaceholderEngine::create);
    YunMaiManager::resetSharedInstanceForTesting();
  }
  // A missing photo is recorded by EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the render then goes on with an empty image.
  static Image portraitCrop(const test::CardHolder& h) {
    auto photo = Image::readFile(test::photoPath(h.photo));
    EXPECT_TRUE(photo.has_value());
    return test::guideCrop(test::frameWithCard(test::renderCardFace(h, photo.value_or(Image()))));
  }
};

TEST_F(TesseractEngine, ReadsEveryFieldOfBothSidesOfCleanCards) {
  MVS_SKIP_WITHOUT_PHOTOS();
  for (int i : {0, 1}) {
    test::CardHolder h = test::fictitiousHolder(i);
    IDinfo face = YunMaiManager::shareInstance().checkIDCardWith(portraitCrop(h));
    EXPECT_TRUE(face.isSuccess()) << i;
    EXPECT_EQ(face.type, 1) << i;
    EXPECT_EQ(face.name, h.name) << i;
    EXPECT_EQ(face.sex, h.sex) << i;
    EXPECT_EQ(face.folk, h.folk) << i;
    EXPECT_EQ(face.birthday, std::to_string(h.birthYear) + "年" + std::to_string(h.birthMonth) + "月" +
                                 std::to_string(h.birthDay) + "日")
        << i;
    EXPECT_EQ(face.address, h.address) << i;
    EXPECT_EQ(face.cardNo, h.number) << i;

    IDinfo back = YunMaiManager::shareInstance().checkIDCardWith(
        test::guideCrop(test::frameWithCard(test::renderCardBack(h))));
    EXPECT_TRUE(back.isSuccess()) << i;
    EXPECT_EQ(back.type, 2) << i;
    EXPECT_EQ(back.issue, h.authority) << i;
    EXPECT_EQ(back.valid, h.validity) << i;
  }
}

TEST_F(TesseractEngine, WrongNumberNeverPassesAndAnEmptyDeskReadsNothing) {
  MVS_SKIP_WITHOUT_PHOTOS();
  test::CardHolder h = test::fictitiousHolder(0);
  // A final '0' becomes '1' and anything else, X included, becomes '0', so the character always
  // changes.
  h.number.back() = h.number.back() == '0' ? '1' : '0';  // breaks the check character
  IDinfo info = YunMaiManager::shareInstance().checkIDCardWith(portraitCrop(h));
  EXPECT_FALSE(info.isSuccess());
  // A failed reading has type 0, not 1 or 2, yet keeps the fields it parsed, such as the name.
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.name, h.name);

  IDinfo desk = YunMaiManager::shareInstance().checkIDCardWith(
      test::guideCrop(test::frameWithCard(Image(), {.present = false})));
  EXPECT_FALSE(desk.isSuccess());
  EXPECT_TRUE(desk.name.empty() && desk.issue.empty());
}

TEST(TesseractEngineItems, ValuesKeepCommasAndColonsThroughTheParser) {
  // Commas and colons turn full-width and the quote is dropped, because all three are delimiters
  // in the Key:"value" text that handlerInfo parses.
  EXPECT_EQ(TesseractIdCardEngine::itemValue("a,b:c\"d"), "a，b：cd");
  std::string text = "Name:\"" + TesseractIdCardEngine::itemValue("韩明远") + "\",Address:\"" +
                     TesseractIdCardEngine::itemValue("虚构省,示例市:88号") + "\"";
  IDinfo info = YunMaiManager::handlerInfo(text);
  EXPECT_EQ(info.address, "虚构省，示例市：88号");
  EXPECT_EQ(TesseractIdCardEngine::create(1, 1), nullptr);
}

}  // namespace
}  // namespace mvs
