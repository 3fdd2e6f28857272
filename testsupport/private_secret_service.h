// A Secret Service of the test's own: a D-Bus session bus on a socket in a temporary folder
// (nothing starts on demand unless asked) and gnome-keyring-daemon on it, its keyrings in that
// folder behind a login keyring unlocked with kLoginPassword. The test process is pointed at that
// bus while the object lives, so the desktop's session and keyrings are never reached. Both
// programs die with the test process; every wait is for an event (the bus's address line, the
// daemon's name on the bus, the daemon's end), bounded so that a start that fails says why
// instead of hanging.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace mvs::test {

class PrivateSecretService {
 public:
  // Starts the bus and points DBUS_SESSION_BUS_ADDRESS at it; problem() says why not.
  PrivateSecretService();
  // Stops both programs and puts DBUS_SESSION_BUS_ADDRESS back.
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Empty once the bus runs; else why it does not.
  const std::string& problem() const { return problem_; }
  const std::string& busAddress() const { return address_; }

  // Starts the keyring daemon (again: it reopens its keyrings) and waits until it holds the
  // Secret Service's name on the bus. Empty then; else why not. Without `login`, the daemon is
  // given no login password: on a first start it has no keyring at all, and the first item
  // stored asks the person to make one.
  std::string startKeyring(bool login = true);
  // Stops the keyring daemon, whoever started it (this object, the bus on demand, a command run
  // in the session), and waits until the bus has no Secret Service.
  void stopKeyring();
  // Makes the bus start the keyring daemon when a program first calls on the Secret Service's
  // name, as a desktop session's bus may, or no longer. Its login keyring then starts locked.
  // Empty once set; else why not.
  std::string setKeyringOnDemand(bool onDemand);

  // What a command run in the session did.
  struct Command {
    int status = -1;  // its exit status; -1 when it did not end within the limit
    std::string output;
  };
  // Runs `argv` (looked up on PATH) in the session, its folders and its bus as a person's shell
  // in it has them, with `input` on its standard input.
  Command runInSession(const std::vector<std::string>& argv, const std::string& input = {}) const;

  // The login keyring's password.
  static constexpr const char* kLoginPassword = "test keyring";
  // Locks the keyring that holds the default collection, as the desktop does when the screen
  // locks; nothing here can unlock it but a restart of the daemon. Empty once locked; else why
  // not.
  std::string lockKeyring();

 private:
  TempDir dir_{"mvs-secret-service"};
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  int keyringOutput_ = -1;  // the daemon's standard error: at its end, end of file
  std::string address_;
  std::string problem_;
  std::optional<std::string> savedAddress_;
};

// The desktop's unlock prompt, as a person who answers it in a scripted way: it takes the
// prompter's name on the private bus, where the keyring daemon asks for each prompt it shows, and
// counts the prompts. A person who dismisses each one; or who never answers, so that the prompt
// stays open until whoever asked withdraws it.
class TestPrompter {
 public:
  enum class Answer { Dismiss, Never };
  TestPrompter(const PrivateSecretService& service, Answer answer);
  ~TestPrompter();
  TestPrompter(const TestPrompter&) = delete;
  TestPrompter& operator=(const TestPrompter&) = delete;

  // Empty once it holds the name; else why not.
  const std::string& problem() const { return problem_; }
  // The prompts begun so far.
  int prompts() const;
  // Waits until `n` prompts have begun (the daemon may begin one after its caller stopped
  // waiting), within a limit; the prompts begun then.
  int waitForPrompts(int n) const;

 private:
  struct Bus;
  Bus* bus_ = nullptr;
  std::thread thread_;
  std::string problem_;
};

// A person who dismisses every prompt.
class RefusingPrompter : public TestPrompter {
 public:
  explicit RefusingPrompter(const PrivateSecretService& service) : TestPrompter(service, Answer::Dismiss) {}
};

}  // namespace mvs::test
