// A host linking the installed package: the crypto module's C interface, the facade with the
// library's own flows plugged in, the package's resources found by themselves, and the Qt
// front end painting a view. Exits 3, naming the resource root, when the package's resources are
// not there.
//   install_consumer <the resource root the package should give>
#include <cstdio>
#include <string>

#include "core/MERQCommonFunction.h"
#include "core/SignManager.h"
#include "crypto_module/merq_cm.h"
#include "face_analysis/face_alignment.h"
#include "platform/paths.h"
#include "platform/ui_qt/qt_renderer.h"
#include "screens/MERQDefaultFlows.h"

extern "C" int sm3OfAbcMatches(void);

int main(int argc, char** argv) {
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
  // Nothing tells this host where the resources are: the package does. It says at start, as the
  // README's host does, when they are not there (the package moved since it was configured).
  const std::string root = mvs::platform::resourceRoot();
  if (argc > 1 && root != argv[1]) {
    std::fprintf(stderr, "install_consumer: resource root %s, expected %s\n", root.c_str(), argv[1]);
    return 1;
  }
  if (std::string problem = mvs::platform::resourceRootProblem({"MVSignature.bundle", "ufa.bundle"});
      !problem.empty()) {
    std::fprintf(stderr, "install_consumer: %s\n", problem.c_str());
    return 3;
  }
  if (mvs::PX_FaceAlignmentRunner::iOS_setupEnivroment(root + "/ufa.bundle", nullptr) != 0) {
    std::fprintf(stderr, "install_consumer: the landmark models under %s do not load\n", root.c_str());
    return 1;
  }
  auto back = mvs::MERQCommonFunction::imagesNamedFromCustomBundleWithImageName("ding_back");
  if (!back || back->width() == 0) {
    std::fprintf(stderr, "install_consumer: no ding_back.png in %s/MVSignature.bundle\n", root.c_str());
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
