// The demo host: drives the library the way an application would and prints what it sees,
// never a PIN or a secret. With a running test service it applies for an RSA certificate
// through the real screens and signs a document's digest, then does the same with a two-party
// SM2 pair; then it walks the crypto module.
//
//   mvs_demo [--service URL --ca FILE --app-id ID --app-secret-file FILE --control URL [--sm2-ca FILE]]
//            [--screens DIR] [DATA_ROOT]
//
// With --sm2-ca it goes on to apply for a two-party SM2 pair and sign with it.
//
// The control listener's token comes from $MVS_DEMO_CONTROL_TOKEN, so it stays off the
// command line that other users of the machine can read.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "tools/common/arguments.h"
#include "tools/common/data_root.h"
#include "tools/common/output_file.h"
#include "tools/demo/host_walk.h"
#include "tools/demo/report.h"

#ifdef MVS_DEMO_SCREENS
#include <QGuiApplication>
#include <memory>

#include "platform/ui_qt/qt_renderer.h"
#include "tools/common/run_folder.h"
#endif

namespace {

const char* const kUsage =
    "usage: mvs_demo [--service URL --ca FILE --app-id ID --app-secret-file FILE --control URL\n"
    "                 [--sm2-ca FILE]]\n"
    "                [--screens DIR] [DATA_ROOT]\n";

}  // namespace

int main(int argc, char** argv) {
  mvs::demo::HostWalkOptions o;
  std::string secretFile, dataRoot;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* target = a == "--service"           ? &o.serviceUrl
                          : a == "--ca"              ? &o.caFile
                          : a == "--sm2-ca"          ? &o.sm2CaFile
                          : a == "--app-id"          ? &o.appId
                          : a == "--app-secret-file" ? &secretFile
                          : a == "--control"         ? &o.controlUrl
                          : a == "--screens"         ? &o.screensDir
                                                     : nullptr;
    if (mvs::tools::isHelp(argv[i])) {
      return mvs::tools::usageExit(kUsage, true);
    } else if (target && i + 1 < argc) {
      *target = argv[++i];
    } else if (!target && !a.empty() && a[0] != '-' && dataRoot.empty()) {
      dataRoot = a;
    } else {
      return mvs::tools::usageExit(kUsage, false);
    }
  }
#ifndef MVS_DEMO_SCREENS
  if (!o.screensDir.empty()) {
    std::fprintf(stderr, "mvs_demo: --screens needs the Qt front end, which this build left out\n");
    return 2;
  }
#endif
  if (!dataRoot.empty() && !mvs::platform::setDataRoot(dataRoot)) {
    std::fprintf(stderr, "mvs_demo: cannot use %s as the data root (an absolute path is needed)\n", dataRoot.c_str());
    return 2;
  }
  if (const std::string why = mvs::tools::dataRootProblem(mvs::platform::dataRoot()); !why.empty()) {
    std::fprintf(stderr, "mvs_demo: cannot use %s as the data root: %s\n", mvs::platform::dataRoot().c_str(),
                 why.c_str());
    return 1;
  }
  // Pictures are named as the walk reaches them: the folder is asked about before the walk spends
  // anything on the service.
  if (!o.screensDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.screensDir, ec);
    if (ec) {
      std::fprintf(stderr, "mvs_demo: cannot make %s: %s\n", o.screensDir.c_str(), ec.message().c_str());
      return 1;
    }
    if (const std::string why = mvs::tools::cannotMakeFilesIn(o.screensDir); !why.empty()) {
      std::fprintf(stderr, "mvs_demo: cannot write pictures in %s: %s\n", o.screensDir.c_str(), why.c_str());
      return 1;
    }
  }
  if (auto problem = mvs::platform::resourceRootProblem({"MVSignature.bundle"}); !problem.empty()) {
    std::fprintf(stderr, "mvs_demo: %s\n", problem.c_str());
    return 1;
  }
  // The walk reports every step itself: the library's log shows only what goes wrong, unless
  // MVS_LOG_DEBUG asks for all of it.
  if (!std::getenv("MVS_LOG_DEBUG")) mvs::setLogLevel(mvs::LogLevel::Warn);
  std::printf("data root: %s\n", mvs::platform::dataRoot().c_str());

  const bool withService = !o.serviceUrl.empty();
  if (withService) {
    std::ifstream secret(secretFile);
    std::getline(secret, o.appSecret);
    const char* token = std::getenv("MVS_DEMO_CONTROL_TOKEN");
    if (token) o.controlToken = token;
    if (o.caFile.empty() || o.appId.empty() || o.appSecret.empty() || o.controlUrl.empty() || !token) {
      std::fprintf(stderr, "mvs_demo: --service needs --ca, --app-id, a readable --app-secret-file, --control and "
                           "$MVS_DEMO_CONTROL_TOKEN\n");
      return 2;
    }
    // A CA file that is not there would only show later, as every request failing with 网络异常.
    for (const std::string* ca : {&o.caFile, &o.sm2CaFile}) {
      if (!ca->empty() && !std::ifstream(*ca)) {
        std::fprintf(stderr, "mvs_demo: cannot read the CA file %s\n", ca->c_str());
        return 1;
      }
    }
  }

#ifdef MVS_DEMO_SCREENS
  std::unique_ptr<mvs::tools::RunFolder> run;
  std::unique_ptr<QGuiApplication> app;
  if (!o.screensDir.empty()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!(run = mvs::tools::RunFolder::forQtRuntime("mvs_demo"))) return 1;
    static int qtArgc = 1;
    app = std::make_unique<QGuiApplication>(qtArgc, argv);
    try {
      mvs::ui::qt::loadFonts();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mvs_demo: %s\n", e.what());
      return 1;
    }
  }
#endif

  if (withService) mvs::demo::hostWalk(o);
  else std::printf("\n(no --service: the host walk needs a running test service; scripts/demo starts one)\n");
  mvs::demo::cryptoWalk();

  const int failures = mvs::demo::failures();
  std::printf("\n%s\n", failures == 0 ? "demo finished: all steps passed" : "demo finished with failures");
  return failures == 0 ? 0 : 1;
}
