// The standalone program: the curl command reaches it with the CA file it wrote, SMS codes show
// on its console, the control listener wants its token, SIGTERM stops it, and neither its output
// nor its request log holds the application secret or an SMS code. A port in use and a request log
// it cannot write are refused.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"
#include "tests/testsupport/plain_client.h"

namespace mvs::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Program {
 public:
  // The service as the demo starts it.
  explicit Program(const TempDir& dir)
      : Program(dir, "out.txt",
                {"--ca-out", dir.file("ca.pem"), "--app-secret-file", dir.file("secret"), "--control", "--request-log",
                 dir.file("log.jsonl")}) {}
  // With these arguments, its output in the folder's file `out`.
  Program(const TempDir& dir, const std::string& out, std::vector<std::string> args) : dir_(dir), out_(out) {
    args.insert(args.begin(), "test_service");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = dir.file(out);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* f = std::freopen(outPath.c_str(), "w", stdout);
      if (f) ::dup2(::fileno(stdout), 2);
      ::execv(MVS_TEST_SERVICE_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return readFile(dir_.file(out_)); }
  // Waits for a line matching re; its first group.
  std::string waitFor(const std::string& re) const {
    std::regex r(re);
    for (int i = 0; i < 500; ++i) {
      std::smatch m;
      std::string out = output();
      if (std::regex_search(out, m, r)) return m[1];
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  // SIGTERM, then the exit status, or -1 when it did not end within the limit.
  int terminate(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    return exitStatus(limit);
  }
  // The exit status once it ends by itself, or -1 when it did not end within the limit.
  int exitStatus(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  const TempDir& dir_;
  std::string out_;
  pid_t pid_ = -1;
};

// The curl command line, as a person would use it; the reply body.
std::string curlPost(const TempDir& dir, const std::string& url, const json& envelope) {
  static int n = 0;
  std::string body = dir.file("body" + std::to_string(++n) + ".json");
  writeFile(body, envelope.dump(2));
  std::string cmd = "curl -s --cacert '" + dir.file("ca.pem") + "' -X POST '" + url + "'";
  for (const auto& h : plain::jsonHeaders()) cmd += " -H '" + h + "'";
  cmd += " --data-binary '@" + body + "'";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    ::pclose(p);
  }
  return out;
}

TEST(ProgramTest, ServesOverCurlAndStopsOnSigterm) {
  TempDir dir("mvs-test-service-program");
  Program program(dir);
  std::string base = program.waitFor("base URL: (\\S+)");
  std::string control = program.waitFor("control: (\\S+) token");
  std::string token = program.waitFor("control: \\S+ token (\\S+)");
  ASSERT_FALSE(base.empty()) << program.output();
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_EQ(control.rfind("https://127.0.0.1:", 0), 0u);
  std::string secret = readFile(dir.file("secret"));
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  ASSERT_GE(secret.size(), 16u);

  auto envelope = [&](const json& params) {
    plain::Envelope e;
    e.appId = "mvs-test-app";
    e.secret = secret;
    e.data = plain::dataOf(params);
    e.timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return e.json();
  };
  json v = json::parse(curlPost(dir, base + "/api/v1/cert/getVoucherId", envelope({{"phoneNo", "13800000000"}})), nullptr, false);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v["code"], "0") << v.dump();
  std::string voucherId = v["content"]["voucherId"];
  json sms = json::parse(curlPost(dir, base + "/api/v1/cert/issueCertSMSCode", envelope({{"voucherId", voucherId}})));
  ASSERT_EQ(sms["code"], "0");
  std::string smsCode = program.waitFor("SMS to 13800000000 \\(voucher " + voucherId + "\\): verification code (\\d{6})");
  ASSERT_EQ(smsCode.size(), 6u) << program.output();
  json valid = json::parse(curlPost(dir, base + "/api/v1/cert/validatorSMSCodePartner",
                                    envelope({{"code", smsCode}, {"uuid", sms["content"]["uuid"]}, {"voucherId", voucherId}})));
  EXPECT_EQ(valid["code"], "0");

  // The control listener answers only with its token.
  std::string ca = dir.file("ca.pem");
  EXPECT_EQ(plain::send(control + "/control/sms", ca, {}, std::nullopt).status, 401);
  EXPECT_EQ(plain::send(control + "/control/sms", ca, {"Authorization: Bearer x" + token.substr(1)}, std::nullopt).status, 401);
  auto listed = plain::send(control + "/control/sms", ca, {"Authorization: Bearer " + token}, std::nullopt);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()[0]["code"], smsCode);
  auto fault = plain::send(control + "/control/fault", ca, {"Authorization: Bearer " + token, "Content-Type: application/json"},
                           json({{"path", "/api/v1/cert/getVoucherId"}, {"fault", Fault::code("777", "x").toJson()}}).dump());
  EXPECT_EQ(fault.status, 200) << fault.body;
  EXPECT_EQ(json::parse(curlPost(dir, base + "/api/v1/cert/getVoucherId", envelope({{"phoneNo", "1"}})))["code"], "777");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(program.terminate(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  std::string out = program.output(), log = readFile(dir.file("log.jsonl"));
  EXPECT_NE(out.find("stopping on SIGTERM"), std::string::npos);
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("\"" + smsCode + "\""), std::string::npos);  // as a value; digits alone may occur by chance
  EXPECT_NE(log.find("validatorSMSCodePartner"), std::string::npos);
  // It said what it wrote, and where.
  EXPECT_NE(out.find("app secret: a new one, written to " + dir.file("secret") + " (mode 0600)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("request log: " + dir.file("log.jsonl") + ", written when the service stops\n"), std::string::npos)
      << out;
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_NE(out.find("request log: " + std::to_string(lines) + " requests written to " + dir.file("log.jsonl") + "\n"),
            std::string::npos)
      << out;
  // A second start reads the secret it finds.
  Program again(dir, "again.txt", {"--app-secret-file", dir.file("secret")});
  EXPECT_FALSE(again.waitFor("(app secret: read from " + dir.file("secret") + ")\n").empty()) << again.output();
}

}  // namespace
}  // namespace mvs::test

namespace mvs::test {
namespace {

// A port another service listens on is refused, whichever listener asks for it: two services
// on one port would share its connections between them.
TEST(ProgramTest, APortInUseIsRefusedWithItsNumber) {
  TempDir dir("mvs-test-service-program");
  Program first(dir);
  const std::string base = first.waitFor("base URL: (\\S+)"), control = first.waitFor("control: (\\S+) token");
  ASSERT_FALSE(control.empty()) << first.output();
  const std::string basePort = base.substr(base.rfind(':') + 1), controlPort = control.substr(control.rfind(':') + 1);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--port", basePort}, "test_service: cannot listen on 127.0.0.1:" + basePort + ": Address already in use"},
      {{"--control", "--control-port", basePort},
       "test_service: cannot listen on 127.0.0.1:" + basePort + " for the control listener: Address already in use"},
      {{"--control", "--control-port", controlPort}, "127.0.0.1:" + controlPort + " for the control listener"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    Program second(dir, "second" + std::to_string(++n) + ".txt", c.args);
    EXPECT_EQ(second.exitStatus(20s), 1);
    EXPECT_NE(second.output().find(c.says), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("base URL"), std::string::npos) << second.output();
  }

  // In process the same: a second service on the port does not start.
  TestService one;
  ASSERT_TRUE(one.start());
  TestService::Options taken;
  taken.port = one.port();
  TestService other(taken);
  EXPECT_FALSE(other.start());
}

// A request log that cannot be written stops the service before it serves; one whose writing
// fails at the end is reported with a non-zero exit.
TEST(ProgramTest, ARequestLogThatCannotBeWrittenIsSaid) {
  TempDir dir("mvs-test-service-program");
  writeFile(dir.file("blocker"), "a file, not a folder\n");
  Program refused(dir, "refused.txt", {"--request-log", dir.file("blocker/log.jsonl")});
  EXPECT_EQ(refused.exitStatus(20s), 1);
  EXPECT_NE(refused.output().find("test_service: cannot write " + dir.file("blocker/log.jsonl")), std::string::npos)
      << refused.output();
  EXPECT_EQ(refused.output().find("base URL"), std::string::npos) << refused.output();

  Program full(dir, "full.txt", {"--ca-out", dir.file("ca.pem"), "--request-log", "/dev/full"});
  const std::string base = full.waitFor("base URL: (\\S+)");
  ASSERT_FALSE(base.empty()) << full.output();
  curlPost(dir, base + "/api/v1/cert/getVoucherId", json::object());  // a request to log
  EXPECT_EQ(full.terminate(20s), 1);
  EXPECT_NE(full.output().find("test_service: cannot write the request log /dev/full"), std::string::npos)
      << full.output();
}

}  // namespace
}  // namespace mvs::test
