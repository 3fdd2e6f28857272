// The loopback test service as a program, for the demo and for manual runs: serves the main
// service on 127.0.0.1, prints its base URL, writes the test CA where asked, and prints the SMS
// codes it "sends" as a phone would show them. SIGTERM, SIGINT or SIGHUP (its terminal closed) stop
// it cleanly.
//
//   test_service [--port N] [--ca-out FILE] [--sm2-ca-out FILE] [--app-id ID] [--app-secret-file FILE]
//                [--control [--control-port N]] [--request-log FILE] [--face]
//
// --sm2-ca-out writes the CA that issues the SM2 certificates (PEM), for checking them.
//
// --face also serves the face-verification service on a listener of its own, under the same CA;
// its apps are registered, and its (nonce, sign) pairs handed out, through the control listener.
//
// The application secret is read from the first line of --app-secret-file; when that file does
// not exist a random secret is written to it (mode 0600), so the demo can read it. The service
// says which it did; the secret itself is never printed.

#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/https_test_server.h"
#include "testsupport/test_service/control_server.h"
#include "testsupport/test_service/face_service.h"
#include "testsupport/test_service/test_service.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"

namespace {

using mvs::test::ControlServer;
using mvs::test::TestService;

const char* const kUsage =
    "usage: test_service [--port N] [--ca-out FILE] [--sm2-ca-out FILE] [--app-id ID]\n"
    "                    [--app-secret-file FILE]\n"
    "                    [--control [--control-port N]] [--request-log FILE] [--face]\n";

// A port number, 0 (any free port) included; -1 when `text` is none.
int portOf(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && port >= 0 && port <= 65535 ? int(port) : -1;
}

// ": " and why nothing can listen on the loopback port now; empty for port 0 (any free port).
std::string because(int port) {
  const std::string problem = port != 0 ? mvs::test::loopbackListenProblem(port) : std::string();
  return problem.empty() ? problem : ": " + problem;
}

// The application secret from the first line of `path`, or, when no file is there, a new random
// one written to it (mode 0600). Empty when that went, else why it did not.
std::string takeSecret(const std::string& path, std::string& secret, bool& made) {
  made = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    secret = ControlServer::randomToken();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create the secret file " + path + ": " + std::strerror(errno);
    const std::string line = secret + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    const int error = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(path.c_str());
      return "cannot write the secret file " + path + ": " + std::strerror(written ? errno : error);
    }
    made = true;
    return {};
  }
  if (fd < 0) return "cannot read the secret file " + path + ": " + std::strerror(errno);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while (text.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, size_t(n));
  }
  const int error = errno;
  ::close(fd);
  if (n < 0) return "cannot read the secret file " + path + ": " + std::strerror(error);
  secret = text.substr(0, text.find('\n'));
  if (secret.empty()) return "the secret file " + path + " is empty (its first line is the application secret)";
  return {};
}

// Empty when the certificate went to `path` as PEM, else why not.
std::string writePem(X509* cert, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return std::strerror(errno);
  const bool written = PEM_write_X509(f, cert) == 1;
  const int error = errno;
  if (std::fclose(f) != 0) return std::strerror(errno);
  return written ? std::string() : std::strerror(error ? error : EIO);
}

}  // namespace

int main(int argc, char** argv) {
  TestService::Options opt;
  std::string caOut, sm2CaOut, secretFile, requestLog;
  bool control = false, face = false, controlPortGiven = false;
  int controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (mvs::tools::isHelp(argv[i])) return mvs::tools::usageExit(kUsage, true);
    if (a == "--control") control = true;
    else if (a == "--face") face = true;
    else if ((a == "--port" || a == "--control-port" || a == "--ca-out" || a == "--sm2-ca-out" || a == "--app-id" ||
              a == "--app-secret-file" || a == "--request-log") && (v = next())) {
      if (a == "--port" || a == "--control-port") {
        const int port = portOf(v);
        if (port < 0) {
          std::fprintf(stderr, "test_service: %s takes a port number, not %s\n", a.c_str(), v);
          return 2;
        }
        (a == "--port" ? opt.port : controlPort) = port;
        controlPortGiven = controlPortGiven || a == "--control-port";
      }
      else if (a == "--ca-out") caOut = v;
      else if (a == "--sm2-ca-out") sm2CaOut = v;
      else if (a == "--app-id") opt.appId = v;
      else if (a == "--app-secret-file") secretFile = v;
      else requestLog = v;
    } else {
      return mvs::tools::usageExit(kUsage, false);
    }
  }
  if (controlPortGiven && !control) {
    std::fprintf(stderr, "test_service: --control-port needs --control\n");
    return 2;
  }
  // Every file the service writes is asked about before it writes any or serves, a secret file it
  // would make included, so a run refused for one leaves none of the others behind.
  std::vector<std::string> outputs;
  for (const std::string* out : {&requestLog, &caOut, &sm2CaOut})
    if (!out->empty()) outputs.push_back(*out);
  struct stat secretStat {};
  if (!secretFile.empty() && ::stat(secretFile.c_str(), &secretStat) != 0 && errno == ENOENT)
    outputs.push_back(secretFile);
  for (const std::string& path : outputs) {
    if (const std::string why = mvs::tools::cannotWrite(path); !why.empty()) {
      std::fprintf(stderr, "test_service: cannot write %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
  }
  // Opened now, so the log is there to be written when the service stops.
  std::ofstream requestLogOut;
  if (!requestLog.empty()) {
    requestLogOut.open(requestLog, std::ios::trunc);
    if (!requestLogOut) {
      std::fprintf(stderr, "test_service: cannot write %s: %s\n", requestLog.c_str(), std::strerror(errno));
      return 1;
    }
  }
  bool secretMade = false;
  if (!secretFile.empty()) {
    if (const std::string problem = takeSecret(secretFile, opt.appSecret, secretMade); !problem.empty()) {
      std::fprintf(stderr, "test_service: %s\n", problem.c_str());
      return 1;
    }
    if (secretMade) std::printf("app secret: a new one, written to %s (mode 0600)\n", secretFile.c_str());
    else std::printf("app secret: read from %s\n", secretFile.c_str());
  }
  if (!requestLog.empty()) std::printf("request log: %s, written when the service stops\n", requestLog.c_str());

  // Signals are taken by sigwait below; threads started from here on inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TestService service(opt);
  service.onSms([](const mvs::test::SmsMessage& m) {
    std::printf("SMS to %s (voucher %s): verification code %s\n", m.phoneNo.empty() ? "-" : m.phoneNo.c_str(),
                m.voucherId.c_str(), m.code.c_str());
    std::fflush(stdout);
  });
  if (!service.start()) {
    service.stop();
    std::fprintf(stderr, "test_service: cannot listen on 127.0.0.1:%d%s\n", opt.port, because(opt.port).c_str());
    return 1;
  }
  for (const auto& [path, cert] : {std::pair{&caOut, service.caCertificate()}, {&sm2CaOut, service.sm2CaCertificate()}}) {
    if (path->empty()) continue;
    if (const std::string why = writePem(cert, *path); !why.empty()) {
      std::fprintf(stderr, "test_service: cannot write %s: %s\n", path->c_str(), why.c_str());
      return 1;
    }
  }
  std::unique_ptr<mvs::test::FaceTestService> faceService;
  if (face) {
    faceService = std::make_unique<mvs::test::FaceTestService>(service.issueServerIdentity(), service.caPem());
    if (!faceService->start()) {
      std::fprintf(stderr, "test_service: cannot start the face listener\n");
      return 1;
    }
  }
  std::unique_ptr<ControlServer> controlServer;
  std::string token;
  if (control) {
    token = ControlServer::randomToken();
    controlServer = std::make_unique<ControlServer>(service, token);
    if (faceService) mvs::test::addFaceControlOperations(*controlServer, *faceService);
    if (!controlServer->start(controlPort)) {
      std::fprintf(stderr, "test_service: cannot listen on 127.0.0.1:%d for the control listener%s\n", controlPort,
                   because(controlPort).c_str());
      return 1;
    }
  }
  std::printf("base URL: %s\n", service.baseUrl().c_str());
  std::printf("brokerage URL: %s\n", service.brokerageBaseUrl().c_str());
  std::printf("app id: %s\n", service.appId().c_str());
  if (faceService) std::printf("face URL: %s\n", faceService->baseUrl().c_str());
  if (!caOut.empty()) std::printf("CA certificate: %s\n", caOut.c_str());
  if (!sm2CaOut.empty()) std::printf("SM2 CA certificate: %s\n", sm2CaOut.c_str());
  if (secretFile.empty()) std::printf("no --app-secret-file: the secret is random and known to no client\n");

  if (controlServer) std::printf("control: %s token %s\n", controlServer->baseUrl().c_str(), token.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("stopping on %s\n", sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
  if (controlServer) controlServer->stop();
  if (faceService) faceService->stop();
  service.stop();
  if (!requestLog.empty()) {
    size_t count = 0;
    for (const auto& r : service.requestLog()) {
      requestLogOut << mvs::test::toJson(r).dump() << "\n";
      ++count;
    }
    if (faceService) {
      for (const auto& r : faceService->requestLog()) {
        requestLogOut << mvs::test::toJson(r).dump() << "\n";
        ++count;
      }
    }
    requestLogOut.close();
    if (!requestLogOut) {
      const int error = errno;
      std::fflush(stdout);
      std::fprintf(stderr, "test_service: cannot write the request log %s: %s\n", requestLog.c_str(),
                   std::strerror(error ? error : EIO));
      return 1;
    }
    std::printf("request log: %zu request%s written to %s\n", count, count == 1 ? "" : "s", requestLog.c_str());
  }
  std::fflush(stdout);
  return 0;
}
