// A host linking the installed package: the crypto module's C interface, the facade with the
// library's own flows plugged in, and the Qt front end painting a view.
#include <cstdio>

#include "core/SignManager.h"
#include "crypto_module/merq_cm.h"
#include "platform/ui_qt/qt_renderer.h"
#include "screens/MERQDefaultFlows.h"

extern "C" int sm3OfAbcMatches(void);

int main() {
  if (MERQ_CM_Initialize() != 0 || !sm3OfAbcMatches()) {
    std::fprintf(stderr, "install_consumer: the crypto module's SM3 of \"abc\" is wrong\n");
    return 1;
  }
  mvs::MERQInstallDefaultFlows();
  mvs::SignManager& sign = mvs::SignManager::shared();
  sign.setApp_id("install-consumer");
  if (sign.app_id() != "install-consumer") {
    std::fprintf(stderr, "install_consumer: the facade did not keep its setting\n");
    return 1;
  }
  const QImage picture = mvs::ui::qt::render({}, {4, 3}, 2.0);
  if (picture.width() != 8 || picture.height() != 6) {
    std::fprintf(stderr, "install_consumer: the front end painted %dx%d\n", picture.width(), picture.height());
    return 1;
  }
  std::printf("install_consumer: ok\n");
  return 0;
}
