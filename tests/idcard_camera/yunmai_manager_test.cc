// The OCR door: the result-text parser with its two success rules, the orientation the engine
// is handed, and how the one engine is made and called.
#include "idcard_camera/yunmai_manager.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "testsupport/idcard/scripted_id_card.h"

namespace mvs {
namespace {

using platform::Image;
using platform::ImageOrientation;

// One row of the parser table. The expected strings are compared on failing rows too, because a
// refused text still leaves whatever fields it yielded in the result.
struct ParseCase {
  const char* label;
  std::string text;
  bool success;
  // 0 when neither rule accepts the text, 1 when name and card number carry it, 2 when the emblem
  // side does.
  int type;
  std::string name, cardNo, issue, valid;
};

// A non-empty name commits the text to the card number rule, so a valid emblem cannot rescue a
// 17-character number; only with an empty name is the emblem rule tried. Spaces go before the
// number is judged: "99000(wrong number)" shrinks from 19 characters to 18 and must be refused for
// its flag, while "9900(wrong number)" shrinks from 18 to 17.
TEST(YunMaiManagerParse, ItemsFieldsAndSuccessRules) {
  const std::string id18 = "990000199003071235";
  const ParseCase cases[] = {
      {"empty text", "", false, 0, "", "", "", ""},
      {"spaces, CR and LF dropped", "Name:\"A B\r\n\",CardNo:\"" + id18 + "\"", true, 1, "AB", id18, "", ""},
      {"comma inside a value empties it", "Name:\"韩,明\",CardNo:\"" + id18 + "\"", false, 0, "", id18, "", ""},
      {"colon inside a value empties it", "Name:\"韩:明\",CardNo:\"" + id18 + "\"", false, 0, "", id18, "", ""},
      {"item without colon and unknown key ignored",
       "Name\"x\",Nickname2:\"y\",Colour:\"z\",CardNo:\"" + id18 + "\"", false, 0, "", id18, "", ""},
      {"HolderName counts as Name", "HolderName:\"韩明远\",CardNo:\"" + id18 + "\"", true, 1, "韩明远", id18, "", ""},
      {"later item overwrites", "Name:\"甲\",Name:\"乙\",CardNo:\"" + id18 + "\"", true, 1, "乙", id18, "", ""},
      {"value without two quotes is empty", "Name:\"韩明远,CardNo:\"" + id18 + "\"", false, 0, "", id18, "", ""},
      {"name and 17 characters fail even with a valid emblem",
       "Name:\"韩\",CardNo:\"99000019900307123\",IssueAuthority:\"示例\",ValidPeriod:\"2015.01.01-2025.01.01\"",
       false, 0, "韩", "99000019900307123", "示例", "2015.01.01-2025.01.01"},
      {"18 characters flagged as a wrong number fail", "Name:\"韩\",CardNo:\"99000(wrong number)\"",
       false, 0, "韩", "99000(wrongnumber)", "", ""},
      {"flag text verbatim fails too", "Name:\"韩\",CardNo:\"9900(wrong number)\"", false, 0, "韩",
       "9900(wrongnumber)", "", ""},
      {"15 characters succeed", "Name:\"韩\",CardNo:\"990000900307123\"", true, 1, "韩", "990000900307123", "", ""},
      {"no name, emblem with period", "IssueAuthority:\"示例市公安局\",ValidPeriod:\"2015.01.01-2025.01.01\"",
       true, 2, "", "", "示例市公安局", "2015.01.01-2025.01.01"},
      {"short date form fails", "IssueAuthority:\"示例\",ValidPeriod:\"2015.1.1-2025.1.1\"", false, 0, "", "",
       "示例", "2015.1.1-2025.1.1"},
      {"start without '-' succeeds", "IssueAuthority:\"示例\",ValidPeriod:\"2015.01.01\"", true, 2, "", "",
       "示例", "2015.01.01"},
      {"long-term end accepted", "IssueAuthority:\"示例\",ValidPeriod:\"2015.01.01-长期\"", true, 2, "", "",
       "示例", "2015.01.01-长期"},
      {"month 13 fails", "IssueAuthority:\"示例\",ValidPeriod:\"2015.13.01-2025.13.01\"", false, 0, "", "",
       "示例", "2015.13.01-2025.13.01"},
      {"30 February fails", "IssueAuthority:\"示例\",ValidPeriod:\"2015.02.30-2025.02.28\"", false, 0, "", "",
       "示例", "2015.02.30-2025.02.28"},
      {"29 February of a leap year passes", "IssueAuthority:\"示例\",ValidPeriod:\"2016.02.29-2026.02.28\"", true,
       2, "", "", "示例", "2016.02.29-2026.02.28"},
      {"emblem without authority fails", "ValidPeriod:\"2015.01.01-2025.01.01\"", false, 0, "", "", "",
       "2015.01.01-2025.01.01"},
      {"empty name: the emblem rule decides",
       "Name:\"\",CardNo:\"" + id18 + "\",IssueAuthority:\"示例\",ValidPeriod:\"2015.01.01-2025.01.01\"", true, 2,
       "", id18, "示例", "2015.01.01-2025.01.01"},
  };
  // The checks are EXPECT, so one bad row does not hide the later ones; the label tells which row
  // failed.
  for (const ParseCase& c : cases) {
    IDinfo info = YunMaiManager::handlerInfo(c.text);
    EXPECT_EQ(info.isSuccess(), c.success) << c.label;
    EXPECT_EQ(info.type, c.type) << c.label;
    EXPECT_EQ(info.name, c.name) << c.label;
    EXPECT_EQ(info.cardNo, c.cardNo) << c.label;
    EXPECT_EQ(info.issue, c.issue) << c.label;
    EXPECT_EQ(info.valid, c.valid) << c.label;
  }
}

// Both sides are complete and valid here, yet the type is 1: the name rule takes precedence. The
// card number ends in X, which counts as its 18th character.
TEST(YunMaiManagerParse, EveryKeyReachesItsField) {
  IDinfo info = YunMaiManager::handlerInfo(
      "Name:\"韩明远\",Sex:\"男\",Folk:\"汉\",Birthday:\"1990-03-07\",Address:\"虚构省示例市\","
      "CardNo:\"99000019900307123X\",IssueAuthority:\"示例市公安局\",ValidPeriod:\"2015.01.01-2035.01.01\"");
  EXPECT_TRUE(info.isSuccess());
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.sex, "男");
  EXPECT_EQ(info.folk, "汉");
  EXPECT_EQ(info.birthday, "1990-03-07");
  EXPECT_EQ(info.address, "虚构省示例市");
  EXPECT_EQ(info.cardNo, "99000019900307123X");
  EXPECT_EQ(info.issue, "示例市公安局");
  EXPECT_EQ(info.valid, "2015.01.01-2035.01.01");
  // The value runs from the first quote to the second, and what follows is ignored. A lone quote
  // gives an empty value, which is why an unclosed name in the table above comes out empty.
  EXPECT_EQ(YunMaiManager::getVauleInKeyStr("\"a\"b\""), "a");
  EXPECT_EQ(YunMaiManager::getVauleInKeyStr("\"a"), "");
}

// Mirrored and square images pass through untouched; the other rows come out with a new
// orientation or scale.
TEST(YunMaiManagerOrientation, EngineImageFollowsTheTable) {
  struct Case {
    int w, h;
    ImageOrientation in;
    double scale;
    ImageOrientation out;
    // Tells a rewrapped image from an untouched one where the orientation alone cannot: 1280x720
    // Up at scale 2 stays Up but drops to scale 1, while 500x500 Up keeps its 2.
    double outScale;
  };
  const Case cases[] = {
      {720, 1280, ImageOrientation::Up, 2, ImageOrientation::Left, 1},
      {1280, 720, ImageOrientation::Up, 2, ImageOrientation::Up, 1},
      {1280, 720, ImageOrientation::Right, 1, ImageOrientation::Up, 1},
      {720, 1280, ImageOrientation::Left, 3, ImageOrientation::Up, 1},
      {1280, 720, ImageOrientation::Down, 2, ImageOrientation::Down, 1},
      {500, 500, ImageOrientation::Up, 2, ImageOrientation::Up, 2},            // unchanged
      {1280, 720, ImageOrientation::LeftMirrored, 2, ImageOrientation::LeftMirrored, 2},
      {1280, 720, ImageOrientation::UpMirrored, 3, ImageOrientation::UpMirrored, 3},
  };
  for (const Case& c : cases) {
    Image in = Image::filled(c.w, c.h, 9, 9, 9, 255, c.scale).withOrientation(c.in);
    Image out = YunMaiManager::imageForEngine(in);
    EXPECT_EQ(out.orientation(), c.out) << c.w << "x" << c.h << " " << int(c.in);
    EXPECT_EQ(out.scale(), c.outScale) << c.w << "x" << c.h << " " << int(c.in);
    // Only the orientation tag and scale may change; the pixels are not rotated.
    EXPECT_EQ(out.rgba(), in.rgba());  // the same bitmap
  }
}

// The engine factory and the shared manager are process-wide, so each test must leave them as the
// next one expects.
class YunMaiManagerEngine : public ::testing::Test {
 protected:
  // Puts the placeholder factory back and drops the manager, which would otherwise carry a
  // scripted engine into the next test.
  void TearDown() override {
    YunMaiManager::setEngineFactory(&YMIDCardPlaceholderEngine::create);
    YunMaiManager::resetSharedInstanceForTesting();
  }
  // The returned engine is the one the factory records into, so a test can read its calls after
  // the manager has used it.
  std::shared_ptr<test::ScriptedIdCardEngine> install(std::function<std::string(const Image&)> read) {
    auto engine = std::make_shared<test::ScriptedIdCardEngine>(std::move(read));
    YunMaiManager::setEngineFactory(engine->factory());
    // A manager made earlier would keep its old engine; dropping it makes the next shareInstance()
    // use the factory just set.
    YunMaiManager::resetSharedInstanceForTesting();
    return engine;
  }
};

TEST_F(YunMaiManagerEngine, MadeOnceWithLanguage2Index1AndCalledInOrderOnTheCallersThread) {
  auto engine = install([](const Image&) { return "IssueAuthority:\"示例\",ValidPeriod:\"2015.01.01\""; });
  auto& manager = YunMaiManager::shareInstance();
  EXPECT_EQ(&manager, &YunMaiManager::shareInstance());
  IDinfo info = manager.checkIDCardWith(Image::filled(720, 1280, 1, 2, 3));
  EXPECT_TRUE(info.isSuccess());
  EXPECT_EQ(info.type, 2);
  auto calls = engine->calls();
  // An ASSERT, since the lines below index up to calls[3].
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].what, "create");
  EXPECT_EQ(calls[0].language, 2);
  EXPECT_EQ(calls[0].index, 1);
  // callNames() leaves out the creation, hence three names for four calls.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"initSuccess", "allocBImage", "doBCRJSON"}));
  // calls[2] is allocBImage: the 720x1280 Up image reaches the engine as Left, as in the
  // orientation table.
  EXPECT_EQ(calls[2].orientation, ImageOrientation::Left);
  for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
  manager.checkIDCardWith(Image::filled(4, 2, 1, 2, 3));
  // Four calls so far plus three for the second check make 7; another creation would make 8.
  EXPECT_EQ(engine->calls().size(), 7u);  // no second creation
}

TEST_F(YunMaiManagerEngine, EngineNotReadyOrMissingIsNeverCalled) {
  // This text would parse as a success, so the failure below can come only from the engine not
  // being ready.
  auto engine = install([](const Image&) { return "Name:\"韩\",CardNo:\"990000900307123\""; });
  engine->setReady(false);
  IDinfo info = YunMaiManager::shareInstance().checkIDCardWith(Image::filled(8, 4, 0, 0, 0));
  EXPECT_FALSE(info.isSuccess());
  EXPECT_EQ(info.type, 0);
  EXPECT_TRUE(info.name.empty() && info.cardNo.empty());
  EXPECT_EQ(engine->callNames(), std::vector<std::string>{"initSuccess"});

  YunMaiManager::shareInstance().setYmIDCardEngine(nullptr);
  EXPECT_FALSE(YunMaiManager::shareInstance().checkIDCardWith(Image::filled(8, 4, 0, 0, 0)).isSuccess());
  // Still the single initSuccess from the first check: with a null engine nothing reaches the old
  // one.
  EXPECT_EQ(engine->callNames().size(), 1u);
}

TEST_F(YunMaiManagerEngine, ResultWithoutKey1ReadsAsEmptyText) {
  auto engine = install({});
  // The text is valid but sits under key 2, so only the lookup of key 1 can make the check fail.
  engine->setRawResult({{2, "Name:\"韩\",CardNo:\"990000900307123\""}});
  IDinfo info = YunMaiManager::shareInstance().checkIDCardWith(Image::filled(8, 4, 0, 0, 0));
  EXPECT_FALSE(info.isSuccess());
  EXPECT_TRUE(info.name.empty());
}

TEST_F(YunMaiManagerEngine, PlaceholderYieldsNoEngineAndSaysSo) {
  // Capture starts before the manager is made, because the notice is expected before any check is
  // run.
  LogCapture log;
  YunMaiManager::resetSharedInstanceForTesting();
  auto& manager = YunMaiManager::shareInstance();
  EXPECT_EQ(manager.ymIDCardEngine(), nullptr);
  EXPECT_TRUE(log.contains("请不要在模拟器上运行"));
  IDinfo info = manager.checkIDCardWith(Image::filled(8, 4, 0, 0, 0));
  EXPECT_FALSE(info.isSuccess());
  EXPECT_EQ(info.type, 0);

  YMIDCardPlaceholderEngine placeholder;
  // Cleared so that the count of 3 covers just the three direct calls below.
  log.clear();
  EXPECT_FALSE(placeholder.initSuccess());
  EXPECT_FALSE(placeholder.allocBImage(Image::filled(2, 2, 0, 0, 0)));
  EXPECT_TRUE(placeholder.doBCRJSON().empty());
  EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
}  // namespace mvs
