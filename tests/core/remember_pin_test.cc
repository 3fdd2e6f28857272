// The remember-PIN cache on a manual main loop: remembering, pre-filling, each voucher's expiry
// at its chosen minute, forgetting after a cleared check box, a PIN change or a reset, the two
// option lists, and no PIN in the user defaults, the keychain or the log.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignManager.h"
#include "testsupport/core_test_env.h"
#include "platform/atomic_file_internal.h"
#include "platform/base64.h"
#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/thread_loop.h"
#include "testsupport/stopped_lock_holder.h"

namespace mvs {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Cashe = MERQCasheTimeManager;
using Option = MERQCashePinManager::TimeOption;

Option opt(const char* label, const char* mins) { return {{"kMERQItemKey", label}, {"kMERQTimeKey", mins}}; }

class RememberPin : public ::testing::Test {
 protected:
  void makeCache(bool publicSite = true) {
    manager.setIsPublicSite(publicSite);
    cache = std::make_unique<MERQCashePinManager>(manager);
  }
  void SetUp() override { makeCache(); }

  // The remember-PIN signing as the operation ends it: the pop-up's choice, then the PIN used.
  void remember(const std::string& voucher, const std::string& mins, const std::string& label, const std::string& pin,
                bool rememberIt = true) {
    manager.setVoucherId(voucher);
    cache->setCasheTime(mins);
    cache->setCasheTimeString(label);
    cache->setRememberPin(rememberIt);
    Cashe::casheTimeWithPin(*cache, pin);
    t.loop.drain();
  }
  // What the pop-up offers when it is next built for the voucher.
  std::string offered(const std::string& voucher) {
    manager.setVoucherId(voucher);
    Cashe::setupCasheMessageWithCurrentVoucherId(*cache);
    return cache->cashePin();
  }
  std::optional<std::string> record(const std::string& voucher, const char* key) {
    return t.defaults.stringForKey(Cashe::recordKey(voucher, key));
  }

  test::CoreTestEnv t;
  MERQSignManager manager{t.env()};
  std::unique_ptr<MERQCashePinManager> cache;
};

// The remember choices as a later run finds them in a settings file that is damaged, cannot be
// read, or did not take the last write: it offers the choices that were whole on disk, never a
// file that one write replaced with only itself.
TEST_F(RememberPin, ChoicesOutliveASettingsFileThatIsDamagedUnreadableOrNotWritten) {
  remember("V1", "30", "0.5小时", "482913");
  remember("V2", "60", "1小时", "111111");
  const std::string path = t.defaults.path();
  // The choice of `voucher` as a new run of the host loads it.
  auto nextRunChoice = [&](const std::string& voucher) {
    platform::UserDefaults defaults(path);
    CoreEnvironment env = t.env();
    env.userDefaults = &defaults;
    MERQSignManager settings(env);
    MERQCashePinManager next(settings);
    Cashe::setupCasheTime(next, voucher);
    return next.casheTime();
  };

  // The last write does not reach the disk (a full disk, a read-only folder).
  platform::setAtomicWriteHookForTesting([&](const std::string& tmp) { return tmp.rfind(path, 0) != 0; });
  remember("V3", "90", "1.5小时", "222222");
  platform::setAtomicWriteHookForTesting({});
  EXPECT_EQ(nextRunChoice("V1"), "30");
  EXPECT_EQ(nextRunChoice("V3"), "");

  // Cut short and ending in garbage.
  const std::string whole = test::readFile(path);
  ASSERT_TRUE(test::writeFile(path, whole.substr(0, whole.size() - 2) + "\x01"));
  EXPECT_EQ(nextRunChoice("V2"), "60");
  EXPECT_EQ(nextRunChoice("V1"), "30");

  // Unreadable for now (the reader's seam, as the test runs as root): nothing is read and the
  // date the load writes is not put over the file.
  const std::string before = test::readFile(path);
  platform::setFileReadHookForTesting([&](const std::string& p) { return p == path ? EACCES : 0; });
  EXPECT_EQ(nextRunChoice("V1"), "");
  platform::setFileReadHookForTesting({});
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_EQ(nextRunChoice("V1"), "30");
}

TEST_F(RememberPin, OptionListsFollowThePublicSiteAtCreation) {
  const std::vector<Option> production = {
      opt("0.5小时", "30"), opt("1小时", "60"),    opt("1.5小时", "90"), opt("2小时", "120"),   opt("2.5小时", "150"),
      opt("3小时", "180"),  opt("3.5小时", "210"), opt("4小时", "240"),  opt("4.5小时", "270"), opt("5小时", "300"),
      opt("6小时", "360"),  opt("7小时", "420"),   opt("8小时", "480"),  opt("9小时", "540"),   opt("10小时", "600"),
      opt("11小时", "660"), opt("12小时", "720")};
  const std::vector<Option> testList = {
      opt("1分钟", "1"),    opt("2分钟", "2"),   opt("3分钟", "3"),   opt("4分钟", "4"),   opt("5分钟", "5"),
      opt("6分钟", "6"),    opt("10分钟", "10"), opt("15分钟", "15"), opt("30分钟", "30"), opt("60分钟", "60"),
      opt("6小时", "360"),  opt("7小时", "420"), opt("8小时", "480"), opt("9小时", "540"), opt("10小时", "600"),
      opt("11小时", "660"), opt("12小时", "720")};
  EXPECT_EQ(cache->timeDatas(), production);
  makeCache(false);
  EXPECT_EQ(cache->timeDatas(), testList);
  // Chosen once: a later change of the setting does not move it.
  manager.setIsPublicSite(true);
  EXPECT_EQ(cache->timeDatas(), testList);
}

TEST_F(RememberPin, RememberedPrefilledAndForgottenAtTheChosenMinute) {
  remember("V1", "30", "0.5小时", "482913");
  EXPECT_EQ(record("V1", Cashe::kCasheRememberPasswordDateKey), "2024-03-01 08:30:00");
  EXPECT_EQ(record("V1", Cashe::kMERQCashRememberSelectTimeStrKey), "0.5小时");
  EXPECT_EQ(record("V1", Cashe::kMERQCashRememberSelectTimeLongKey), "30");
  EXPECT_TRUE(cache->hasCount());

  EXPECT_EQ(offered("V1"), "482913");
  EXPECT_EQ(cache->casheTime(), "30");
  EXPECT_EQ(cache->casheTimeString(), "0.5小时");
  EXPECT_TRUE(Cashe::checkTimeCashe(*cache));

  t.loop.advance(minutes(30) - seconds(1));
  EXPECT_EQ(cache->cashePin(), "482913");
  EXPECT_TRUE(cache->containsVoucher("V1"));
  t.loop.advance(seconds(1));
  EXPECT_FALSE(cache->containsVoucher("V1"));
  EXPECT_EQ(cache->cashePin(), "");
  EXPECT_FALSE(cache->hasCount());
  EXPECT_EQ(t.loop.pendingTimers(), 0u);

  // The choice stays on record; the PIN does not.
  EXPECT_EQ(offered("V1"), "");
  EXPECT_TRUE(Cashe::checkTimeCashe(*cache));
}

TEST_F(RememberPin, EveryVoucherExpiresAtItsOwnMinute) {
  remember("V1", "30", "0.5小时", "111111");
  t.loop.advance(minutes(10));
  remember("V2", "60", "1小时", "222222");
  t.loop.advance(minutes(20));  // V1's thirty minutes are up; V2 has forty left
  EXPECT_FALSE(cache->containsVoucher("V1"));
  EXPECT_EQ(cache->cashePin(), "222222");
  EXPECT_TRUE(cache->hasCount());
  EXPECT_EQ(offered("V1"), "");
  EXPECT_EQ(offered("V2"), "222222");
  t.loop.advance(minutes(40) - seconds(1));
  EXPECT_TRUE(cache->containsVoucher("V2"));
  t.loop.advance(seconds(1));
  EXPECT_EQ(cache->voucherCount(), 0u);
  EXPECT_EQ(cache->cashePin(), "");
  EXPECT_FALSE(cache->hasCount());

  // A short time remembered later expires before an earlier, longer one.
  remember("V3", "60", "1小时", "333333");
  remember("V4", "1", "1分钟", "444444");
  t.loop.advance(minutes(1));
  EXPECT_FALSE(cache->containsVoucher("V4"));
  EXPECT_EQ(offered("V3"), "333333");
}

TEST_F(RememberPin, ExpiryIsCheckedOnEveryRead) {
  remember("V1", "1", "1分钟", "482913");
  EXPECT_EQ(cache->cashePin(), "482913");
  // The device slept: the wall clock moved, the loop's timer has not fired yet.
  t.clock.advance(minutes(2));
  EXPECT_EQ(cache->cashePin(), "");
  EXPECT_EQ(cache->pinForVoucher("V1"), std::nullopt);
  EXPECT_FALSE(cache->containsVoucher("V1"));
  EXPECT_EQ(offered("V1"), "");
}

TEST_F(RememberPin, RememberingAgainRestartsFromNow) {
  remember("V1", "30", "0.5小时", "482913");
  t.loop.advance(minutes(20));
  remember("V1", "30", "0.5小时", "482913");
  EXPECT_EQ(record("V1", Cashe::kCasheRememberPasswordDateKey), "2024-03-01 08:50:00");
  t.loop.advance(minutes(29));
  EXPECT_EQ(offered("V1"), "482913");
  t.loop.advance(minutes(1));
  EXPECT_EQ(offered("V1"), "");
}

TEST_F(RememberPin, ClearedCheckBoxForgetsPinAndRecords) {
  remember("V1", "30", "0.5小时", "482913");
  remember("V1", "30", "0.5小时", "482913", false);
  EXPECT_FALSE(cache->containsVoucher("V1"));
  EXPECT_EQ(cache->cashePin(), "");
  EXPECT_EQ(cache->casheTime(), "");
  EXPECT_FALSE(cache->hasCount());
  EXPECT_TRUE(t.defaults.keys().empty());
  EXPECT_FALSE(Cashe::checkTimeCashe(*cache));

  // A later remembered signing arms a new timer.
  remember("V1", "60", "1小时", "482913");
  EXPECT_TRUE(cache->hasCount());
  EXPECT_EQ(offered("V1"), "482913");
}

// A program stopped while it holds the settings file's lock: remembering a voucher's choice, and
// forgetting one, each waits for the other once (the limit at most), not once per record. What
// was chosen is held, and on disk once the other has gone.
TEST_F(RememberPin, AStoppedProgramHoldingTheSettingsHoldsAChoiceUpOnce) {
  remember("V2", "60", "1小时", "222222");
  const std::string path = t.defaults.path();
  test::LockWaits waits(platform::FileLock::besideFile(path), std::chrono::milliseconds(100));
  test::StoppedLockHolder other(platform::FileLock::besideFile(path));
  ASSERT_TRUE(other.stopped()) << other.failure();
  remember("V1", "30", "0.5小时", "482913");
  EXPECT_EQ(waits.count(), 1);
  EXPECT_EQ(record("V1", Cashe::kMERQCashRememberSelectTimeLongKey), "30");
  remember("V2", "60", "1小时", "222222", false);
  EXPECT_EQ(waits.count(), 2);
  EXPECT_FALSE(record("V2", Cashe::kCasheRememberPasswordDateKey));

  other.end();
  EXPECT_TRUE(t.defaults.synchronize());
  platform::UserDefaults startedNow(path);
  EXPECT_EQ(startedNow.keys(), (std::vector<std::string>{Cashe::recordKey("V1", Cashe::kCasheRememberPasswordDateKey),
                                                          Cashe::recordKey("V1", Cashe::kMERQCashRememberSelectTimeLongKey),
                                                          Cashe::recordKey("V1", Cashe::kMERQCashRememberSelectTimeStrKey)}));
}

TEST_F(RememberPin, ClearingOneVoucherKeepsTheOthersExpiring) {
  remember("V1", "30", "0.5小时", "111111");
  remember("V2", "60", "1小时", "222222", false);
  EXPECT_TRUE(cache->hasCount());
  t.loop.advance(minutes(30));
  EXPECT_EQ(cache->voucherCount(), 0u);
}

TEST_F(RememberPin, EmptyRememberTimeRemembersNothing) {
  remember("V1", "", "", "482913");
  EXPECT_EQ(cache->voucherCount(), 0u);
  EXPECT_EQ(cache->cashePin(), "");
  EXPECT_FALSE(cache->hasCount());
}

TEST_F(RememberPin, PinChangeOrResetForgetsThePin) {
  for (const char* flow : {"change", "reset"}) {
    SCOPED_TRACE(flow);
    remember("V1", "30", "0.5小时", "482913");
    offered("V1");
    // The success wrapper of the PIN change and reset entries.
    cache->removeCashePin();
    Cashe::removeCurrentVoucherIDCashe(*cache);
    EXPECT_EQ(cache->cashePin(), "");
    EXPECT_EQ(cache->casheTime(), "");
    EXPECT_EQ(cache->casheTimeString(), "");
    EXPECT_FALSE(cache->containsVoucher("V1"));
    EXPECT_EQ(offered("V1"), "");
    // The remember choice stays on record.
    EXPECT_EQ(record("V1", Cashe::kMERQCashRememberSelectTimeLongKey), "30");
    t.loop.advance(minutes(30));
  }
}

TEST_F(RememberPin, StoppingTheTimerDoesNotKeepAPinPastItsExpiry) {
  remember("V1", "30", "0.5小时", "482913");
  cache->endTimer();  // the pop-up confirmed with the check box cleared; the signing then failed
  t.loop.advance(minutes(30));
  EXPECT_FALSE(cache->containsVoucher("V1"));
  EXPECT_FALSE(cache->hasCount());
}

TEST_F(RememberPin, SetupWithoutRecordsWritesADate) {
  manager.setVoucherId("NEW");
  Cashe::setupCasheTime(*cache);
  EXPECT_TRUE(Cashe::checkTimeCashe(*cache));
  EXPECT_EQ(cache->casheTime(), "");
  EXPECT_EQ(record("NEW", Cashe::kCasheRememberPasswordDateKey), "2024-03-01 08:00:00");
}

// Every text the bytes hold, also inside Base64 values, searched for the needle.
bool holds(const std::string& bytes, const std::string& needle, int depth = 0) {
  if (bytes.find(needle) != std::string::npos) return true;
  if (depth == 3) return false;
  static const std::regex kBase64("[A-Za-z0-9+/]{8,}={0,2}");
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), kBase64), end; it != end; ++it) {
    if (auto decoded = platform::base64Decode(it->str())) {
      if (holds(std::string(decoded->begin(), decoded->end()), needle, depth + 1)) return true;
    }
  }
  return false;
}

TEST_F(RememberPin, NoPinInUserDefaultsKeychainOrLog) {
  const std::string pin = "482913";
  LogCapture log;
  manager.keyPassword();
  MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids);
  remember("V1", "30", "0.5小时", pin);
  remember("V2", "60", "1小时", pin);
  offered("V1");
  t.loop.advance(minutes(30));
  remember("V1", "30", "0.5小时", pin, false);
  cache->removeCashePin();
  Cashe::removeCurrentVoucherIDCashe(*cache);
  t.loop.advance(minutes(60));

  // The scan finds what is there: the remember label is in the defaults.
  const std::string defaults = test::readFile(t.defaults.path());
  ASSERT_TRUE(holds(defaults, "1小时"));
  EXPECT_FALSE(holds(defaults, pin));
  size_t items = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.keychain.folder())) {
    if (!entry.is_regular_file()) continue;
    items += entry.path().extension() == ".item";
    EXPECT_FALSE(holds(test::readFile(entry.path()), pin)) << entry.path();
  }
  EXPECT_EQ(items, 2u);  // the key password and the device identifier
  EXPECT_FALSE(log.contains(pin));
}

// A real loop thread whose timers are counted.
class CountingLoop : public platform::MainLoop {
 public:
  bool cancel(platform::TimerId id) override { return inner.cancel(id); }
  bool isLoopThread() const override { return inner.isLoopThread(); }

 protected:
  void queue(platform::Task task) override { inner.post(std::move(task)); }
  platform::TimerId queueAfter(platform::Duration delay, platform::Task task) override {
    ++timersSet;
    return inner.postAfter(delay, std::move(task));
  }

 public:
  platform::ThreadLoop inner;
  std::atomic<int> timersSet{0};
};

TEST(RememberPinOnALoopThread, AnOverlongRememberTimeNeitherFiresAtOnceNorSpins) {
  // A remember time read back from a damaged record can be any number of minutes.
  for (const char* minutes : {"200000000", "1000000000", "99999999999999999999"}) {
    SCOPED_TRACE(minutes);
    test::CoreTestEnv t;
    CountingLoop loop;
    CoreEnvironment env = t.env();
    env.mainLoop = &loop;
    MERQSignManager manager(env);
    std::unique_ptr<MERQCashePinManager> cache;
    std::string offered;
    bool done = false;
    // Every call on the loop thread, as the library makes them.
    loop.post([&] {
      manager.setVoucherId("V1");
      cache = std::make_unique<MERQCashePinManager>(manager);
      cache->setCasheTime(minutes);
      cache->setRememberPin(true);
      MERQCasheTimeManager::casheTimeWithPin(*cache, "482913");
      done = true;
    });
    ASSERT_TRUE(loop.inner.runUntil([&] { return done; }, std::chrono::seconds(5)));
    loop.inner.runUntil([] { return false; }, std::chrono::milliseconds(100));
    done = false;
    loop.post([&] {
      MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId(*cache);
      offered = cache->cashePin();
      cache.reset();
      done = true;
    });
    ASSERT_TRUE(loop.inner.runUntil([&] { return done; }, std::chrono::seconds(5)));
    EXPECT_EQ(offered, "482913");
    EXPECT_LE(loop.timersSet.load(), 2);
  }
}

TEST(RememberPinShared, ClassFormsUseTheSharedCacheAndSettings) {
  test::CoreTestEnv t;
  CoreEnvironment::shared() = t.env();
  MERQSignManager::shareInstance().setVoucherId("V1");
  MERQCashePinManager& cache = MERQCashePinManager::shared();
  cache.setCasheTime("30");
  cache.setRememberPin(true);
  MERQCasheTimeManager::casheTimeWithPin("482913");
  MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId();
  EXPECT_EQ(cache.cashePin(), "482913");
  EXPECT_TRUE(MERQCasheTimeManager::checkTimeCashe());
  MERQCasheTimeManager::deleteTimeCashe();
  EXPECT_FALSE(MERQCasheTimeManager::checkTimeCashe());
  EXPECT_EQ(cache.voucherCount(), 0u);
  // The shared cache outlives this test's loop: leave nothing armed on it.
  EXPECT_FALSE(cache.hasCount());
}

}  // namespace
}  // namespace mvs
