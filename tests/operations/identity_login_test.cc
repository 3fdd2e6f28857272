// Identity verification, OCR entry and QR-code login, end to end against the loopback test
// service with the identity screens scripted.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view_controller.h"
#include "testsupport/identity_double/identity_double.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using Kind = test::ScriptedIdentityScreens::Kind;

bool hasEvent(const ui::UiHost& host, const std::string& text) {
  for (const auto& e : host.eventTexts())
    if (e == text) return true;
  return false;
}

// The scripted screens behave as the port promises: shown through the host, the handler runs
// once and only after the screen has gone, an answer given before the screen is up waits for it.
TEST(ScriptedIdentityScreens, AnswerAfterDismissalOnce) {
  test::UiTestBed bed;
  auto root = std::make_shared<ui::ViewController>();
  root->id = "root";
  bed.setRoot(root);
  bed.settle();
  test::ScriptedIdentityScreens screens(bed.host.get());

  std::vector<std::string> heard;
  screens.presentQRScanner([&](const std::string& t) { heard.push_back("code:" + t); },
                           [&](const std::string& t) { heard.push_back("cancel:" + t); });
  auto call = screens.last(Kind::Scanner);
  ASSERT_TRUE(call);
  call->code("abc");  // before the screen is up
  call->cancel();     // a second answer is ignored
  bed.advance(20ms);
  EXPECT_TRUE(heard.empty());
  bed.advance(2s);
  EXPECT_EQ(heard, std::vector<std::string>{"code:abc"});
  EXPECT_TRUE(hasEvent(*bed.host, "presented scripted.scanner.navigation"));
  EXPECT_TRUE(hasEvent(*bed.host, "dismissed scripted.scanner.navigation"));
  EXPECT_EQ(ui::topPresentingController(*bed.host), root.get());

  // Scripted answers: the face check fails, the OCR screen hands back its record.
  screens.script[Kind::Face] = [](auto& c) { c.fail(10086, "身份验证失败"); };
  screens.script[Kind::OCR] = [](auto& c) {
    MERQUserInfo info;
    info.name = "张三";
    c.succeed(info);
  };
  long code = 0;
  std::string name;
  screens.faceLivingCheck(root, [] {}, [&](long c, const std::string&) { code = c; });
  bed.advance(2s);
  screens.presentOCRViewController([&](const MERQUserInfo& i) { name = i.name; }, {});
  bed.advance(2s);
  EXPECT_EQ(code, 10086);
  EXPECT_EQ(name, "张三");
  EXPECT_EQ(ui::topPresentingController(*bed.host), root.get());
}

}  // namespace
}  // namespace mvs
