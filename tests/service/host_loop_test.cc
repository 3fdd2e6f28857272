// A host that sets no transport of its own gets the library's, on the loop it runs the core on.
// Here the host's loop goes, or the whole process exits, while a call waits on a peer that holds
// its connection: nothing reaches the loop that has gone, a loop made after it is served, and the
// process exits cleanly.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MERQSignManager.h"
#include "platform/keychain.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQNetworkManager.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

// Takes connections on 127.0.0.1 and says nothing on them (a TLS handshake waits for its answer)
// until told to end them all.
class HoldingPeer {
 public:
  HoldingPeer() {
    fd_ = test::listeningLoopbackSocket(port_);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(c);
        changed_.notify_all();
      }
    });
  }
  ~HoldingPeer() {
    char b = 0;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    endConnections();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string site() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Until `n` connections have been taken in all.
  bool waitForConnections(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return taken() >= n; });
  }
  void endConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c : held_) ::close(c);
    ended_ += held_.size();
    held_.clear();
  }

 private:
  size_t taken() const { return ended_ + held_.size(); }
  int port_ = 0;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  size_t ended_ = 0;
  std::thread thread_;
};

// A host as it runs the core: settings and stores of its own on a loop it owns, and the
// library's transport.
struct Host {
  explicit Host(const std::string& site) {
    CoreEnvironment core;
    core.mainLoop = loop.get();
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    manager = std::make_unique<MERQSignManager>(core);
    manager->setApp_id("app");
    manager->setApp_secret("secret");
    EXPECT_TRUE(manager->setSelfSite(site));
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
  }
  ~Host() { ServiceEnvironment::shared() = ServiceEnvironment{}; }

  // Starts a PKCS#7 request on the loop; `failure` is its failure block.
  void startCall(std::function<void(long, const std::string&)> failure) {
    loop->post([failure] { MERQNetworkManager::getPkcs7dataWithCertuuid("C", "S", "H", nullptr, failure); });
  }

  test::TempDir dir{"mvs-host-loop"};
  std::unique_ptr<platform::ThreadLoop> loop = std::make_unique<platform::ThreadLoop>();
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  std::unique_ptr<MERQSignManager> manager;
};

// Set off when the last copy of a block that holds it is let go.
std::shared_ptr<void> tokenFor(std::promise<void>& released) {
  return std::shared_ptr<void>(nullptr, [&released](void*) { released.set_value(); });
}

TEST(HostLoops, ACallWhoseLoopHasGoneIsLetGoAndALaterLoopIsServed) {
  HoldingPeer peer;
  {
    Host host(peer.site());
    std::promise<void> released;
    std::atomic<int> calls{0};
    host.startCall([token = tokenFor(released), &calls](long, const std::string&) { ++calls; });
    ASSERT_TRUE(peer.waitForConnections(1));
    host.loop.reset();  // the host's main returns, or it replaces its loop
    peer.endConnections();
    // The call's outcome is let go, with what its blocks hold, and never run.
    ASSERT_EQ(released.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(calls, 0);
  }
  // A new loop, perhaps where the old one was, gets a transport that reaches it.
  Host host(peer.site());
  std::promise<std::string> failed;
  host.startCall([&failed](long code, const std::string& m) { failed.set_value(std::to_string(code) + ":" + m); });
  ASSERT_TRUE(peer.waitForConnections(2));
  peer.endConnections();
  auto outcome = failed.get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "10000:网络异常，请检查网络设置");
}

// The process exits (its main returns, or it calls exit) while a call is under way: exit's
// cleanup, OpenSSL's among it, finds no transfer still going.
TEST(HostLoops, AProcessThatExitsWithACallInFlightExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static HoldingPeer* peer = new HoldingPeer;
        static Host* host = new Host(peer->site());
        host->startCall(nullptr);
        if (!peer->waitForConnections(1)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mvs
