// The identity screens over a fake transport: the capture screen's tiles, "next" alerts and
// built-in camera road, the recognition outcomes of the three capture screens, the merged record
// and back, the name and number confirmation, and the face check with its upload, the liveness
// check and the card camera scripted behind their ports.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/fake_transport.h"
#include "platform/fixed_device_info.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "screens/MERQIdentityScreens.h"
#include "screens/MERQScreens.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/identity/IdentityPorts.h"
#include "screens/identity/MERQFaceLiveManager.h"
#include "screens/identity/MERQIDinfoViewController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/photos.h"
#include "testsupport/screens/face_liveness_double.h"
#include "testsupport/temp_dir.h"
#include "tests/screens/identity_fixture.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The helpers find requests by the end of their URL, so these paths work with either base URL.
// "/api/v1/identify/ocr4ID" is not an ending of "/api/v1/identifypartner/ocr4ID", so the two
// recognition paths cannot be taken for each other.
constexpr const char* kOcrPartner = "/api/v1/identifypartner/ocr4ID";
constexpr const char* kOcr = "/api/v1/identify/ocr4ID";
constexpr const char* kCompare = "/api/v1/identifypartner/comparisonID";
constexpr const char* kCheckPerson = "/api/v1/facePlug/checkPerson";
constexpr const char* kStoreVideo = "/api/v1/facePlug/storeVideo";

// Fictitious holder data.
const json kFaceRecord = {{"name", "测试甲"}, {"certid", "11010119900307001X"}, {"identyId", "REC-7"},
                          {"sex", "男"}};
// The odd spelling of vaild_priod is the one the record's field has, and the tests read the value
// back under it, so key and field must change together.
const json kBackRecord = {{"vaild_priod", "2015.01.01-2035.01.01"}, {"issue_authority", "示例市公安局"}};

std::string ok(const json& content) { return json{{"code", "0"}, {"content", content}}.dump(); }
// An empty message leaves the key out altogether. That differs from a reply whose message is empty
// text, which a test has to build by hand.
std::string rejected(const std::string& code, const std::string& message = "") {
  json j{{"code", code}};
  if (!message.empty()) j["message"] = message;
  return j.dump();
}

// The card camera: remembers each opening and hands over a picture when told.
class ScriptedCardCamera : public IdCardCameraPort {
 public:
  // Each opening overwrites current and last, so a delivery answers the newest opening only, while
  // opens keeps the side of every one in order.
  void openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                        PhotoCallBack done) override {
    opens.push_back(isFace);
    current = currentVC;
    last = std::move(done);
  }
  // Needs an opening first, because last is empty until then. The callback stays in place
  // afterwards, so a second delivery without a new tap would run the same one again.
  void deliver(const platform::Image& image) { last(std::make_shared<const platform::Image>(image)); }
  std::vector<bool> opens;
  std::shared_ptr<ui::ViewController> current;  // the screen it was opened over
  PhotoCallBack last;
};

// Same pixels (pictures loaded twice are different objects).
bool samePicture(const ui::ImagePtr& a, const ui::ImagePtr& b) {
  // A null on either side counts as different, so a bundled picture that fails to load cannot
  // match an empty tile. Width and height are compared as well as bytes, since a 2 × 3 and a 3 × 2
  // picture hold the same number of bytes.
  return a && b && a->width() == b->width() && a->height() == b->height() && a->rgba() == b->rgba();
}
ui::ImagePtr bundled(const char* name) { return MERQBaseViewController::imagesNamedFromCustomBundle(name); }

struct RecordingAlerts : MERQAlertPresenter {
  void creatAlertWithTitle(const std::string&, const std::string& message, const std::string&) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

// Everything a flow needs around an IdentityBed. The constructor puts the doubles into the
// process-wide ports, sign manager and service environment, and the destructor takes them out
// again, so only one bed may live at a time. A test usually calls present, then shoot and answer
// in turn, and reads reports, delivered and alert().
struct FlowBed {
  FlowBed() {
    previousCamera = setIdCardCameraPort(camera);
    previousLiveness = setFaceLivenessPort(liveness);
    auto& m = MERQSignManager::shareInstance();
    savedVoucher = m.voucherId();
    savedAuthorType = m.authorType();
    m.setApp_id("demoApp");
    m.setApp_secret("demoSecret");
    m.setVoucherId("V-ident");
    // Type 2 is the one with which a confirmed identity goes on to the face check; with type 1 the
    // flow ends in a failure instead.
    m.setAuthorType(2);
    device.machineName = "iPhone9,4";
    auto& e = ServiceEnvironment::shared();
    // Starts from a default environment so that no setting of an earlier test survives in a field
    // not assigned below.
    e = ServiceEnvironment{};
    e.signManager = &m;
    e.transport = &transport;
    e.deviceInfo = &device;
    e.alertPresenter = &alerts;
    e.testBaseURL = "https://test.example.cn";
    e.productionBaseURL = "https://prod.example.cn";
    e.hostShortVersion = "2.5.1";
    // From this version a tile tap reaches the scripted card camera. With "8.4" the screen pushes
    // its built-in camera controller instead.
    host().systemVersion = "9.0";
    // The source reads ticks through this bed, so it must be removed before the bed dies. The
    // value stands still unless a test changes it.
    MERQFaceLiveManager::setTickSource([this] { return ticks; });
  }
  // Runs before any member is destroyed, so the service environment drops its pointers to
  // transport, device and alerts while those still exist. The IdentityBed member then cleans up
  // the core side last.
  ~FlowBed() {
    MERQFaceLiveManager::setTickSource({});
    ServiceEnvironment::shared() = ServiceEnvironment{};
    setIdCardCameraPort(previousCamera);
    setFaceLivenessPort(previousLiveness);
    MERQSignManager::shareInstance().setVoucherId(savedVoucher);
    MERQSignManager::shareInstance().setAuthorType(savedAuthorType);
  }

  ui::UiHost& host() { return *bed.bed.host; }
  void advance(platform::Duration d) { bed.bed.advance(d); }
  // Presents the screen as its callers do and lets the slide finish.
  template <class Screen>
  std::shared_ptr<Screen> present(std::shared_ptr<Screen> screen) {
    // The three outcomes are flattened into strings such as "fail:10003:取消成功", so one comparison
    // of reports checks kind, code, text, order and count together. They are set before
    // presenting, so an early outcome would be caught too.
    screen->authFailureBlock = [this](long code, const std::string& message) {
      reports.push_back("fail:" + std::to_string(code) + ":" + message);
    };
    screen->authUserInfoBlock = [this](const MERQUserInfo& record) {
      reports.push_back("record");
      delivered = record;
      // Sampled inside the callback because the order matters: the flow must already be off the
      // screen when the caller hears of the result. A look after the test has advanced could not
      // tell which came first.
      flowGoneAtReport = host().topViewController() == bed.root.get();
    };
    screen->authSuccessBlock = [this](const std::string& message) {
      reports.push_back("success:" + message);
      flowGoneAtReport = host().topViewController() == bed.root.get();
    };
    MERQScreens(&host()).presentFlowRoot(screen);
    advance(1s);
    return screen;
  }
  // The shade makes shots distinguishable: 90 by default, 200 for a re-shoot, 30 for an emblem
  // side that must not be mistaken for the portrait.
  static platform::Image cardImage(uint8_t shade = 90) { return platform::Image::filled(240, 152, shade, 120, 160); }
  // A picture from the camera for one side: tap its tile, the camera hands the card over.
  void shoot(MERQOCRBaseViewController& screen, bool isFace, const platform::Image& card = cardImage()) {
    // A failed ASSERT returns from this helper only. The delivery is then skipped, but the calling
    // test carries on, so later failures may just follow from this one.
    ASSERT_TRUE(bed.bed.driver->tap(isFace ? "ocr.face" : "ocr.back"));
    camera->deliver(card);
    bed.bed.settle();
    (void)screen;
  }

  // Answered requests stay in the list, so the result is the history for that path: [0] is the
  // first one sent and back() the newest.
  std::vector<platform::HttpRequest> sentTo(const std::string& path) const {
    std::vector<platform::HttpRequest> out;
    for (auto& r : transport.requests())
      if (r.url.ends_with(path)) out.push_back(r);
    return out;
  }
  // The body is JSON whose fields wrap further text: "attachment" is a string holding JSON again,
  // and "data" is base64 of JSON. That is why photoOf parses twice and dataOf decodes before it
  // parses.
  static json envelope(const platform::HttpRequest& r) { return json::parse(std::string(r.body.begin(), r.body.end())); }
  // The photo the request carries as its attachment.
  static std::string photoOf(const platform::HttpRequest& r) {
    return json::parse(envelope(r)["attachment"].get<std::string>())["photo"].get<std::string>();
  }
  static json dataOf(const platform::HttpRequest& r) {
    auto d = platform::base64Decode(envelope(r)["data"].get<std::string>());
    return json::parse(std::string(d->begin(), d->end()));
  }
  // Answers the oldest pending request, which must go to `path`.
  void answer(const std::string& path, const std::string& body) {
    // Strictly first in, first out: if another request is waiting ahead of the expected one, the
    // test fails and shows both paths instead of answering the wrong one.
    auto pending = transport.pending();
    ASSERT_FALSE(pending.empty()) << path;
    auto r = transport.request(pending.front());
    ASSERT_TRUE(r && r->url.ends_with(path)) << (r ? r->url : "none") << " for " << path;
    // The HTTP status is 200 even for a rejection; success or failure is told by the "code" in the
    // body alone. Settling afterwards lets the screen act on the reply before the test looks.
    transport.respond(pending.front(), 200, body);
    bed.bed.settle();
  }
  void timeOut() {
    auto pending = transport.pending();
    ASSERT_FALSE(pending.empty());
    transport.timeOut(pending.front());
    bed.bed.settle();
  }
  // The message of the alert on top, or "".
  std::string alert() {
    // An empty result means that the top controller is not an alert, so comparing with "" is how
    // the tests state that nothing popped up.
    auto* a = dynamic_cast<ui::AlertController*>(host().topViewController());
    return a ? a->message() : std::string();
  }
  void closeAlert() {
    // The extra second lets the alert go away, so that the next tap meets the screen below it.
    ASSERT_TRUE(bed.bed.driver->tapAlertAction("确定"));
    advance(1s);
  }

  // Must stay the first member: transport is built on its loop and liveness on its host, and
  // members are destroyed in reverse order, so both are gone before the loop and the host.
  test::IdentityBed bed;
  platform::FakeTransport transport{bed.bed.loop};
  platform::FixedDeviceInfo device;
  RecordingAlerts alerts;
  std::shared_ptr<ScriptedCardCamera> camera = std::make_shared<ScriptedCardCamera>();
  // The check starts with a photo but no video. A match alone therefore ends in the failure panel
  // until a test sets liveness->video.
  std::shared_ptr<test::ScriptedFaceLiveness> liveness =
      std::make_shared<test::ScriptedFaceLiveness>(*bed.bed.host, facePhoto(), std::nullopt);
  std::shared_ptr<IdCardCameraPort> previousCamera;
  std::shared_ptr<FaceLivenessPort> previousLiveness;
  std::string savedVoucher;
  int64_t savedAuthorType = 2;
  uint64_t ticks = 1000;
  std::vector<std::string> reports;
  MERQUserInfo delivered;
  bool flowGoneAtReport = false;

  static std::string facePhoto() {
    // A function-local static, so the picture is read and compressed once per process however many
    // beds are built. An unreadable file gives an empty string, as missing photos do.
    static const std::string photo = [] {
      // The cases that look at the photo skip without it; the others run on none.
      if (!test::havePhotos()) return std::string();
      auto image = platform::Image::readFile(test::photoPath("grace_hopper.jpg"));
      return image ? platform::base64Encode(image->jpegData(0.6)) : std::string();
    }();
    return photo;
  }
};

// For tests that need one bed. Tests that loop over cases use plain TEST and build a FlowBed per
// case, so that requests, reports and tile states start fresh each time.
struct Flow : ::testing::Test, FlowBed {};

// ---- capture screen ---------------------------------------------------------------------------

TEST(CaptureScreen, NextAlertsInOrderHalfASecondLate) {
  MVS_SKIP_WITHOUT_PHOTOS();
  using Flow = FlowBed;
  // The cases follow the order in which the screen checks its sides: the portrait comes before the
  // emblem, and a side that was tried and failed gets "shoot again" wording instead of "shoot".
  struct Case {
    const char* name;
    std::function<void(Flow&, MERQOCRViewController&)> setUp;
    const char* alert;
  } cases[] = {
      {"fresh", [](Flow&, MERQOCRViewController&) {}, "请拍摄身份证人像面"},
      {"portrait failed",
       [](Flow& f, MERQOCRViewController& s) {
         f.shoot(s, true);
         // A failed recognition raises its own alert, which has to be shown and closed before
         // "next" can be tapped. The successful portrait in the later cases raises none, so
         // nothing is closed there.
         f.answer(kOcrPartner, rejected("1001", "看不清"));
         f.advance(1s);
         f.closeAlert();
       },
       "请重新拍摄身份证人像面"},
      {"no emblem",
       [](Flow& f, MERQOCRViewController& s) {
         f.shoot(s, true);
         f.answer(kOcrPartner, ok(kFaceRecord));
       },
       "请拍摄身份证国徽面"},
      {"emblem failed",
       [](Flow& f, MERQOCRViewController& s) {
         f.shoot(s, true);
         f.answer(kOcrPartner, ok(kFaceRecord));
         f.shoot(s, false);
         f.answer(kOcrPartner, rejected("-1", "x"));
         f.advance(1s);
         f.closeAlert();
       },
       "请重新拍摄身份证国徽面"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flow is the local alias for FlowBed here. The fixture of the same name derives from
    // ::testing::Test and is abstract, so it could not be built as a plain variable.
    Flow f;
    auto screen = f.present(std::make_shared<MERQOCRViewController>());
    c.setUp(f, *screen);
    ASSERT_TRUE(f.bed.bed.driver->tap("ocr.next"));
    // Stopping at 499 ms and then stepping 1 ms pins the delay to 500 ms; a shorter delay fails
    // the first check and a longer one the second.
    f.advance(499ms);
    EXPECT_EQ(f.alert(), "");
    f.advance(1ms);
    EXPECT_EQ(f.alert(), c.alert);
    f.closeAlert();
  }
}

TEST_F(Flow, TilesSendTheirOwnSideAndKeepTheIconUntilTheNewOutcome) {
  auto screen = present(std::make_shared<MERQOCRViewController>());
  // The bundled file is called "back", yet it is the hint on the portrait tile.
  EXPECT_TRUE(samePicture(screen->idFaceBtn->tipsImage->image, bundled("idcard_back.png")));
  shoot(*screen, true);
  // The state between shot and reply: photo and mask are visible, and there is no result icon
  // because this tile has not had an outcome yet.
  EXPECT_FALSE(screen->idFaceBtn->idPhoto->hidden);
  EXPECT_FALSE(screen->idFaceBtn->maskImage->hidden);
  EXPECT_TRUE(screen->idFaceBtn->successImage->hidden);
  answer(kOcrPartner, ok(kFaceRecord));
  shoot(*screen, false);
  answer(kOcrPartner, ok(kBackRecord));
  ASSERT_EQ(camera->opens, (std::vector<bool>{true, false}));
  auto sent = sentTo(kOcrPartner);
  ASSERT_EQ(sent.size(), 2u);
  // Type 0 stands for the portrait side and type 1 for the emblem side. The whole object is
  // compared here, so an additional field in the request would fail the test too.
  EXPECT_EQ(dataOf(sent[0]), (json{{"voucherId", "V-ident"}, {"type", 0}}));
  EXPECT_EQ(dataOf(sent[1])["type"], 1);
  // The photo goes as a quality-1.0 JPEG of the picture as delivered, on one line.
  const std::string attachment = photoOf(sent[0]);
  EXPECT_EQ(attachment.find('\n'), std::string::npos);
  EXPECT_EQ(attachment, platform::base64Encode(cardImage().jpegData(1.0)));
  EXPECT_TRUE(screen->isFacePhotoSuccess && screen->isBackPhotoSuccess);

  // A re-shoot: the tile shows the new photo with the old icon until its outcome.
  auto success = MERQBaseViewController::imagesNamedFromCustomBundle("idcard_success.png");
  shoot(*screen, true, cardImage(200));
  EXPECT_TRUE(samePicture(screen->idFaceBtn->successImage->image, success));
  EXPECT_FALSE(screen->idFaceBtn->successImage->hidden);
  // The re-shoot used shade 200 against 90 for the first photo, so one corner pixel is enough to
  // show that the tile has switched pictures.
  EXPECT_EQ(screen->idFaceBtn->idPhoto->image->pixel(0, 0), cardImage(200).pixel(0, 0));
  answer(kOcrPartner, rejected("1001", "看不清"));
  EXPECT_TRUE(samePicture(screen->idFaceBtn->successImage->image, bundled("idcard_failure.png")));
  // A failed re-shoot withdraws the earlier success.
  EXPECT_FALSE(screen->isFacePhotoSuccess);
}

// Random pixels: their quality-1.0 JPEG is far above the built-in camera's limit.
std::optional<platform::Image> noise(int width, int height) {
  // The cast comes first so that the whole product is computed in size_t rather than int.
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  // A fixed seed gives the same pixels on each run, so the compressed size, and with it the number
  // of shrinking passes, is repeatable.
  uint32_t state = 12345;
  for (size_t i = 0; i < rgba.size(); ++i) {
    // Unsigned 32-bit arithmetic wraps around by definition. The next line takes the top eight
    // bits, since the low bits of such a generator repeat after short cycles.
    state = state * 1664525u + 1013904223u;
    // Bytes 3, 7, 11 and so on are alpha and are set to 255, which keeps the picture opaque.
    rgba[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(state >> 24);
  }
  return platform::Image(width, height, std::move(rgba), 1.0);
}

enum class Kind { Partner, NoPartner, Auth };

// The screen without a partner needs its unique ID before it is presented, because its requests
// carry that ID as identyId where the partner screens send the voucher.
std::shared_ptr<MERQOCRBaseViewController> make(Kind kind) {
  switch (kind) {
    case Kind::Partner: return std::make_shared<MERQOCRViewController>();
    case Kind::NoPartner: {
      auto s = std::make_shared<MERQOCRNOPartnerVC>();
      s->setUniqueID("UID-3");
      return s;
    }
    case Kind::Auth: return std::make_shared<MERQAuthViewController>();
  }
  // Reached only by a value outside the three enumerators.
  return nullptr;
}

TEST(CaptureScreen, RecognitionOutcomesOfTheThreeScreens) {
  MVS_SKIP_WITHOUT_PHOTOS();
  // The portrait side alerts with one fixed text whatever the server says. The emblem side shows
  // the server's message, with two exceptions: code -1 has its own text, and a reply without a
  // message falls back to "网络错误".
  struct Row {
    const char* name;
    bool face;
    std::string reply;  // empty: the request times out
    bool success;
    std::string alert;  // by screen kind when it differs: see below
  } rows[] = {
      {"portrait success", true, ok(kFaceRecord), true, ""},
      {"portrait failure", true, rejected("2001", "不清晰"), false, "请上传正确的身份证人像面"},
      {"portrait failure without message", true, rejected("2001"), false, "请上传正确的身份证人像面"},
      {"emblem success", false, ok(kBackRecord), true, ""},
      {"emblem -1", false, rejected("-1", "服务端文字"), false, "<wrong emblem>"},
      {"emblem other code", false, rejected("3002", "国徽面模糊"), false, "国徽面模糊"},
      {"emblem without message", false, rejected("3002"), false, "网络错误"},
      {"emblem time-out", false, "", false, "请求超时，请检查网络设置"},
  };
  for (Kind kind : {Kind::Partner, Kind::NoPartner, Kind::Auth}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " on screen " + std::to_string(static_cast<int>(kind)));
      FlowBed f;
      auto screen = f.present(make(kind));
      f.shoot(*screen, row.face);
      const char* path = kind == Kind::NoPartner ? kOcr : kOcrPartner;
      auto sent = f.sentTo(path);
      ASSERT_EQ(sent.size(), 1u);
      if (kind == Kind::NoPartner) {
        EXPECT_EQ(f.dataOf(sent[0]), (json{{"type", row.face ? 0 : 1}, {"identyId", "UID-3"}}));
      }
      if (row.reply.empty()) {
        f.timeOut();
      } else {
        f.answer(path, row.reply);
      }
      f.advance(1s);
      auto& tile = row.face ? *screen->idFaceBtn : *screen->idBackBtn;
      // On the screen without a partner a recognised portrait finishes the flow by itself: the
      // record is delivered and the screen is gone. The tile and alert checks further down
      // therefore do not apply, and the loop continues early.
      const bool ended = kind == Kind::NoPartner && row.face && row.success;
      std::vector<std::string> expected;
      // Only a portrait failure is reported to the caller, with -100001 from the identity check
      // screen and 10000 from the other two. An emblem failure shows its alert and reports
      // nothing.
      if (row.face && !row.success)
        expected = {"fail:" + std::to_string(kind == Kind::Auth ? -100001 : 10000) + ":请上传正确的身份证人像面"};
      if (ended) expected = {"record"};
      EXPECT_EQ(f.reports, expected);
      if (ended) {
        EXPECT_TRUE(f.flowGoneAtReport);
        EXPECT_EQ(f.delivered.name, "测试甲");
        // The record holds the very base64 text that was uploaded, not a picture compressed again.
        // The back photo is empty because this flow ends before an emblem is shot.
        EXPECT_EQ(f.delivered.facePhotoBase64, f.photoOf(sent[0]));
        EXPECT_EQ(f.delivered.backPhotoBase64, "");
        continue;
      }
      EXPECT_EQ(row.face ? screen->isFacePhotoSuccess : screen->isBackPhotoSuccess, row.success);
      EXPECT_FALSE(tile.successImage->hidden);
      EXPECT_TRUE(samePicture(tile.successImage->image,
                              bundled(row.success ? "idcard_success.png" : "idcard_failure.png")));
      std::string alert = row.alert;
      // The placeholder in the row stands for two wordings: the screen without a partner has one
      // more character, "正", before "国徽面".
      if (alert == "<wrong emblem>")
        alert = kind == Kind::NoPartner ? "请拍摄正确的身份证正国徽面" : "请拍摄正确的身份证国徽面";
      EXPECT_EQ(f.alert(), alert);
      if (kind == Kind::Partner && row.success) {
        EXPECT_EQ(row.face ? screen->faceUserInfoM.name : screen->backUserInfoM.vaild_priod,
                  row.face ? "测试甲" : "2015.01.01-2035.01.01");
      }
    }
  }
}

TEST_F(Flow, BuiltInCameraRoad) {
  host().systemVersion = "8.4";
  auto screen = present(std::make_shared<MERQOCRViewController>());
  // Denied access must stop the road before anything is pushed: an alert appears, the stack keeps
  // its single controller, and the card camera port is not tried as a substitute.
  bed.cameras->setAuthorizationStatus(platform::MediaType::Video, platform::AuthorizationStatus::Denied);
  ASSERT_TRUE(bed.bed.driver->tap("ocr.back"));
  advance(1s);
  EXPECT_EQ(alert(), "请前往设置允许访问相机");
  closeAlert();
  EXPECT_TRUE(camera->opens.empty());
  auto* nav = screen->navigationController();
  EXPECT_EQ(nav->viewControllers().size(), 1u);

  bed.cameras->setAuthorizationStatus(platform::MediaType::Video, platform::AuthorizationStatus::Authorized);
  ASSERT_TRUE(bed.bed.driver->tap("ocr.back"));
  advance(1s);
  // The built-in camera is pushed onto the flow's own navigation stack, so the capture screen
  // stays below it and is there again after the pop.
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  auto* builtIn = dynamic_cast<MERQCameraViewController*>(nav->viewControllers().back().get());
  ASSERT_NE(builtIn, nullptr);
  EXPECT_FALSE(builtIn->isFace);
  EXPECT_TRUE(camera->opens.empty());
  nav->popViewController(false);
  bed.bed.settle();

  // A photo too large for the limit: shrunk until it fits, then redrawn to two thirds.
  auto noisy = noise(1000, 700);
  // Guards the test's own premise: with a picture under the limit the loop below would pass
  // without any shrinking.
  ASSERT_GT(noisy->jpegData(1.0).size(), MERQOCRBaseViewController::kBuiltInPhotoLimit);
  for (bool isFace : {true, false}) {
    // Hands the photo in directly, as no frame is played through the built-in camera here. The
    // first side's request is left unanswered, which is harmless because back() picks the newest
    // one.
    screen->getIDPhotoWithPhoto(*noisy, isFace, true);
    bed.bed.settle();
    ui::ImagePtr shown = screen->idFaceBtn->idPhoto->image;
    if (!isFace) shown = screen->idBackBtn->idPhoto->image;
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->jpegData(1.0).size(), MERQOCRBaseViewController::kBuiltInPhotoLimit);
    auto sent = sentTo(kOcrPartner);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(dataOf(sent.back())["type"], isFace ? 0 : 1);
    auto bytes = platform::base64Decode(photoOf(sent.back()));
    auto decoded = platform::Image::decode(*bytes);
    ASSERT_TRUE(decoded);
    // The tile keeps the shrunk picture while the upload is smaller by 1.5 on each side. A shown
    // width of 500 gives 333.33, hence 333 in the upload.
    EXPECT_EQ(decoded->width(), std::lround(shown->width() / 1.5));
    EXPECT_EQ(decoded->height(), std::lround(shown->height() / 1.5));
  }
}

TEST(Compression, FitsShrinksByTheRootOfTheRatioAndNeverVanishes) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto photo = platform::Image::readFile(test::photoPath("astronaut.png"));
  ASSERT_TRUE(photo);
  // Using the photo's own compressed length as the limit tests the exact boundary: equal still
  // counts as fitting.
  const size_t full = photo->jpegData(1.0).size();
  // At or under the limit: the very same picture.
  auto same = MERQOCRBaseViewController::compressImageSize(*photo, full);
  EXPECT_EQ(same.width(), photo->width());
  EXPECT_EQ(same.rgba(), photo->rgba());
  // Over it: the first pass scales each side by the root of the byte ratio.
  const size_t limit = full / 3;
  auto small = MERQOCRBaseViewController::compressImageSize(*photo, limit);
  EXPECT_LE(small.jpegData(1.0).size(), limit);
  // For a third of the bytes the factor is √(1/3) ≈ 0.577, so a side of 600 becomes at most 346
  // after truncation. Further passes may go lower, hence the upper bound here and the quarter of
  // the width below as a floor against shrinking too far.
  const float root = std::sqrt(static_cast<float>(static_cast<double>(limit) / static_cast<double>(full)));
  EXPECT_LE(small.width(), static_cast<int>(static_cast<float>(photo->width()) * root));
  EXPECT_GT(small.width(), photo->width() / 4);
  // A limit nothing fits: it stops once a pass no longer changes the length, never at 0 × 0.
  auto tiny = MERQOCRBaseViewController::compressImageSize(*photo, 1);
  EXPECT_GE(tiny.width(), 1);
  EXPECT_GE(tiny.height(), 1);
}

TEST_F(Flow, MergedRecordCarriesTheEmblemFieldsAndBothPhotos) {
  auto screen = present(std::make_shared<MERQOCRViewController>());
  shoot(*screen, true);
  answer(kOcrPartner, ok(kFaceRecord));
  // A different shade gives the emblem photo different bytes, so a record with its two photos
  // swapped would fail the last two checks.
  shoot(*screen, false, cardImage(30));
  answer(kOcrPartner, ok(kBackRecord));
  const auto sent = sentTo(kOcrPartner);
  // The button's title changes to "完成" once both sides have succeeded, and from then on a tap
  // delivers the record instead of an alert.
  EXPECT_EQ(screen->nextBtn->currentTitle(), "完成");
  ASSERT_TRUE(bed.bed.driver->tap("ocr.next"));
  advance(1s);
  ASSERT_EQ(reports, std::vector<std::string>{"record"});
  EXPECT_TRUE(flowGoneAtReport);
  EXPECT_EQ(delivered.name, "测试甲");
  EXPECT_EQ(delivered.identyId, "REC-7");
  EXPECT_EQ(delivered.vaild_priod, "2015.01.01-2035.01.01");
  EXPECT_EQ(delivered.issue_authority, "示例市公安局");
  EXPECT_EQ(delivered.facePhotoBase64, photoOf(sent[0]));
  EXPECT_EQ(delivered.backPhotoBase64, photoOf(sent[1]));
}

TEST(CaptureScreen, BackReportsOnceAfterTheDismissalAndLateRepliesAddNothing) {
  MVS_SKIP_WITHOUT_PHOTOS();
  for (Kind kind : {Kind::Partner, Kind::NoPartner, Kind::Auth}) {
    FlowBed f;
    auto s = f.present(make(kind));
    // Leaves a recognition request pending on purpose, so that its reply can arrive after the flow
    // has been cancelled. The pointer s keeps the screen alive until then.
    f.shoot(*s, true);
    ASSERT_TRUE(f.bed.bed.driver->tap("base.back"));
    // A second back during the dismissal stands for a double tap; it must not add a second
    // cancellation.
    s->back();
    EXPECT_TRUE(f.reports.empty());
    f.advance(1s);
    EXPECT_EQ(f.reports, std::vector<std::string>{"fail:10003:取消成功"});
    EXPECT_EQ(f.host().topViewController(), f.bed.root.get());
    // On a live screen this rejection would report a failure and raise an alert. After the
    // cancellation it must do neither, so the count stays at one and the root stays on top.
    f.answer(kind == Kind::NoPartner ? kOcr : kOcrPartner, rejected("2001", "x"));
    f.advance(1s);
    EXPECT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.host().topViewController(), f.bed.root.get());
  }
}

TEST_F(Flow, NoPartnerEntryOfTheCoreDeliversThePortraitRecord) {
  MERQScreens screens(&host());
  std::vector<std::string> got;
  screens.presentOCRNoPartner(
      "UID-9", [&](const MERQUserInfo& r) { got.push_back("record:" + r.certid + ":" + std::to_string(r.facePhotoBase64.size() > 0)); },
      [&](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); });
  advance(1s);
  auto* nav = dynamic_cast<ui::NavigationController*>(host().topViewController()->navigationController());
  ASSERT_NE(nav, nullptr);
  ASSERT_TRUE(bed.bed.driver->tap("ocr.face"));
  camera->deliver(cardImage());
  // A rejected portrait reports its failure but leaves the screen open, so the caller can receive
  // a failure first and the record of a later attempt afterwards.
  answer(kOcr, rejected("2001", "x"));
  advance(1s);
  closeAlert();
  ASSERT_TRUE(bed.bed.driver->tap("ocr.face"));
  camera->deliver(cardImage());
  EXPECT_EQ(dataOf(sentTo(kOcr).back()), (json{{"type", 0}, {"identyId", "UID-9"}}));
  answer(kOcr, ok(kFaceRecord));
  advance(1s);
  EXPECT_EQ(got, (std::vector<std::string>{"fail:10000:请上传正确的身份证人像面", "record:11010119900307001X:1"}));
}

// A camera screen up over the flow hands the picture over and slides away, as the card camera
// does; a reply that ends the flow during the slide still closes the flow.
TEST_F(Flow, AReplyWhileTheCameraSlidesAwayStillClosesTheFlow) {
  MERQScreens screens(&host());
  std::vector<std::string> got;
  screens.presentOCRNoPartner(
      "UID-9", [&](const MERQUserInfo& r) { got.push_back("record:" + r.certid); },
      [&](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); });
  advance(1s);
  ASSERT_TRUE(bed.bed.driver->tap("ocr.face"));
  auto cameraScreen = std::make_shared<ui::ViewController>();
  cameraScreen->id = "camera";
  cameraScreen->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  camera->current->present(cameraScreen, true);
  advance(1s);
  camera->deliver(cardImage());
  // Time is not advanced between this animated dismissal and the reply, so the flow is told to
  // close while another controller is still leaving from above it.
  cameraScreen->dismiss(true);
  answer(kOcr, ok(kFaceRecord));
  advance(2s);
  EXPECT_EQ(got, std::vector<std::string>{"record:11010119900307001X"});
  EXPECT_EQ(host().topViewController(), bed.root.get());
}

TEST_F(Flow, OperationsReachTheIdentityScreensThroughTheirPort) {
  MERQIdentityScreens port(&host());
  std::vector<std::string> got;
  auto fail = [&](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); };
  port.presentAuthViewController("V-auth", [&](const std::string& m) { got.push_back("success:" + m); }, fail);
  advance(1s);
  EXPECT_NE(dynamic_cast<MERQAuthViewController*>(host().topViewController()), nullptr);
  ASSERT_TRUE(bed.bed.driver->tap("base.back"));
  advance(1s);
  port.presentOCRViewController("V-ocr", [&](const MERQUserInfo&) { got.push_back("record"); }, fail);
  advance(1s);
  EXPECT_NE(dynamic_cast<MERQOCRViewController*>(host().topViewController()), nullptr);
  ASSERT_TRUE(bed.bed.driver->tap("base.back"));
  advance(1s);
  // Both entries report a cancellation through the same handler, and only after the dismissal,
  // which is why each tap on back is followed by a second of time.
  EXPECT_EQ(got, (std::vector<std::string>{"fail:10003:取消成功", "fail:10003:取消成功"}));
  // The face check without a screen given goes over the host's top screen.
  port.faceLivingCheck(nullptr, "V-face", [&] { got.push_back("face"); }, fail);
  EXPECT_EQ(liveness->presentedOn(), bed.root.get());
}

// ---- confirmation --------------------------------------------------------------------------------

struct Confirm : ::testing::Test, FlowBed {
  // The identity check up to its confirmation screen.
  MERQIDinfoViewController* open(const json& faceRecord = kFaceRecord) {
    // Walks the real road to the confirmation instead of building the screen directly, so the
    // record and the portrait it holds come from recognition replies.
    auto screen = present(std::make_shared<MERQAuthViewController>());
    shoot(*screen, true);
    answer(kOcrPartner, ok(faceRecord));
    shoot(*screen, false);
    answer(kOcrPartner, ok(kBackRecord));
    portrait = photoOf(sentTo(kOcrPartner)[0]);
    // EXPECT is used because a fatal ASSERT needs a function returning void. The result can
    // therefore be null, and callers check it before use.
    EXPECT_TRUE(bed.bed.driver->tap("ocr.next"));
    advance(1s);
    auto* info = dynamic_cast<MERQIDinfoViewController*>(host().topViewController());
    EXPECT_NE(info, nullptr);
    return info;
  }
  std::string portrait;
};

TEST_F(Confirm, FieldsChecksAndFailuresThatReportNothing) {
  auto* info = open();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->nameTextField->text(), "测试甲");
  EXPECT_EQ(info->numberTextField->text(), "11010119900307001X");

  // With both fields empty only the name is complained about, which fixes the order of the checks.
  // Neither complaint may cost a request.
  info->nameTextField->setText("");
  info->numberTextField->setText("");
  ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
  advance(1s);
  EXPECT_EQ(alert(), "请输入姓名");
  closeAlert();
  info->nameTextField->setText("测试乙");
  ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
  advance(1s);
  EXPECT_EQ(alert(), "请输入身份证号");
  closeAlert();
  EXPECT_TRUE(sentTo(kCompare).empty());

  info->numberTextField->setText("110101199003070028");
  // Two ways to fail: a rejected request, and an accepted one whose verifyResult is "1". Code "0"
  // alone is not a match; verifyResult must be "0" as well.
  struct Case {
    std::string reply;
    const char* alert;
  } cases[] = {
      {rejected("4001", "姓名与号码不符"), "姓名与号码不符"},
      {json{{"code", "0"}, {"content", {{"verifyResult", "1"}}}}.dump(), "身份核实失败"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
    answer(kCompare, c.reply);
    advance(1s);
    EXPECT_EQ(alert(), c.alert);
    closeAlert();
  }
  // The fields as edited, the record's identifier and the portrait photo as sent.
  auto sent = sentTo(kCompare).back();
  EXPECT_EQ(dataOf(sent), (json{{"voucherId", "V-ident"}, {"name", "测试乙"}, {"certId", "110101199003070028"},
                                {"identyId", "REC-7"}}));
  EXPECT_EQ(photoOf(sent), portrait);
  // A failed comparison is not an outcome of the flow. The screen stays on top with its fields, so
  // the holder can correct them and try again.
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(host().topViewController(), info);
}

TEST_F(Confirm, EmptyRecordShowsPlaceholdersAndAnEmptyMessageFallsBack) {
  auto* info = open(json{{"identyId", "REC-8"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->nameTextField->text(), "");
  // Placeholders are only what is drawn: text() stays empty, so the empty-field checks still work
  // on a record without name and number.
  EXPECT_EQ(info->nameTextField->visibleText(), "姓名");
  EXPECT_EQ(info->numberTextField->visibleText(), "身份证号");
  info->nameTextField->setText("测试丙");
  info->numberTextField->setText("110101199003070036");
  ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
  // A rejection whose message is empty text.
  answer(kCompare, json{{"code", "4001"}, {"message", ""}}.dump());
  advance(1s);
  EXPECT_EQ(alert(), "请求异常");
  EXPECT_TRUE(reports.empty());
}

TEST_F(Confirm, MatchClosesBothScreensThenTheFaceCheckDecides) {
  MVS_SKIP_WITHOUT_PHOTOS();
  // Created before the flow starts so that the secrecy check at the end covers each step from the
  // first shot on.
  LogCapture captured;
  test::TempDir dir;
  const std::string video = dir.file("check.mp4");
  std::ofstream(video) << "small video";
  liveness->video = video;
  auto* info = open();
  ASSERT_TRUE(info);
  ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
  answer(kCompare, ok({{"verifyResult", "0"}}));
  advance(1s);
  // Both screens are gone and the check sits on the host's controller.
  ASSERT_EQ(liveness->opened(), 1);
  EXPECT_EQ(liveness->presentedOn(), bed.root.get());
  advance(100ms);
  ASSERT_EQ(sentTo(kCheckPerson).size(), 1u);
  answer(kCheckPerson, ok({{"matchResult", "1"}, {"storeUuid", "S-1"}}));
  auto upload = sentTo(kStoreVideo);
  ASSERT_EQ(upload.size(), 1u);
  answer(kStoreVideo, ok(json::object()));
  EXPECT_EQ(liveness->panel(), "success");
  // The success panel is not yet the result; the caller hears of it when the panel closes.
  EXPECT_TRUE(reports.empty());
  liveness->close();
  EXPECT_EQ(reports, std::vector<std::string>{"success:人脸识别成功"});
  EXPECT_TRUE(flowGoneAtReport);
  // Neither the log nor the screen log holds the holder's name, number or photos.
  std::vector<std::string> secrets = {"测试甲", "11010119900307001X", portrait.substr(0, 40), facePhoto().substr(0, 40)};
  for (const auto& secret : secrets) {
    EXPECT_FALSE(captured.contains(secret));
    for (const auto& e : host().eventTexts()) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

TEST_F(Confirm, AnotherVerificationTypeFailsInsteadOfPassingWithoutFace) {
  // Overrides the type that FlowBed set; its destructor puts back the value from before the test.
  MERQSignManager::shareInstance().setAuthorType(1);
  auto* info = open();
  ASSERT_TRUE(info);
  ASSERT_TRUE(bed.bed.driver->tap("info.sure"));
  answer(kCompare, ok({{"verifyResult", "0"}}));
  advance(1s);
  EXPECT_EQ(liveness->opened(), 0);
  EXPECT_EQ(reports, std::vector<std::string>{"fail:-1:当前身份验证方式不支持人脸识别"});
}

// ---- face check ---------------------------------------------------------------------------------

struct FaceCheckBed : FlowBed {
  // Starts the check straight on the root controller, skipping capture and confirmation. Time has
  // to move before the first request can be looked for.
  void start() {
    MERQFaceLiveManager::faceLivingCheck(
        bed.root, [this] { reports.push_back("success"); },
        [this](long code, const std::string& message) { reports.push_back("fail:" + std::to_string(code) + ":" + message); });
    advance(100ms);
  }
  test::TempDir dir;
  // The initializer uses dir, so dir must be declared above it. The temporary stream closes at the
  // end of its statement, so the file is complete before its path is handed out.
  std::string video = [this] {
    std::string path = dir.file("v.mp4");
    std::ofstream(path) << "v";
    return path;
  }();
};

TEST(FaceChecks, EveryFailureShowsOnlyItsPanelText) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const std::string facePhoto = FlowBed::facePhoto();
  // matchResult has to be exactly "1": "1 " with a blank and an empty text both fail. Without a
  // photo not even the check is sent, and without a video a match does not get as far as the
  // upload.
  struct Row {
    const char* name;
    bool photo;
    bool video;
    std::string checkReply;  // empty: no check request expected
    std::string storeReply;  // empty: no upload expected
    const char* panel;
  } rows[] = {
      {"no photo", false, true, "", "", "failure:身份验证失败"},
      {"another person", true, true, rejected("440008", "非本人"), "", "failure:身份验证失败"},
      {"rejected", true, true, rejected("5001", "服务忙"), "", "failure:身份验证失败"},
      {"no match", true, true, ok({{"matchResult", "0"}, {"storeUuid", "S"}}), "", "failure:身份验证失败"},
      {"match with a blank", true, true, ok({{"matchResult", "1 "}, {"storeUuid", "S"}}), "", "failure:身份验证失败"},
      {"empty match", true, true, ok({{"matchResult", ""}, {"storeUuid", "S"}}), "", "failure:身份验证失败"},
      {"match without video", true, false, ok({{"matchResult", "1"}, {"storeUuid", "S"}}), "", "failure:身份验证失败"},
      {"upload failed", true, true, ok({{"matchResult", "1"}, {"storeUuid", "S"}}), rejected("6001", "存储满"),
       "failure:数据上传失败"},
      {"all passed", true, true, ok({{"matchResult", "1"}, {"storeUuid", "S"}}), ok(json::object()), "success"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaceCheckBed f;
    f.liveness->photo = row.photo ? std::optional<std::string>(facePhoto) : std::nullopt;
    f.liveness->video = row.video ? std::optional<std::string>(f.video) : std::nullopt;
    f.start();
    EXPECT_EQ(f.sentTo(kCheckPerson).size(), row.checkReply.empty() ? 0u : 1u);
    if (!row.checkReply.empty()) {
      auto sent = f.sentTo(kCheckPerson)[0];
      auto data = f.dataOf(sent);
      EXPECT_TRUE(std::regex_match(data["orderNo"].get<std::string>(), std::regex("^iOSorderNO[0-9]+$")));
      // The order number varies, so its form is checked on its own and it is removed; the
      // remaining fields can then be compared exactly.
      data.erase("orderNo");
      EXPECT_EQ(data, (json{{"errMsg", ""}, {"voucherId", "V-ident"}, {"checkStatus", "1"}, {"procType", "1"}}));
      EXPECT_EQ(f.photoOf(sent), facePhoto);
      f.answer(kCheckPerson, row.checkReply);
    }
    EXPECT_EQ(f.sentTo(kStoreVideo).size(), row.storeReply.empty() ? 0u : 1u);
    if (!row.storeReply.empty()) f.answer(kStoreVideo, row.storeReply);
    EXPECT_EQ(f.liveness->panel(), row.panel);
    // Holds for the passing row too, since no panel is closed in this test.
    EXPECT_TRUE(f.reports.empty());
  }
}

TEST(FaceChecks, GiveUpRefusalRetryAndSuccessAfterThePanel) {
  MVS_SKIP_WITHOUT_PHOTOS();
  // Give up after a failure: 80003 with the check's message.
  {
    FaceCheckBed f;
    f.start();
    f.answer(kCheckPerson, rejected("5001"));
    f.liveness->giveUp();
    EXPECT_EQ(f.reports, std::vector<std::string>{"fail:80003:用户取消活体检测"});
  }
  // Refused access: 10003 with the check's message.
  {
    FaceCheckBed f;
    f.liveness->refuseAccess = true;
    f.start();
    EXPECT_EQ(f.reports, std::vector<std::string>{"fail:10003:用户拒绝授权"});
  }
  // A retry sends a new order number; success waits for the panel to close.
  FaceCheckBed f;
  f.liveness->video = f.video;
  // Replaces the bed's standing tick value, so the two order numbers come from the default source.
  MERQFaceLiveManager::setTickSource({});
  f.start();
  f.answer(kCheckPerson, ok({{"matchResult", "0"}}));
  // The retry runs the check again within the same session, without a second start, and neither
  // the failed attempt nor the retry reports anything.
  f.liveness->retry();
  f.answer(kCheckPerson, ok({{"matchResult", "1"}, {"storeUuid", "S-2"}}));
  f.answer(kStoreVideo, ok(json::object()));
  auto checks = f.sentTo(kCheckPerson);
  ASSERT_EQ(checks.size(), 2u);
  const std::string first = f.dataOf(checks[0])["orderNo"], second = f.dataOf(checks[1])["orderNo"];
  EXPECT_TRUE(std::regex_match(first, std::regex("^iOSorderNO[0-9]+$"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("^iOSorderNO[0-9]+$"))) << second;
  EXPECT_NE(first, second);
  EXPECT_TRUE(f.reports.empty());
  f.liveness->close();
  EXPECT_EQ(f.reports, std::vector<std::string>{"success"});
}

TEST(OrderNumber, StrictlyIncreasesOnAStalledClock) {
  // Both calls see the same tick, so a number made from the clock alone would repeat.
  MERQFaceLiveManager::setTickSource([] { return uint64_t{42}; });
  const auto a = MERQFaceLiveManager::makeOrderNumber(), b = MERQFaceLiveManager::makeOrderNumber();
  MERQFaceLiveManager::setTickSource({});
  EXPECT_NE(a, b);
  // "iOSorderNO" is ten characters long, so substr(10) leaves the digits. They are compared as
  // numbers because as text "9" would sort after "10".
  EXPECT_LT(std::stoull(a.substr(10)), std::stoull(b.substr(10)));
}

}  // namespace
}  // namespace mvs
