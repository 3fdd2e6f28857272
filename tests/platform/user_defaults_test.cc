// User defaults: typed values that survive a reload, owner-only atomic files, keyed-archive
// records, and a writer killed at random points that never leaves a torn file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/keyed_archive.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

size_t filesIn(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(UserDefaults, TypedValuesSurviveAReloadAndKeepTheirTypes) {
  test::TempDir dir;
  const std::string path = dir.path() + "/Preferences/standard.json";
  Bytes allBytes(256);
  for (size_t i = 0; i < allBytes.size(); ++i) allBytes[i] = static_cast<uint8_t>(i);
  {
    UserDefaults d(path);
    EXPECT_TRUE(d.setString("V1_kMERQCashRememberSelectTimeLongKey", std::string("30")));
    EXPECT_TRUE(d.setString("label", std::string("0.5小时")));
    EXPECT_TRUE(d.setInteger("count", -9007199254740993));
    EXPECT_TRUE(d.setDouble("ratio", 2.5));
    EXPECT_TRUE(d.setBool("flag", false));
    EXPECT_TRUE(d.setData("blob", allBytes));
    EXPECT_TRUE(d.setData("empty", Bytes{}));
    EXPECT_TRUE(d.setString("gone", std::string("x")));
    EXPECT_TRUE(d.setString("gone", std::nullopt));  // storing nothing removes the key
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(filesIn(dir.path() + "/Preferences"), 1u);  // no temporary left behind

  UserDefaults d(path);
  EXPECT_EQ(d.stringForKey("V1_kMERQCashRememberSelectTimeLongKey"), "30");
  EXPECT_EQ(d.stringForKey("label"), "0.5小时");
  EXPECT_EQ(d.integerForKey("count"), -9007199254740993);
  EXPECT_EQ(d.doubleForKey("ratio"), 2.5);
  EXPECT_EQ(d.boolForKey("flag"), false);
  EXPECT_EQ(d.dataForKey("blob"), allBytes);
  EXPECT_EQ(d.dataForKey("empty"), Bytes{});
  EXPECT_FALSE(d.hasKey("gone"));
  // A value read as another type is absent, not converted.
  EXPECT_FALSE(d.stringForKey("count"));
  EXPECT_FALSE(d.integerForKey("V1_kMERQCashRememberSelectTimeLongKey"));
  EXPECT_FALSE(d.stringForKey("blob"));
  EXPECT_FALSE(d.dataForKey("label"));
  EXPECT_FALSE(d.boolForKey("count"));
  EXPECT_TRUE(d.removeObjectForKey("label"));
  EXPECT_FALSE(UserDefaults(path).hasKey("label"));
}

TEST(UserDefaults, RefusesWhatJsonCannotHoldAndLeavesTheFileAlone) {
  test::TempDir dir;
  const std::string path = dir.file("d.json");
  UserDefaults d(path);
  ASSERT_TRUE(d.setString("k", std::string("v")));
  std::string before = test::readFile(path);
  EXPECT_FALSE(d.setString("k", std::string("\xff\xfe")));
  EXPECT_FALSE(d.setString(std::string("\xc3"), std::string("v")));
  EXPECT_FALSE(d.setDouble("d", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(d.setDouble("d", std::nan("")));
  EXPECT_EQ(d.stringForKey("k"), "v");
  EXPECT_EQ(test::readFile(path), before);
}

TEST(UserDefaults, UnreadableFileStartsEmptyAndIsReplacedByTheNextWrite) {
  test::TempDir dir;
  const std::string path = dir.file("d.json");
  for (const char* content : {"{\"a\": ", "[1, 2]", "\x00\x01garbage", ""}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(test::writeFile(path, content));
    UserDefaults d(path);
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(d.setBool("b", true));
    EXPECT_EQ(UserDefaults(path).boolForKey("b"), true);
  }
}

TEST(UserDefaults, StandardStoreLivesUnderTheDataRoot) {
  UserDefaults& d = UserDefaults::standard();
  EXPECT_EQ(d.path(), libraryDir() + "/Preferences/standard.json");
  EXPECT_EQ(&d, &UserDefaults::standard());
  ASSERT_TRUE(d.setString("probe", std::string("1")));
  EXPECT_EQ(modeOf(d.path()), 0600u);
  EXPECT_TRUE(d.synchronize());
}

TEST(KeyedArchive, RecordRoundTripKeepsNumbersApartFromTexts) {
  nlohmann::json record = {{"certID", "1585812345678"}, {"id", 7}, {"uuid", "c0ffee-1"}};
  auto bytes = KeyedArchive::archive(record);
  ASSERT_TRUE(bytes);
  test::TempDir dir;
  {
    UserDefaults d(dir.file("d.json"));
    ASSERT_TRUE(d.setData("MERQS_SM2_c0ffee-1", *bytes));
  }
  auto stored = UserDefaults(dir.file("d.json")).dataForKey("MERQS_SM2_c0ffee-1");
  ASSERT_TRUE(stored);
  auto back = KeyedArchive::unarchive(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  EXPECT_TRUE((*back)["id"].is_number_integer());
  EXPECT_TRUE((*back)["certID"].is_string());

  auto text = KeyedArchive::archive("0F0E0D0C0B0A49088706050403020100");
  ASSERT_TRUE(text);
  EXPECT_EQ(KeyedArchive::unarchive(*text), nlohmann::json("0F0E0D0C0B0A49088706050403020100"));
  EXPECT_FALSE(KeyedArchive::archive(std::string("\xff")));
}

TEST(KeyedArchive, BytesThatAreNoArchiveGiveNothing) {
  auto asBytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  for (const Bytes& bad : {Bytes{}, Bytes{0x00, 0xFF, 0x10}, asBytes("{\"certID\":\"1\"}"), asBytes("\"text\""),
                           asBytes("{\"$archive\":\"other-format\",\"root\":1}"),
                           asBytes("{\"$archive\":\"mvs-keyed-archive-1\"}"),
                           asBytes("{\"$archive\":\"mvs-keyed-archive-1\",\"root\":1,\"extra\":2}")}) {
    EXPECT_FALSE(KeyedArchive::unarchive(bad));
  }
}

// The writer: a child process that loads the store and replaces one large value. The parent
// kills it after a random pause, then checks that the file holds either the old or the new
// content in full.
TEST(UserDefaults, WriterKilledAtRandomPointsLeavesOldOrNewContent) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  const std::string payloads[2] = {std::string(64 << 10, 'a'), std::string(64 << 10, 'b')};
  {
    UserDefaults d(path);
    ASSERT_TRUE(d.setString("payload", payloads[0]));
    ASSERT_TRUE(d.setInteger("other", 42));
  }

  auto runWriter = [&](int target, std::chrono::microseconds killAfter) -> bool {
    pid_t pid = ::fork();
    if (pid == 0) {
      UserDefaults d(path);
      d.setString("payload", payloads[target]);
      ::_exit(0);
    }
    if (killAfter.count() >= 0) {
      std::this_thread::sleep_for(killAfter);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
  };
  auto readJson = [&] { return nlohmann::json::parse(test::readFile(path), nullptr, false); };

  // Calibrate the pause range on this machine: the time a writer needs to finish.
  auto t0 = std::chrono::steady_clock::now();
  for (int target : {1, 0, 1, 0}) runWriter(target, std::chrono::microseconds(-1));
  auto writerTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 4;

  std::mt19937 rng(20200402);
  std::uniform_int_distribution<int64_t> pause(0, writerTime.count() * 12 / 10);
  const auto started = std::chrono::steady_clock::now();
  int iterations = 0, killed = 0, keptOld = 0, gotNew = 0;
  nlohmann::json before = readJson();
  ASSERT_FALSE(before.is_discarded());
  for (; iterations < 300 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30); ++iterations) {
    int target = before["payload"] == payloads[0] ? 1 : 0;
    nlohmann::json expectedNew = before;
    expectedNew["payload"] = payloads[target];

    killed += runWriter(target, std::chrono::microseconds(pause(rng)));

    nlohmann::json after = readJson();
    ASSERT_FALSE(after.is_discarded()) << "torn file after iteration " << iterations;
    if (after == before) {
      ++keptOld;
    } else {
      ASSERT_EQ(after, expectedNew) << "iteration " << iterations;
      ++gotNew;
    }
    before = std::move(after);
  }
  std::printf("%d writers, %d killed; file kept old content %d times, held new content %d times (writer %lld us)\n",
              iterations, killed, keptOld, gotNew, static_cast<long long>(writerTime.count()));
  // 300 on an idle machine; a loaded one or a sanitizer build gets fewer within the budget
  // (85 seen under ASan beside a full parallel run), still enough to land kills inside writes.
  EXPECT_GE(iterations, 50);
  // Both outcomes must occur, or the kills never landed inside the write.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(gotNew, 0);

  // Temporaries of killed writers are cleared by the next start.
  UserDefaults cleaner(path);
  EXPECT_EQ(filesIn(dir.path()), 1u);
  EXPECT_EQ(cleaner.integerForKey("other"), 42);
}

}  // namespace
}  // namespace mvs::platform
