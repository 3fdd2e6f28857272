// The standalone program with its face listener: reached over HTTPS with the CA file it wrote,
// apps registered and signs handed out through the control listener, and neither its output
// nor its request log holding a name, an ID number, a sign or a ticket.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <regex>
#include <thread>

#include "testsupport/temp_dir.h"
#include "testsupport/test_service/control_server.h"
#include "testsupport/test_service/face_service.h"
#include "tests/testsupport/plain_client.h"

// Starts the service program as a child process with its output going to a file, and reads the two
// listener addresses and the control token back from that file. The control listener then
// registers an app and hands out a sign, which a login on the face listener uses. The child is
// ended with SIGTERM before its output and request log are searched, so both files are complete by
// then.
extern char** environ;

namespace mvs::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first group of `re` in the file, waiting up to five seconds for it to show.
std::string awaitLine(const std::string& file, const std::string& re) {
  std::regex r(re);
  for (int i = 0; i < 500; ++i) {
    std::smatch m;
    std::string text = readFile(file);
    if (std::regex_search(text, m, r)) return m[1];
    std::this_thread::sleep_for(10ms);
  }
  // Nothing matched in time; the callers' ASSERTs on the address and the token turn the empty
  // string into a failure.
  return {};
}

std::string escape(const std::string& v) {
  char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
  // Copied before curl_free, because the buffer belongs to libcurl's allocator.
  std::string out = e;
  curl_free(e);
  return out;
}

TEST(FaceProgramTest, ServesTheFaceListenerAndKeepsSecretsOutOfItsOutput) {
  TempDir dir("mvs-face-program");
  std::string out = dir.file("out.txt"), ca = dir.file("ca.pem"), logFile = dir.file("log.jsonl");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open above: the actions run in order, and stderr is made a copy of the
  // descriptor that already points at the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {"test_service", "--face", "--control", "--ca-out", ca, "--request-log", logFile};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // null pointer added after the loop ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, MVS_TEST_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failed ASSERT leaves the test early, and this then kills and reaps the child. It holds a
  // reference to pid, so setting pid to -1 further down switches it off.
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  std::string face = awaitLine(out, "face URL: (\\S+)");
  std::string control = awaitLine(out, "control: (\\S+) token");
  std::string token = awaitLine(out, "control: \\S+ token (\\S+)");
  ASSERT_EQ(face.rfind("https://127.0.0.1:", 0), 0u) << readFile(out);
  ASSERT_FALSE(token.empty());

  const std::string ticket = "ticket-" + ControlServer::randomToken();
  const std::string name = "李四", idNo = "11010119800101999X", userId = "用户 7";
  std::vector<std::string> auth = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  auto op = [&](const std::string& name_, const json& in) {
    return plain::send(control + "/control/face-service/" + name_, ca, auth, in.dump()).json();
  };
  op("app", {{"appId", "demo"}, {"ticket", ticket}});
  json pair = op("login", {{"appId", "demo"}, {"userId", userId}, {"version", "3"}});
  std::string sign = pair.value("sign", ""), nonce = pair.value("nonce", "");
  ASSERT_FALSE(sign.empty()) << pair.dump();

  json body = {{"name", name}, {"idNo", idNo}, {"orderNo", "o-1"}, {"compareType", "seniorFour"}};
  auto login = plain::send(face + "/api/idap/v2/ssoLogin?app_id=demo&version=3&nonce=" + nonce + "&user_id=" +
                               escape(userId) + "&sign=" + escape(sign),
                           ca, {"Content-Type: application/json"}, body.dump());
  ASSERT_EQ(login.json()["code"], "0") << login.body;
  EXPECT_EQ(login.json()["lips"].get<std::string>().size(), 4u);

  ::kill(pid, SIGTERM);
  // If the wait below runs out, this stays -1, which WIFEXITED does not count as a normal exit, so
  // the test fails.
  int status = -1;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string output = readFile(out), log = readFile(logFile);
  // Shows first that the login was logged; in an empty log the searches below would find nothing
  // and prove nothing.
  EXPECT_NE(log.find("\"listener\":\"face\""), std::string::npos);
  EXPECT_NE(log.find("ssoLogin"), std::string::npos);
  for (const std::string& secret : {name, idNo, sign, ticket, nonce}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace mvs::test
