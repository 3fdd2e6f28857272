// Module frame: the state table, initialisation with an injected self-test, module
// information, and the byte-exact log formats.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "crypto_module/merq_cm.h"
#include "crypto_module/module_internal.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

namespace {

using mvs::test::readFile;

std::string logPath() { return mvs::platform::dataRoot() + "/MERQ_CM_err.log"; }
std::string moduleLog() { return readFile(logPath()); }

uint64_t state() {
  uint64_t s = 0;
  EXPECT_EQ(MERQ_CM_GetModuleState(&s), 0u);
  return s;
}

class ModuleFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    MERQ_CM_Finalize();
    merq::cm::setSelfTestHook([this] {
      ++selfTestRuns;
      return selfTestResult;
    });
    ::unlink(logPath().c_str());
  }
  void TearDown() override {
    merq::cm::setSelfTestHook(nullptr);
    MERQ_CM_Finalize();
  }
  int selfTestRuns = 0;
  uint32_t selfTestResult = 0;
};

TEST_F(ModuleFrame, BeforeInitialisationStateIsOneAndGuardedCallsRefuse) {
  EXPECT_EQ(state(), 1u);
  char info[128];
  uint64_t len = 0;
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  std::string log = moduleLog();
  EXPECT_NE(log.find("MERQ_CM_GetModuleInfo, hasn't initalized crypto module yet\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(ModuleFrame, InitialiseReachesReadyAndSecondCallRunsNoTest) {
  EXPECT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(state(), 10u);
  EXPECT_EQ(sInitialize, 1);
  merq::cm::setState(MERQ_CM_STATE_DECRYPTED);
  EXPECT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(selfTestRuns, 1);
  EXPECT_EQ(state(), 6u);  // a repeated start leaves the state number alone
  EXPECT_TRUE(moduleLog().empty());  // successes write nothing
}

TEST_F(ModuleFrame, FailedSelfTestLeavesStateNineAndRetryCanSucceed) {
  selfTestResult = MERQ_CM_ERR_SELFTEST;
  EXPECT_EQ(MERQ_CM_Initialize(), MERQ_CM_ERR_SELFTEST);
  EXPECT_EQ(state(), 9u);
  EXPECT_EQ(sInitialize, 0);
  std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] File MERQ_CM_api; Line \d+ # )"
                  R"(MERQ_CM_Initialize, MERQ_CM_SelfTest rv = 16777225:0x1000009\n$)");
  EXPECT_TRUE(std::regex_match(moduleLog(), line)) << moduleLog();

  char info[128];
  uint64_t len = 0;
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  unsigned char random[16];
  EXPECT_EQ(MERQ_CM_GenRandom(random, sizeof random), MERQ_CM_ERR_NOT_INITIALIZED);

  selfTestResult = 0;
  EXPECT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(state(), 10u);
  EXPECT_EQ(selfTestRuns, 2);
}

TEST_F(ModuleFrame, StateIsThreeWhileTheSelfTestsRun) {
  for (uint32_t result : {MERQ_CM_OK, MERQ_CM_ERR_SELFTEST}) {
    SCOPED_TRACE(result);
    MERQ_CM_Finalize();
    uint64_t during = 0;
    merq::cm::setSelfTestHook([&] {
      during = state();
      return result;
    });
    EXPECT_EQ(MERQ_CM_Initialize(), result);
    EXPECT_EQ(during, 3u);
    EXPECT_EQ(state(), result == MERQ_CM_OK ? 10u : 9u);
  }
}

// The module reads MERQ_CM_LOG_FILE on every failure, so a caller can redirect the log; a name
// in a folder that does not exist costs the line and nothing else.
TEST_F(ModuleFrame, FailuresFollowTheLogFileGlobal) {
  struct Restore {
    const char* saved = MERQ_CM_LOG_FILE;
    ~Restore() { MERQ_CM_LOG_FILE = saved; }
  } restore;
  mvs::test::TempDir dir;
  const std::string other = dir.file("other.log");
  char info[128];
  uint64_t len = 0;

  MERQ_CM_LOG_FILE = other.c_str();
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_NE(readFile(other).find("# MERQ_CM_GetModuleInfo, hasn't initalized crypto module yet\n"), std::string::npos);
  EXPECT_EQ(::access(logPath().c_str(), F_OK), -1);

  const std::string missing = dir.file("no/such/folder/x.log");
  MERQ_CM_LOG_FILE = missing.c_str();
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, nullptr), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(::access(dir.file("no").c_str(), F_OK), -1);
  EXPECT_EQ(::access(logPath().c_str(), F_OK), -1);
}

TEST_F(ModuleFrame, FinalizeReturnsToLoadStateAndNextStartRetests) {
  ASSERT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(MERQ_CM_Finalize(), 0u);
  EXPECT_EQ(state(), 1u);
  char info[128];
  uint64_t len = 0;
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, &len), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(selfTestRuns, 2);
}

TEST_F(ModuleFrame, FinalizeLeavesOpenSslUsableForTheRestOfTheProcess) {
  ASSERT_EQ(MERQ_CM_Initialize(), 0u);  // the first OpenSSL call of this process
  MERQ_CM_Finalize();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EXPECT_NE(md, nullptr);
  EVP_MD_free(md);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EXPECT_NE(des, nullptr);
  EVP_CIPHER_free(des);
}

TEST_F(ModuleFrame, ModuleInfoTextAndArgumentChecks) {
  char info[128];
  uint64_t len = 0;
  // Arguments are tested before the flag.
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, nullptr), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GetModuleInfo(nullptr, &len), MERQ_CM_ERR_INPUT);
  ASSERT_EQ(MERQ_CM_Initialize(), 0u);
  EXPECT_EQ(MERQ_CM_GetModuleInfo(info, nullptr), MERQ_CM_ERR_INPUT);
  std::memset(info, 'x', sizeof info);
  ASSERT_EQ(MERQ_CM_GetModuleInfo(info, &len), 0u);
  EXPECT_EQ(len, 66u);
  EXPECT_STREQ(info, "version=1.0&name=MERQ Crypto Module&manufacturer=Ardenwick CO.,LTD");
  EXPECT_EQ(info[66], '\0');
  EXPECT_EQ(MERQ_CM_GetModuleState(nullptr), MERQ_CM_ERR_INPUT);
}

class LogWriters : public ::testing::Test {
 protected:
  mvs::test::TempDir dir;
  std::string file = dir.file("cm.log");
  std::string header(int line, const char* src = "MERQ_CM_api") {
    return std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] File )") + src + "; Line " + std::to_string(line) + " # ";
  }
};

TEST_F(LogWriters, EntryFormats) {
  struct Case {
    std::function<void()> write;
    std::string expectedTail;  // regex-escaped tail after the header
  };
  const char* f = file.c_str();
  std::vector<Case> cases = {
      {[&] { MERQ_CS_CryptoPR_DebugMessage(f, "MERQ_CM_api", 70, "MERQ_CM_GetModuleInfo, input data error"); },
       "MERQ_CM_GetModuleInfo, input data error\n"},
      {[&] { MERQ_CS_CryptoPR_DebugMessage2(f, "MERQ_CM_api", 70, "first", "second"); }, "first second\n"},
      {[&] { MERQ_CS_CryptoPR_DebugInt(f, "MERQ_CM_api", 70, "x rv = ", 0x01000009); }, "x rv = 16777225:0x1000009\n"},
      {[&] { MERQ_CS_CryptoPR_DebugInt(f, "MERQ_CM_api", 70, "x rv = ", -1); }, "x rv = -1:0xFFFFFFFF\n"},
      {[&] { MERQ_CS_CryptoPR_DebugInt(f, "MERQ_CM_api", 70, "x rv =", 0); }, "x rv =0:0x0\n"},
      {[&] { MERQ_CS_CryptoPR_DebugInt(f, "MERQ_CM_api", 70, "low ", 0x1FFFFFFFFLL); }, "low -1:0xFFFFFFFF\n"},
      {[&] { MERQ_CS_CryptoPR_DebugValMessage(f, "MERQ_CM_api", 70, "vals ", 1, -2, 0x100000003LL, 4); },
       "vals 1,-2,3,4\n"},
  };
  for (auto& c : cases) {
    ::unlink(f);
    c.write();
    std::string got = readFile(file);
    std::regex want("^" + header(70) + std::regex_replace(c.expectedTail, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                    "$");
    EXPECT_TRUE(std::regex_match(got, want)) << got;
  }
}

TEST_F(LogWriters, DumpFormat) {
  unsigned char data[17];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>(i * 15);
  MERQ_CS_CryptoPR_DebugDumpData(file.c_str(), data, 17, 2);
  EXPECT_EQ(readFile(file),
            "\n  00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 \n  F0 \n");
  ::unlink(file.c_str());
  MERQ_CS_CryptoPR_DebugDumpData(file.c_str(), data, 0, 3);
  EXPECT_EQ(readFile(file), "\n   \n");
  ::unlink(file.c_str());
  MERQ_CS_CryptoPR_DebugDumpData(file.c_str(), data, 16, 0x100000001LL);  // low 32 bits: width 1
  EXPECT_EQ(readFile(file), "\n 00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 \n");
}

TEST_F(LogWriters, AppendsWithModeOwnerOnlyAndNeverFollowsLinks) {
  MERQ_CS_CryptoPR_DebugMessage(file.c_str(), "s", 1, "a");
  MERQ_CS_CryptoPR_DebugMessage(file.c_str(), "s", 2, "b");
  std::string got = readFile(file);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir.file("target");
  std::string link = dir.file("link.log");
  ASSERT_TRUE(mvs::test::writeFile(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  MERQ_CS_CryptoPR_DebugMessage(link.c_str(), "s", 1, "must not land in the target");
  EXPECT_EQ(readFile(target), "keep");
}

TEST_F(LogWriters, UnwritableOrMissingFileCostsOnlyTheLine) {
  MERQ_CS_CryptoPR_DebugMessage(dir.file("no/such/folder/x.log").c_str(), "s", 1, "lost");
  MERQ_CS_CryptoPR_DebugMessage(nullptr, "s", 1, "lost");
  MERQ_CS_CryptoPR_DebugDumpData(nullptr, nullptr, 4, 0);
  EXPECT_EQ(::access(dir.file("no").c_str(), F_OK), -1);
}

// The log is only appended to: whatever an earlier run or a damage left in it stays, and an
// entry that cannot be written is named once in the library's log.
TEST_F(LogWriters, DamagedLogKeepsWhatItHeldAndAFailedEntryIsNamedOnce) {
  for (const std::string& before :
       {std::string("cut short in an ent"), std::string("\x00\xff garbage", 10), std::string()}) {
    ASSERT_TRUE(mvs::test::writeFile(file, before));
    MERQ_CS_CryptoPR_DebugMessage(file.c_str(), "s", 1, "after");
    const std::string got = readFile(file);
    EXPECT_EQ(got.substr(0, before.size()), before);
    EXPECT_NE(got.find("after\n", before.size()), std::string::npos);
  }
  mvs::LogCapture log;
  const std::string unwritable = dir.file("no/such/folder/y.log");
  MERQ_CS_CryptoPR_DebugMessage(unwritable.c_str(), "s", 1, "lost");
  MERQ_CS_CryptoPR_DebugMessage(unwritable.c_str(), "s", 2, "lost");
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.message.find(unwritable) != std::string::npos; }),
            1);
}

TEST_F(LogWriters, RelativeNameLandsInDataRoot) {
  EXPECT_EQ(merq::cm::resolveLogPath("MERQ_CM_err.log"), mvs::platform::dataRoot() + "/MERQ_CM_err.log");
  EXPECT_EQ(merq::cm::resolveLogPath("/abs/x.log"), "/abs/x.log");
  EXPECT_EQ(merq::cm::resolveLogPath(""), "");
}

}  // namespace
