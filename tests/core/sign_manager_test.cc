// Settings and call state: defaults, the PIN-entry switch, the host's own service address, the
// start call against the real crypto module, Base64, the version and the key password.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/MERQSignManager.h"
#include "testsupport/core_test_env.h"
#include "crypto_module/merq_cm.h"
#include "crypto_module/module_internal.h"
#include "platform/base64.h"
#include "platform/log.h"

namespace mvs {
namespace {

// Exercises the manager's settings, its start call and its key password, mostly on managers built
// over a temporary CoreTestEnv, and reads the crypto module's state through the module's own C
// call. Calls that can be refused report a code and a message to a failure block; the tests
// collect these in a list, so its length shows how often the block ran. Two managers built on one
// environment act as the same installation before and after a restart. The module is shared by the
// whole process, so the start-call tests reset it before and after each case.
uint64_t moduleState() {
  uint64_t s = 0;
  MERQ_CM_GetModuleState(&s);
  return s;
}

TEST(SignManager, FreshInstanceDefaults) {
  test::CoreTestEnv t;
  MERQSignManager m(t.env());
  EXPECT_EQ(m.protocolType(), "1");
  EXPECT_FALSE(m.isPin());
  EXPECT_EQ(m.authorType(), 2);
  EXPECT_FALSE(m.isPublicSite());
  // Channels are fractions of 255, so 214 becomes about 0.839. The expected colour is computed by
  // the same float division because the comparison is for equality.
  EXPECT_EQ(m.themeColor(), (Color{214.0f / 255.0f, 20.0f / 255.0f, 0.0f, 1.0f}));
  EXPECT_EQ(m.naviTitleColor(), (Color{1, 1, 1, 1}));
  EXPECT_TRUE(m.site().empty());
  EXPECT_TRUE(m.voucherId().empty());
  EXPECT_EQ(m.actionType(), 0u);
  // Compares addresses: two calls must hand out one and the same object.
  EXPECT_EQ(&MERQSignManager::shareInstance(), &MERQSignManager::shareInstance());
}

TEST(SignManager, ProtocolTypeFollowsEveryChangeOfIsPin) {
  struct Case {
    std::vector<bool> sequence;
    bool isPin;
    std::string protocolType;
  };
  // The last value decides, whatever came before. In the row true, true, false a single false is
  // enough to return to "1", so the switch does not count its calls.
  const std::vector<Case> cases = {
      {{true}, true, "0"},        {{true, false}, false, "1"},       {{false}, false, "1"},
      {{false, true}, true, "0"}, {{true, true, false}, false, "1"},
  };
  test::CoreTestEnv t;
  for (const auto& c : cases) {
    // A new manager for each row, so that no row starts from the setting the previous one left.
    MERQSignManager m(t.env());
    for (bool b : c.sequence) m.setIsPin(b);
    EXPECT_EQ(m.isPin(), c.isPin);
    EXPECT_EQ(m.protocolType(), c.protocolType);
  }
}

TEST(SignManager, SelfSiteFormsAndRefusals) {
  struct Case {
    std::string given;
    bool accepted;
    std::string stored;  // when accepted
  };
  const std::vector<Case> cases = {
      {"example.com:8443", true, "https://example.com:8443"},
      {"httpbin.org", true, "https://httpbin.org"},  // contains "http" but has no scheme
      {"example.com/?next=http://x", true, "https://example.com/?next=http://x"},
      {"https://example.com", true, "https://example.com"},
      {"HTTPS://Example.com/api", true, "HTTPS://Example.com/api"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.9.8.7/api", true, "http://127.9.8.7/api"},
      {"http://localhost:3000/x", true, "http://localhost:3000/x"},
      {"http://LOCALHOST", true, "http://LOCALHOST"},
      {"http://[::1]:8443/", true, "http://[::1]:8443/"},
      {"http://user@localhost", true, "http://user@localhost"},
      {"", true, ""},
      {"http://example.com", false, ""},
      {"http://localhost.evil.com", false, ""},
      {"http://127.0.0.1@evil.com/", false, ""},
      {"http://128.0.0.1", false, ""},
      {"http://[::2]/", false, ""},
      {"ftp://example.com", false, ""},
  };
  test::CoreTestEnv t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    MERQSignManager m(t.env());
    // An address is stored first, so a refusal can be seen to leave it in place and the empty text
    // can be seen to remove it.
    m.setSelfSite("https://previous.example");
    LogCapture log;
    EXPECT_EQ(m.setSelfSite(c.given), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(m.site(), c.stored);
      EXPECT_FALSE(m.refusedSite());
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(m.site(), "https://previous.example");
      EXPECT_EQ(m.refusedSite(), std::optional<std::string>(c.given));
      // Fatal on a mismatch, because the next checks read element 0.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, LogLevel::Warn);
      EXPECT_NE(log.lines()[0].message.find("https://"), std::string::npos);
    }
  }
}

TEST(SelfSite, ARefusalHoldsUntilAValidOrEmptyAddressIsSet) {
  test::CoreTestEnv t;
  MERQSignManager m(t.env());
  EXPECT_FALSE(m.setSelfSite("http://example.com"));
  EXPECT_TRUE(m.refusedSite());
  // A second refusal replaces the first, so the address held is the latest one refused.
  EXPECT_FALSE(m.setSelfSite("ftp://other.example"));
  EXPECT_EQ(m.refusedSite(), std::optional<std::string>("ftp://other.example"));
  EXPECT_TRUE(m.setSelfSite("https://ok.example"));
  EXPECT_FALSE(m.refusedSite());
  EXPECT_FALSE(m.setSelfSite("http://example.com"));
  EXPECT_TRUE(m.setSelfSite(""));
  EXPECT_FALSE(m.refusedSite());
  EXPECT_EQ(m.site(), "");
}

TEST(SelfSite, WhileARefusalIsHeldTheGateFailsClosedAndNamesTheAddress) {
  test::CoreTestEnv t;
  MERQSignManager m(t.env());
  std::vector<std::pair<long, std::string>> failures;
  auto failure = [&](long code, const std::string& message) { failures.emplace_back(code, message); };
  // With nothing set and nothing refused the gate is open. It must also stay silent, which the
  // count of one failure further down confirms.
  EXPECT_TRUE(m.checkSelfSite(failure));

  EXPECT_FALSE(m.setSelfSite("http://intranet.example:8080/api"));
  LogCapture log;
  EXPECT_FALSE(m.checkSelfSite(failure));
  ASSERT_EQ(failures.size(), 1u);
  // The block receives a general message; the refused address itself goes to the log.
  EXPECT_EQ(failures[0], std::make_pair(10000L, std::string("服务地址无效，请检查设置")));
  EXPECT_TRUE(log.contains("http://intranet.example:8080/api"));

  // Cleared by a valid address or explicitly by the empty text.
  EXPECT_TRUE(m.setSelfSite("https://intranet.example/api"));
  EXPECT_TRUE(m.checkSelfSite(failure));
  EXPECT_FALSE(m.setSelfSite("http://intranet.example/api"));
  EXPECT_FALSE(m.checkSelfSite(failure));
  EXPECT_TRUE(m.setSelfSite(""));
  EXPECT_TRUE(m.checkSelfSite(failure));
  // Two closed checks gave two reports, and the open ones added none.
  EXPECT_EQ(failures.size(), 2u);
}

class CheckLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is process-wide: every case starts from the state at load.
    merq::cm::setSelfTestHook(nullptr);
    MERQ_CM_Finalize();
  }
  // Repeated after the case, so that a failing self-test hook or a started module does not leak
  // into other tests in this process.
  void TearDown() override {
    merq::cm::setSelfTestHook(nullptr);
    MERQ_CM_Finalize();
  }

  // Successes are counted, not flagged, so a block called twice for one start shows up.
  struct Outcome {
    int successes = 0;
    std::vector<std::pair<long, std::string>> failures;
  };
  // Both blocks refer to the local outcome, so this works only because checkLogin calls them
  // before it returns. A start call that answered later would write to a dead object.
  Outcome run(MERQSignManager& m) {
    Outcome o;
    m.checkLogin([&] { ++o.successes; }, [&](long code, const std::string& msg) { o.failures.push_back({code, msg}); });
    return o;
  }

  test::CoreTestEnv t;
};

// The identifier is looked at first: with both values empty, the message is the one for app_id.
TEST_F(CheckLogin, EmptyIdentifierOrSecretFailsWithoutStartingTheModule) {
  struct Case {
    std::string id, secret, message;
  };
  for (const Case& c :
       {Case{"", "", "app_id不能为空"}, Case{"", "s", "app_id不能为空"}, Case{"id", "", "app_secret不能为空"}}) {
    MERQSignManager m(t.env());
    m.setApp_id(c.id);
    m.setApp_secret(c.secret);
    Outcome o = run(m);
    EXPECT_EQ(o.successes, 0);
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(o.failures[0].first, 50001);
    EXPECT_EQ(o.failures[0].second, c.message);
    // Still in the state at load, so the arguments are checked before the module is touched.
    EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_LOADED));
  }
  MERQSignManager m(t.env());
  m.checkLogin(nullptr, nullptr);  // no blocks: ends silently
  EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_LOADED));
}

TEST_F(CheckLogin, SucceedsOnceEachTimeAndStartsTheModule) {
  MERQSignManager m(t.env());
  m.setApp_id("app");
  m.setApp_secret("secret");
  // The second round meets a module that is already running and must succeed in the same way, with
  // exactly one call of the success block.
  for (int i = 0; i < 2; ++i) {
    Outcome o = run(m);
    EXPECT_EQ(o.successes, 1);
    EXPECT_TRUE(o.failures.empty());
    // Reads 1 after the second start as well, so it marks that the module was started and does not
    // count starts.
    EXPECT_EQ(sInitialize, 1);
    EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_READY));
  }
}

TEST_F(CheckLogin, FailedSelfTestIsAFailureNotASuccess) {
  // Makes the module's self-test report an error until the hook is removed, which puts the start
  // call on its failure path.
  merq::cm::setSelfTestHook([] { return static_cast<uint32_t>(MERQ_CM_ERR_SELFTEST); });
  MERQSignManager m(t.env());
  m.setApp_id("app");
  m.setApp_secret("secret");
  LogCapture log;
  Outcome o = run(m);
  EXPECT_EQ(o.successes, 0);
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_EQ(o.failures[0].first, 50004);
  EXPECT_EQ(o.failures[0].second, "密码模块自检失败");
  EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_SELFTEST_FAILED));
  EXPECT_TRUE(log.contains("self-test"));
  // The app secret set above is the word "secret", so this search proves that the secret stays out
  // of the log.
  EXPECT_FALSE(log.contains("secret"));

  // Once the self-test passes, the next start call succeeds.
  merq::cm::setSelfTestHook(nullptr);
  // The same manager is used and nothing is finalized in between: a failed self-test does not
  // block later attempts.
  o = run(m);
  EXPECT_EQ(o.successes, 1);
  EXPECT_TRUE(o.failures.empty());
}

TEST(SignManager, Base64OfUtf8Text) {
  // RFC 4648 section 10, then a text beyond ASCII and one long enough to tempt line breaks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"签名", "562+5ZCN"},
  };
  // The two characters of 签名 are six UTF-8 bytes, two full groups of three, hence eight characters
  // and no padding.
  for (const auto& [text, b64] : cases) EXPECT_EQ(MERQSignManager::base64StringFromText(text), b64) << text;
  const std::string longText(100, 'a');
  const std::string encoded = MERQSignManager::base64StringFromText(longText);
  // 100 bytes are 33 full groups and one byte over, so 34 groups of four characters make 136.
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // Lengths around the encoder's internal blocks, against the platform's own encoder.
  for (size_t n : {3071u, 3072u, 3073u, 10000u}) {
    std::string text(n, '\0');
    // 131 is odd, so 256 steps in a row visit every byte value once: 7, 138, 13 and so on. The
    // sizes leave two bytes over (3071), none (3072) and one (3073).
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    EXPECT_EQ(MERQSignManager::base64StringFromText(text), platform::base64Encode(text)) << n;
  }
}

TEST(SignManager, SM2OperationsNeedPinEntry) {
  test::CoreTestEnv t;
  MERQSignManager m(t.env());
  std::vector<std::pair<long, std::string>> failures;
  auto failure = [&](long code, const std::string& msg) { failures.push_back({code, msg}); };
  EXPECT_FALSE(m.checkSM2PinEntry(failure));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (std::pair<long, std::string>{50001, "未开启PIN码，不支持SM2证书操作"}));
  // The block is optional: without one the check still answers false.
  EXPECT_FALSE(m.checkSM2PinEntry(nullptr));
  m.setIsPin(true);
  EXPECT_TRUE(m.checkSM2PinEntry(failure));
  // Still one report, since neither the call without a block nor the passing check added to the
  // list.
  EXPECT_EQ(failures.size(), 1u);
}

// The version is a C string, so its characters are compared; EXPECT_EQ would compare pointers.
TEST(SignManager, Version) { EXPECT_STREQ(MERQSDKGetVersion(), "v1.3.20200402"); }

TEST(SignManager, KeyPasswordIsAPerInstallSecretInTheKeychain) {
  // Two environments stand for two installations with separate keychains.
  test::CoreTestEnv install1;
  test::CoreTestEnv install2;
  LogCapture log;
  MERQSignManager a(install1.env());
  const std::string pw = a.keyPassword();
  ASSERT_EQ(pw.size(), 21u);
  // The lambda takes unsigned char because isalnum is undefined for negative values.
  EXPECT_TRUE(std::all_of(pw.begin(), pw.end(), [](unsigned char c) { return std::isalnum(c); }));

  // The same installation reads it back; another installation has its own.
  MERQSignManager again(install1.env());
  // A new manager has nothing in memory, so an equal value must have come from the keychain.
  EXPECT_EQ(again.keyPassword(), pw);
  MERQSignManager other(install2.env());
  EXPECT_NE(other.keyPassword(), pw);

  struct stat st {};
  const std::string item =
      install1.keychain.itemPath(MERQSignManager::kKeyPasswordKeychainKey, MERQSignManager::kKeyPasswordKeychainKey);
  ASSERT_EQ(stat(item.c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password must not turn up in the ordinary settings file either.
  EXPECT_EQ(test::readFile(install1.defaults.path()).find(pw), std::string::npos);
  EXPECT_FALSE(log.contains(pw));

  // A deployment's own value takes its place.
  a.setKeyPassword("deploymentValue123456");
  EXPECT_EQ(a.keyPassword(), "deploymentValue123456");
}

TEST(SignManager, AKeyPasswordTheKeychainCannotKeepFailsTheCall) {
  test::CoreTestEnv t;
  // A file where the keychain's folder should be: every write fails.
  ASSERT_TRUE(test::writeFile(t.dir.file("keychain"), "not a folder"));
  LogCapture log;
  MERQSignManager m(t.env());
  std::vector<std::pair<long, std::string>> failures;
  auto failure = [&](long code, const std::string& message) { failures.emplace_back(code, message); };
  // With a failure block the password comes back as a pointer, null when it could not be kept;
  // without one it comes back as text, which is empty in that case.
  EXPECT_EQ(m.keyPassword(failure), nullptr);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::make_pair(50006L, std::string("密钥口令保存失败")));
  EXPECT_TRUE(log.contains("could not be stored"));
  // Nothing unsaved is handed out later either.
  EXPECT_EQ(m.keyPassword(), "");
  // The failure is not remembered as an answer: the call tries again and reports again.
  EXPECT_EQ(m.keyPassword(failure), nullptr);
  EXPECT_EQ(failures.size(), 2u);

  // Once the keychain works the next call makes one, keeps it, and a restart reads it back.
  ASSERT_EQ(::unlink(t.dir.file("keychain").c_str()), 0);
  // Removing the blocking file is enough, and the manager that failed before recovers without
  // being rebuilt.
  const std::string* pw = m.keyPassword(failure);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(failures.size(), 2u);
  MERQSignManager restarted(t.env());
  EXPECT_EQ(restarted.keyPassword(), *pw);
}

}  // namespace
}  // namespace mvs
