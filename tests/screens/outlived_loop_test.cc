// Screens whose timers run while the application quits: an application object whose members go
// in their order lets its screen host and its loop go before the root controller it keeps, with
// what that root presents. The screens' timers then reach no loop, and the screens go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/CoreEnvironment.h"
#include "core/MERQSignManager.h"
#include "platform/capture/capture_device.h"
#include "platform/fake_transport.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/capture/MERQCaptureManager.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/scanner/MERQQRScanViewController.h"
#include "testsupport/screens/enrolment_double.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

// The parts of an application that go before its root: the screen host and loop, the core's
// environment on them, and what the enrolment screens send through.
struct Quitting {
  Quitting() {
    auto& env = CoreEnvironment::shared();
    env.mainLoop = &bed.loop;
    env.uiHost = bed.host.get();
    env.deviceInfo = &bed.device;
    actions->voucherId = "voucher-1";
    actions->isPin = true;
  }
  ~Quitting() { CoreEnvironment::shared() = saved; }

  // The screen on its own navigation stack, presented on the root.
  void presentFlow(ui::ViewController& root, std::shared_ptr<ui::ViewController> screen) {
    root.present(std::make_shared<MERQBasenavigationController>(std::move(screen)), true);
  }
  MERQEnrolmentFlow flow() {
    MERQEnrolmentFlow f;
    f.actions = actions;
    return f;
  }

  CoreEnvironment saved = CoreEnvironment::shared();
  test::UiTestBed bed;
  platform::FakeTransport transport{bed.loop};
  std::shared_ptr<test::ScriptedEnrolmentActions> actions =
      std::make_shared<test::ScriptedEnrolmentActions>(&transport);
};

// The screen host is held weakly only through its own handle, which reads "gone" as the host
// starts to go, whatever was read of it before: no standard owner or weak pointer of it anywhere
// in src, and no step left to wait for a dismissal captures it (or anything) by reference, since
// such a step may run once the host has gone.
TEST(ScreensOutlivingTheirLoop, TheScreenHostIsHeldOnlyByItsOwnWeakHandle) {
  namespace fs = std::filesystem;
  const std::regex pointer(R"((weak_ptr|shared_ptr)<\s*(const\s+)?((mvs::)?ui::)?UiHost\s*>)");
  const std::regex step(R"((afterNextDismissal\(|afterDismissal_\.push_back\()\s*\[([^\]]*)\])");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(MVS_SOURCE_DIR) / "src")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      // The regular expressions are slow; most lines name neither.
      if (line.find("UiHost") == std::string::npos && line.find("Dismissal") == std::string::npos) continue;
      std::smatch m;
      const bool bareStep = std::regex_search(line, m, step) &&
                            (m[2].str().find('&') != std::string::npos || m[2].str().find("this") != std::string::npos);
      if (!bareStep && !std::regex_search(line, pointer)) continue;
      found.push_back(fs::relative(e.path(), MVS_SOURCE_DIR).string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(ScreensOutlivingTheirLoop, AnApplicationThatQuitsWhileATimerRunsLetsTheScreenGo) {
  auto cameras = std::make_shared<platform::ScriptedCaptureSystem>();
  auto previousCameras = platform::setCaptureSystem(cameras);
  MERQCaptureManager::shareInstance().resetDeviceForTesting();
  MERQSignManager::shareInstance().setIsPin(true);
  struct Screen {
    const char* name;
    // Opens the screen on the root; gives it.
    std::function<std::shared_ptr<ui::ViewController>(Quitting&, ui::ViewController& root)> open;
  } screens[] = {
      {"the QR scanner with its scan line",
       [](Quitting& app, ui::ViewController&) -> std::shared_ptr<ui::ViewController> {
         return MERQQRScanViewController::presentScanner(nullptr, nullptr, app.bed.host.get());
       }},
      {"the SMS-code screen counting down to a new code",
       [](Quitting& app, ui::ViewController& root) -> std::shared_ptr<ui::ViewController> {
         auto code = std::make_shared<MERQCodeViewController>();
         code->pinActionType = MERQPinActionRSANew;
         code->flow = app.flow();
         app.presentFlow(root, code);
         return code;
       }},
      {"the agreement page with its load watch",
       [](Quitting& app, ui::ViewController& root) -> std::shared_ptr<ui::ViewController> {
         auto page = std::make_shared<MERQProtocolViewController>();
         page->signProto.contentUrl = "https://service.test/protocol/1.html";
         page->signProto.ID = 1;
         page->flow = app.flow();
         app.presentFlow(root, page);
         app.bed.advance(1s);
         if (!app.transport.pending().empty())
           app.transport.respond(app.transport.pending().back(), 200, "<html><body><p>协议正文</p></body></html>");
         return page;
       }},
  };
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.name);
    auto root = std::make_shared<ui::ViewController>();
    auto app = std::make_unique<Quitting>();
    app->bed.setRoot(root);
    std::weak_ptr<ui::ViewController> screen = s.open(*app, *root);
    app->bed.advance(30s);
    ASSERT_FALSE(screen.expired());
    ASSERT_NE(root->presentedViewController(), nullptr) << "the screen is not shown";
    auto& capture = MERQCaptureManager::shareInstance();
    capture.cameraStopRunning();
    capture.queue()->waitIdle();
    app.reset();
    root.reset();
    EXPECT_TRUE(screen.expired());
  }
  MERQCaptureManager::shareInstance().setCaptureDelegate({});
  platform::setCaptureSystem(previousCameras);
}

// What outlives the call that gave it a screen host or a loop holds the host's weak handle and
// the loop's link, never the host or the loop: no class or struct of the library keeps a bare
// UiHost or loop pointer or reference as a member (the front ends and media sources included).
// The environments' screen hosts are the host's to set and clear, and are read where they are
// used; their loops are held through the link too, as copies of an environment (a manager's)
// outlive the call. Only the platform's own plumbing is left out, by name: the link itself and
// the transition a screen host keeps inside it.
TEST(ScreensOutlivingTheirLoop, NoMemberKeepsABareScreenHostOrLoop) {
  namespace fs = std::filesystem;
  const std::string kept = R"(\s*[*&]\s*(const\s+)?\w+\s*(=\s*nullptr\s*|\{\s*(nullptr)?\s*\})?;)";
  const std::regex member(R"(^\s+(const\s+)?((ui|platform|mvs|qt)::)*(UiHost|\w*Loop))" + kept);
  const std::regex loop(R"(^\s+(const\s+)?((ui|platform|mvs|qt)::)*\w*Loop)" + kept);
  const std::set<std::string> plumbing = {"platform/main_loop.h", "platform/ui/ui_host.cc"};
  std::vector<std::string> found;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(MVS_SOURCE_DIR) / "src")) {
    const std::string ext = e.path().extension().string();
    const std::string name = fs::relative(e.path(), fs::path(MVS_SOURCE_DIR) / "src").string();
    if ((ext != ".h" && ext != ".cc") || plumbing.contains(name)) continue;
    // The environments' screen hosts are the host's.
    const bool environment = e.path().stem().string().ends_with("Environment") || name == "platform/environment.h";
    ++files;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.find("UiHost") == std::string::npos && line.find("Loop") == std::string::npos) continue;
      if (!std::regex_search(line, environment ? loop : member)) continue;
      found.push_back("src/" + name + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(files, 500u) << "the walk missed most of src";
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  // The pattern still sees the kinds it is meant to keep out.
  for (const char* bare : {"  UiHost& host_;", "  platform::MainLoop* loop = nullptr;", "  ui::UiHost* host_{nullptr};",
                           "  qt::QtMainLoop& loop_;", "  const platform::ManualLoop& loop;"})
    EXPECT_TRUE(std::regex_search(std::string(bare), member)) << bare;
  EXPECT_TRUE(std::regex_search(std::string("  platform::MainLoop* mainLoop = nullptr;"), loop));
  EXPECT_FALSE(std::regex_search(std::string("  ui::UiHost* uiHost = nullptr;"), loop));
}

}  // namespace
}  // namespace mvs
