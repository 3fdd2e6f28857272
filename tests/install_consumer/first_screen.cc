// A host's first calls, as the README shows them: the screens in a Qt window, the library's
// flows plugged in, the settings, and one call that shows a screen (an RSA certificate
// application opens the SMS-code screen). Against tools/test_service:
//   first_screen BASE_URL CA_FILE APP_ID APP_SECRET PHONE
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>

#include "core/CoreEnvironment.h"
#include "core/SignManager.h"
#include "platform/curl_transport.h"
#include "platform/paths.h"
#include "platform/ui/ui_host.h"
#include "platform/ui_qt/qt_main_loop.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"
#include "screens/MERQDefaultFlows.h"
#include "service/ServiceEnvironment.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: first_screen BASE_URL CA_FILE APP_ID APP_SECRET PHONE\n");
    return 2;
  }
  // The package's pictures, models and voices: a package moved since the host was configured has
  // left them elsewhere (configure the host again), and the screens would show without pictures.
  if (std::string problem = mvs::platform::resourceRootProblem({"MVSignature.bundle"}); !problem.empty())
    std::fprintf(stderr, "%s\n", problem.c_str());
  QApplication app(argc, argv);
  mvs::ui::qt::loadFonts();

  // The screens: one window on Qt's loop, with a root of the host's own.
  mvs::ui::qt::QtMainLoop loop;
  mvs::CoreEnvironment& core = mvs::CoreEnvironment::shared();
  core.mainLoop = &loop;
  mvs::ui::UiHost host(loop, core.resolvedDeviceInfo());
  core.uiHost = &host;
  auto window = host.makeWindow();
  window->makeKeyAndVisible();
  window->setRootViewController(std::make_shared<mvs::ui::ViewController>());
  mvs::ui::qt::ScreenWidget widget(host);
  widget.show();

  // The service (its certificate checked against CA_FILE), the library's flows, the settings.
  mvs::platform::CurlTransport transport(loop, {argv[2]});
  mvs::ServiceEnvironment::shared().transport = &transport;
  mvs::MERQInstallDefaultFlows();
  mvs::SignManager& sign = mvs::SignManager::shared();
  sign.setApp_id(argv[3]);
  sign.setApp_secret(argv[4]);
  sign.setSelfSite(argv[1]);

  // The calls: start, a voucher for the user's phone, then an application that shows a screen.
  auto failed = [](long code, const std::string& message) { std::printf("failed: %ld %s\n", code, message.c_str()); };
  const std::string phone = argv[5];
  sign.checkLogin(
      [&sign, phone, failed] {
        sign.getVoucherIdWithPhoneNo(
            phone,
            [&sign, failed](const std::string& voucher) {
              sign.createCert(
                  voucher, 1, true, [](const std::string& message) { std::printf("done: %s\n", message.c_str()); },
                  failed);
            },
            failed);
      },
      [](const std::string& message) { std::printf("checkLogin failed: %s\n", message.c_str()); });
  return app.exec();
}
