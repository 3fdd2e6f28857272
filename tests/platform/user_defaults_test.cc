// User defaults: typed values that survive a reload, owner-only atomic files, keyed-archive
// records, and a writer killed at random points that never leaves a torn file.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cmath>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/atomic_file_internal.h"
#include "platform/file_lock.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "testsupport/second_run.h"
#include "testsupport/stopped_lock_holder.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The files of a folder but the lock files, which hold nothing.
size_t filesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().extension() != ".lock";
  return n;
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

// A file of three records as a run leaves it; each row damages it as a phone's storage, a
// restore or a crash would, and the next run opens it.
struct SettingsFile {
  test::TempDir dir;
  const std::string path = dir.path() + "/Preferences/standard.json";
  std::string whole;

  SettingsFile() {
    UserDefaults d(path);
    for (const char* key : {"MERQS_a", "MERQS_b", "MERQS_c"}) EXPECT_TRUE(d.setData(key, Bytes(40, uint8_t(key[6]))));
    whole = test::readFile(path);
  }
  // Where the last record's value begins.
  size_t lastValue() const { return whole.find("\"MERQS_c\"") + 12; }
  size_t errorLines(const LogCapture& log) const {
    const auto lines = log.lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == LogLevel::Error; }));
  }
};

TEST(UserDefaults, DamagedFileIsKeptAsideNamedAndWhatIsWholeInItIsRead) {
  struct Row {
    const char* damage;
    std::function<std::string(const SettingsFile&)> content;
    std::vector<std::string> read;  // the records the next run still finds
  };
  const std::vector<Row> rows = {
      {"cut short inside the last record", [](const SettingsFile& f) { return f.whole.substr(0, f.lastValue()); },
       {"MERQS_a", "MERQS_b"}},
      {"garbage over the last record",
       [](const SettingsFile& f) {
         std::string s = f.whole;
         s.replace(f.lastValue(), 8, "\x01\xff\x7f}]{:,");
         return s;
       },
       {"MERQS_a", "MERQS_b"}},
      {"garbage over the first record",
       [](const SettingsFile& f) {
         std::string s = f.whole;
         s.replace(s.find("\"MERQS_a\"") + 5, 12, "\x01\xff\x7f}]{:,\x00\n\"x");
         return s;
       },
       {"MERQS_b", "MERQS_c"}},
      {"zeros from the start to the middle record",
       [](const SettingsFile& f) {
         std::string s = f.whole;
         const size_t middle = s.find("\"MERQS_b\"") + 20;
         s.replace(0, middle, std::string(middle, '\0'));
         return s;
       },
       {"MERQS_c"}},
      {"bytes that are no JSON", [](const SettingsFile&) { return std::string("\x00\x01\xfe garbage", 12); }, {}},
      {"JSON of the wrong type", [](const SettingsFile&) { return std::string("[1, 2]"); }, {}},
      {"a text at the top", [](const SettingsFile&) { return std::string("\"MERQS_a\""); }, {}},
      {"empty", [](const SettingsFile&) { return std::string(); }, {}},
      {"a number cut short at the end", [](const SettingsFile&) { return std::string("{\"MERQS_a\": 12"); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.damage);
    SettingsFile f;
    const std::string damaged = row.content(f);
    ASSERT_TRUE(test::writeFile(f.path, damaged));
    LogCapture log;
    {
      UserDefaults next(f.path);
      EXPECT_EQ(next.keys(), row.read);
      // What was read is under the file's name before anything is written: a run that ends now
      // leaves it to the next.
      EXPECT_EQ(UserDefaults(f.path).keys(), row.read);
      for (const std::string& key : row.read) EXPECT_EQ(next.dataForKey(key), Bytes(40, uint8_t(key[6])));
      EXPECT_TRUE(next.readable());
      EXPECT_TRUE(next.setBool("after", true));
    }
    // What the damaged file held is kept, byte for byte, under a name that says so.
    EXPECT_EQ(test::readFile(f.path + ".damaged-1"), damaged);
    EXPECT_EQ(f.errorLines(log), 1u) << log.text();
    EXPECT_TRUE(log.contains("damaged, kept as " + f.path + ".damaged-1")) << log.text();
    // The run after that reads what was read and written.
    UserDefaults third(f.path);
    EXPECT_EQ(third.keys().size(), row.read.size() + 1);
    EXPECT_EQ(third.boolForKey("after"), true);
  }
}

// The damaged file is found while no write reaches the disk, run after run, on a file system
// with hard links and on one without (its links refused as such a file system refuses them): it
// stays under its own name, so each run reads what was whole in it, and it is kept aside once,
// not once per run.
TEST(UserDefaults, DamagedFileFoundWhileWritesFailIsReadByEveryRunAndKeptOnce) {
  for (const bool hardLinks : {true, false}) {
    SCOPED_TRACE(hardLinks ? "hard links" : "no hard links");
    SettingsFile f;
    const std::string damaged = f.whole.substr(0, f.lastValue());
    ASSERT_TRUE(test::writeFile(f.path, damaged));
    setFileStepHookForTesting([&](FileStep step, const std::string& path) {
      if (step == FileStep::Link && !hardLinks) return EPERM;
      return step == FileStep::Rename && path == f.path ? ENOSPC : 0;
    });
    for (int run = 0; run < 10; ++run) EXPECT_EQ(UserDefaults(f.path).keys().size(), 2u) << "run " << run;
    setFileStepHookForTesting({});
    EXPECT_EQ(test::readFile(f.path + ".damaged-1"), damaged);
    EXPECT_EQ(filesIn(f.dir.path() + "/Preferences"), 2u);  // the file and its one copy
    struct stat st {};
    ASSERT_EQ(::lstat((f.path + ".damaged-1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    UserDefaults mended(f.path);
    EXPECT_EQ(mended.keys().size(), 2u);
    EXPECT_TRUE(mended.setBool("after", true));
    EXPECT_EQ(filesIn(f.dir.path() + "/Preferences"), 2u);
  }
}

// However many damaged copies earlier damages left, a new damage is kept too and writes go on.
TEST(UserDefaults, EarlierDamagedCopiesNeverRefuseAWrite) {
  SettingsFile f;
  for (int n = 1; n <= 999; ++n) {
    ASSERT_TRUE(test::writeFile(f.path + ".damaged-" + std::to_string(n), "earlier damage " + std::to_string(n)));
  }
  const std::string damaged = f.whole.substr(0, f.lastValue());
  ASSERT_TRUE(test::writeFile(f.path, damaged));
  UserDefaults d(f.path);
  EXPECT_EQ(d.keys().size(), 2u);
  EXPECT_TRUE(d.setBool("after", true));
  EXPECT_EQ(test::readFile(f.path + ".damaged-1000"), damaged);
  EXPECT_EQ(test::readFile(f.path + ".damaged-999"), "earlier damage 999");
}

// A settings file that is a symbolic link to a damaged file: the kept copy holds the bytes
// themselves, not another link to a file that may change.
TEST(UserDefaults, DamagedFileBehindALinkIsKeptAsItsBytes) {
  SettingsFile f;
  test::TempDir elsewhere;
  const std::string target = elsewhere.file("settings.json");
  const std::string damaged = f.whole.substr(0, f.lastValue());
  ASSERT_TRUE(test::writeFile(target, damaged));
  ASSERT_EQ(::unlink(f.path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), f.path.c_str()), 0);
  {
    UserDefaults d(f.path);
    EXPECT_EQ(d.keys().size(), 2u);
    EXPECT_TRUE(d.setBool("after", true));
  }
  ASSERT_TRUE(test::writeFile(target, "changed later"));
  struct stat st {};
  ASSERT_EQ(::lstat((f.path + ".damaged-1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::readFile(f.path + ".damaged-1"), damaged);
  EXPECT_EQ(UserDefaults(f.path).keys().size(), 3u);
}

TEST(UserDefaults, ASecondDamageNeverReplacesTheFirstKeptCopy) {
  SettingsFile f;
  ASSERT_TRUE(test::writeFile(f.path, "first"));
  { UserDefaults d(f.path); }
  ASSERT_TRUE(test::writeFile(f.path, "second"));
  { UserDefaults d(f.path); }
  EXPECT_EQ(test::readFile(f.path + ".damaged-1"), "first");
  EXPECT_EQ(test::readFile(f.path + ".damaged-2"), "second");
}

// A file that is there but cannot be read for now (as root the test cannot take the read right
// away, so the read fails at the reader's seam, with the errors the kernel gives). The changes
// asked for meanwhile are refused and held, and reach the file once it reads: the
// synchronisation says they are there only when they are.
TEST(UserDefaults, FileThatCannotBeReadIsNeverReplacedAndReadsOnceItCanBe) {
  for (int error : {EACCES, EIO}) {
    SCOPED_TRACE(error);
    SettingsFile f;
    int failing = error;
    setFileReadHookForTesting([&](const std::string& path) { return path == f.path ? failing : 0; });
    LogCapture log;
    UserDefaults d(f.path);
    EXPECT_FALSE(d.readable());
    EXPECT_TRUE(d.keys().empty());
    EXPECT_FALSE(d.setBool("after", true));
    EXPECT_FALSE(d.removeObjectForKey("MERQS_a"));
    EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(test::readFile(f.path), f.whole);
    EXPECT_EQ(f.errorLines(log), 2u) << log.text();  // the read, then the first refused write
    EXPECT_TRUE(log.contains("could not be read")) << log.text();

    failing = 0;
    EXPECT_TRUE(d.readable());
    const std::vector<std::string> held = {"MERQS_b", "MERQS_c", "after"};
    EXPECT_EQ(d.keys(), held);
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(UserDefaults(f.path).keys(), held);
    setFileReadHookForTesting({});
  }
}

// A write that fails (a full disk or a read-only folder: the writer's seam fails it before the
// rename) is reported, changes nothing on disk, and reaches the disk with the next write that can.
TEST(UserDefaults, WriteThatFailsLeavesTheFileAndIsWrittenLater) {
  SettingsFile f;
  setAtomicWriteHookForTesting([](const std::string&) { return false; });
  LogCapture log;
  UserDefaults d(f.path);
  EXPECT_FALSE(d.setData("MERQS_d", Bytes(40, 'd')));
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(test::readFile(f.path), f.whole);
  EXPECT_EQ(UserDefaults(f.path).keys().size(), 3u);  // a run started now
  EXPECT_TRUE(log.contains("user defaults not written"));
  setAtomicWriteHookForTesting({});
  EXPECT_TRUE(d.synchronize());
  EXPECT_EQ(UserDefaults(f.path).dataForKey("MERQS_d"), Bytes(40, 'd'));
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
// kills it at a random point, then checks that the file holds either the old or the new content
// in full.
TEST(UserDefaults, WriterKilledAtRandomPointsLeavesOldOrNewContent) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  const std::string payloads[2] = {std::string(64 << 10, 'a'), std::string(64 << 10, 'b')};
  {
    UserDefaults d(path);
    ASSERT_TRUE(d.setString("payload", payloads[0]));
    ASSERT_TRUE(d.setInteger("other", 42));
  }

  // Between its write and its rename the writer lingers as on a slow disk, so its write is under
  // way long enough for a kill to land inside it however much the machine's timing wanders.
  using std::chrono::microseconds;
  const microseconds linger(20000);
  // The writer's temporary appearing in the folder: the kills aimed inside the write follow it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  auto temporaryMade = [&] {
    alignas(inotify_event) char buffer[4096];
    bool made = false;
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        made = made || (event->len > 0 && std::string(event->name).find(".tmp-") != std::string::npos);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return made;
  };

  // A writer not killed tells, on its own clock, when its write began and ended after the fork.
  struct Marks {
    microseconds writeStart{0}, writeEnd{0};
  };
  // Killed `pause` after the fork, or with `afterTemporary` that long after its temporary
  // appears; never killed with a negative pause. True when the kill ended it.
  auto runWriter = [&](int target, microseconds pause, bool afterTemporary = false, Marks* marks = nullptr) -> bool {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    temporaryMade();  // events of earlier writers
    const auto forked = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      setAtomicWriteHookForTesting([&](const std::string&) {
        std::this_thread::sleep_for(linger);
        return true;
      });
      UserDefaults d(path);
      int64_t at[2];
      at[0] = std::chrono::steady_clock::now().time_since_epoch().count();
      d.setString("payload", payloads[target]);
      at[1] = std::chrono::steady_clock::now().time_since_epoch().count();
      (void)!::write(fds[1], at, sizeof at);
      ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    bool ended = false;
    if (afterTemporary) {
      pollfd made{watch, POLLIN, 0};
      while (!temporaryMade()) {
        if ((ended = ::waitpid(pid, &status, WNOHANG) == pid)) break;
        ::poll(&made, 1, 100);
      }
    }
    if (pause.count() >= 0 && !ended) {
      std::this_thread::sleep_for(pause);
      ::kill(pid, SIGKILL);
    }
    if (!ended) ::waitpid(pid, &status, 0);
    int64_t at[2];
    if (marks && ::read(fds[0], at, sizeof at) == sizeof at) {
      auto since = [&](int64_t t) {
        return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::duration(t) -
                                                        forked.time_since_epoch());
      };
      marks->writeStart = since(at[0]);
      marks->writeEnd = since(at[1]);
    }
    ::close(fds[0]);
    return WIFSIGNALED(status);
  };
  auto readJson = [&] { return nlohmann::json::parse(test::readFile(path), nullptr, false); };

  // Where the write falls after the fork on this machine, from four writers: the first aim.
  Marks mean;
  for (int target : {1, 0, 1, 0}) {
    Marks m;
    runWriter(target, microseconds(-1), false, &m);
    mean.writeStart += m.writeStart / 4;
    mean.writeEnd += m.writeEnd / 4;
  }
  // Every other writer is killed at a random point of its write, its temporary's appearance
  // told by the folder. The others are killed a random pause after the fork, aimed by where the
  // kills land, however the machine's load moves the write: a kill that found the old content and
  // no temporary came before the write and moves the aim later, one that found the new content
  // came after the rename and moves it earlier (further each time it moves the same way again,
  // less once it turns), so those gather about the rename. It runs until the kills have shown
  // what they must, counted by where they landed rather than by writers, so a loaded machine only
  // takes longer. A temporary of the killed writer's own left behind means the kill came inside
  // the write, between its creation and its rename.
  std::mt19937 rng(20200402);
  const double spreadUs = std::max(20.0, double((mean.writeEnd - mean.writeStart).count()) / 4);
  double aimUs = double(mean.writeEnd.count()), stepUs = spreadUs;
  int lastMove = 0;
  auto move = [&](int way) {
    stepUs = way == lastMove ? std::min(stepUs * 2, 1e6) : std::max(stepUs / 2, spreadUs / 4);
    aimUs = std::max(0.0, aimUs + way * stepUs);
    lastMove = way;
  };
  auto pauseAround = [&](double us, double spread) {
    const double pause = us + std::uniform_real_distribution<double>(-spread, spread)(rng);
    return microseconds(std::max<int64_t>(0, std::llround(pause)));
  };
  auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path() != path) names.insert(e.path().filename().string());
    return names;
  };
  int iterations = 0, killed = 0, insideWrite = 0, keptOld = 0, gotNew = 0;
  nlohmann::json before = readJson();
  ASSERT_FALSE(before.is_discarded());
  for (; !(insideWrite >= 10 && keptOld > 0 && gotNew > 0); ++iterations) {
    int target = before["payload"] == payloads[0] ? 1 : 0;
    nlohmann::json expectedNew = before;
    expectedNew["payload"] = payloads[target];

    const auto leftBefore = temporaries();
    const bool inWrite = iterations % 2 == 1;
    killed += inWrite ? runWriter(target, pauseAround(double(linger.count()) / 2, double(linger.count()) / 2), true)
                      : runWriter(target, pauseAround(aimUs, spreadUs));
    bool inside = false;
    for (const auto& name : temporaries()) inside = inside || leftBefore.count(name) == 0;
    insideWrite += inside;

    nlohmann::json after = readJson();
    ASSERT_FALSE(after.is_discarded()) << "torn file after iteration " << iterations;
    if (after == before) {
      ++keptOld;
      if (!inside && !inWrite) move(+1);
    } else {
      ASSERT_EQ(after, expectedNew) << "iteration " << iterations;
      ++gotNew;
      if (!inWrite) move(-1);
    }
    before = std::move(after);
  }
  ::close(watch);
  std::printf("%d writers, %d killed, %d inside the write; file kept old content %d times, "
              "held new content %d times (write from %lld to %lld us at first, aim at the end %.0f us)\n",
              iterations, killed, insideWrite, keptOld, gotNew, static_cast<long long>(mean.writeStart.count()),
              static_cast<long long>(mean.writeEnd.count()), aimUs);
  EXPECT_GE(insideWrite, 10);
  // Both outcomes must occur, or the kills never landed around the rename.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(gotNew, 0);

  // Temporaries of killed writers are cleared by the next start.
  UserDefaults cleaner(path);
  EXPECT_EQ(filesIn(dir.path()), 1u);
  EXPECT_EQ(cleaner.integerForKey("other"), 42);
}

// ---- Several programs on one settings file ----

// A second program's writes, each reported as it went. Args: the file, the keys to set (a
// comma-separated list of key=integer), then the keys to remove, and `raise`: times to raise the
// counter "n" through update().
TEST(SharedUserDefaults, Writer) {
  MVS_SECOND_RUN_ONLY("writer");
  UserDefaults d(test::secondRunArg("path"));
  // `end`: the file step of its writes at which it ends, as a kill there would end it.
  const std::string end = test::secondRunArg("end");
  if (!end.empty()) {
    setFileStepHookForTesting([end](FileStep step, const std::string&) {
      if (fileStepName(step) == end) ::_exit(75);
      return 0;
    });
  }
  auto each = [](const std::string& list, const std::function<void(const std::string&)>& f) {
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      f(list.substr(at, end - at));
      at = end + 1;
    }
  };
  each(test::secondRunArg("set"), [&](const std::string& item) {
    const size_t eq = item.find('=');
    EXPECT_TRUE(d.setInteger(item.substr(0, eq), std::stoll(item.substr(eq + 1)))) << item;
  });
  each(test::secondRunArg("remove"), [&](const std::string& key) { EXPECT_TRUE(d.removeObjectForKey(key)) << key; });
  const std::string raise = test::secondRunArg("raise");
  for (int i = 0, n = raise.empty() ? 0 : std::stoi(raise); i < n; ++i) {
    EXPECT_TRUE(
        d.update([](UserDefaults::Transaction& t) { t.setInteger("n", t.integerForKey("n").value_or(0) + 1); }));
  }
}

test::SecondRunResult runWriter(const std::string& path, const std::string& set, const std::string& remove = "") {
  return test::runSecond(
      {"SharedUserDefaults.Writer", dataRoot(), "writer", {{"path", path}, {"set", set}, {"remove", remove}}});
}

// One program holds the store open while another writes and removes: each sees the other's
// changes, and neither's write takes back what the other kept or removed.
TEST(SharedUserDefaults, EachProgramKeepsWhatTheOtherWroteAndRemoved) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  UserDefaults here(path);
  ASSERT_TRUE(here.setInteger("mine", 1));
  ASSERT_TRUE(here.setInteger("shared", 1));

  auto other = runWriter(path, "theirs=2,theirs2=3", "shared");
  ASSERT_TRUE(other.passed()) << other.output;
  // What the other wrote is read here at once.
  EXPECT_EQ(here.integerForKey("theirs"), 2);
  EXPECT_FALSE(here.hasKey("shared"));

  // This program's changes land beside the other's, and its removal removes only its key.
  EXPECT_TRUE(here.setInteger("mine2", 4));
  EXPECT_TRUE(here.removeObjectForKey("mine"));
  EXPECT_EQ(UserDefaults(path).keys(), (std::vector<std::string>{"mine2", "theirs", "theirs2"}));

  // The other removes a key this program read: it stays removed after this program's next write.
  other = runWriter(path, "", "theirs2");
  ASSERT_TRUE(other.passed()) << other.output;
  EXPECT_TRUE(here.setInteger("mine3", 5));
  EXPECT_EQ(UserDefaults(path).keys(), (std::vector<std::string>{"mine2", "mine3", "theirs"}));
}

// Programs writing at the same moment: every key each set is there, every key each removed is
// gone, and a counter every one raised through update() counts every raise.
TEST(SharedUserDefaults, ProgramsWritingAtOnceLoseNothing) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  constexpr int kKeys = 30, kRaises = 30;
  auto keys = [&](const std::string& prefix, int from, int step) {
    std::string list;
    for (int i = from; i < kKeys; i += step)
      list += (list.empty() ? "" : ",") + prefix + std::to_string(i) + "=" + std::to_string(i);
    return list;
  };
  auto names = [&](const std::string& prefix, int from, int step) {
    std::string list;
    for (int i = from; i < kKeys; i += step) list += (list.empty() ? "" : ",") + prefix + std::to_string(i);
    return list;
  };
  std::vector<std::unique_ptr<test::SecondRun>> runs;
  for (const std::string prefix : {"a", "b", "c"}) {
    runs.push_back(std::make_unique<test::SecondRun>(test::SecondRunOptions{"SharedUserDefaults.Writer",
                                                                            dataRoot(),
                                                                            "writer",
                                                                            {{"path", path},
                                                                             {"set", keys(prefix, 0, 1)},
                                                                             {"remove", names(prefix, 0, 2)},
                                                                             {"raise", std::to_string(kRaises)}}}));
  }
  UserDefaults here(path);
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(here.setInteger("p" + std::to_string(i), i));
  for (int i = 0; i < kRaises; ++i) {
    ASSERT_TRUE(
        here.update([](UserDefaults::Transaction& t) { t.setInteger("n", t.integerForKey("n").value_or(0) + 1); }));
  }
  for (auto& run : runs) {
    const test::SecondRunResult r = run->wait();
    EXPECT_TRUE(r.passed()) << r.output;
  }
  UserDefaults after(path);
  std::set<std::string> expected = {"n"};
  for (int i = 0; i < kKeys; ++i) {
    expected.insert("p" + std::to_string(i));
    if (i % 2 == 1) {
      for (const char* prefix : {"a", "b", "c"}) expected.insert(prefix + std::to_string(i));
    }
  }
  const std::vector<std::string> found = after.keys();
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  EXPECT_EQ(after.integerForKey("n"), 4 * kRaises);
  EXPECT_EQ(here.integerForKey("n"), 4 * kRaises);  // read again: the others wrote since
}

// A program stopped while it holds the settings file's lock (in a debugger, by a signal, under
// swap). The host's main loop reads on while this program's write waits for the other; each
// write waits once, the limit at most, and fails with its change held, which reads here see; an
// update is not made at all. A store opened meanwhile, on a file damaged meanwhile, reads what is
// whole in it at once. Once the other has gone the next write puts everything held on disk, the
// damaged file kept aside.
TEST(SharedUserDefaults, AStoppedLockHolderHoldsUpNoReadAndEachWriteOnlyToTheLimit) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  UserDefaults here(path);
  ASSERT_TRUE(here.setInteger("before", 1));
  test::LockWaits waits(FileLock::besideFile(path), 200ms);
  test::StoppedLockHolder other(FileLock::besideFile(path));
  ASSERT_TRUE(other.stopped()) << other.failure();

  LogCapture log;
  std::future<std::optional<int64_t>> mainLoopRead;
  bool readWhileWriteWaited = false;
  waits.onWait([&] {
    if (mainLoopRead.valid()) return;
    mainLoopRead = std::async(std::launch::async, [&] { return here.integerForKey("before"); });
    readWhileWriteWaited = mainLoopRead.wait_for(10s) == std::future_status::ready;
  });
  std::thread writer([&] { EXPECT_FALSE(here.setInteger("during", 2)); });
  writer.join();
  waits.onWait({});
  EXPECT_TRUE(readWhileWriteWaited);
  EXPECT_EQ(mainLoopRead.get(), 1);
  EXPECT_EQ(waits.count(), 1);
  EXPECT_TRUE(here.lastWriteTimedOut());
  EXPECT_EQ(here.integerForKey("during"), 2);
  EXPECT_FALSE(here.update([](UserDefaults::Transaction&) { ADD_FAILURE() << "changed without the lock"; }));
  EXPECT_EQ(waits.count(), 2);

  // Cut short inside an entry after "before".
  std::string damaged = test::readFile(path);
  damaged = damaged.substr(0, damaged.rfind('}')) + ",\n \"cut\": \"sho";
  ASSERT_TRUE(test::writeFile(path, damaged));
  {
    UserDefaults opened(path);
    EXPECT_EQ(opened.integerForKey("before"), 1);
    EXPECT_EQ(here.integerForKey("during"), 2);
  }
  EXPECT_EQ(waits.count(), 2);
  EXPECT_TRUE(log.contains("kept aside with the next write")) << log.text();

  other.end();
  EXPECT_TRUE(here.setInteger("after", 3));
  EXPECT_EQ(test::readFile(path + ".damaged-1"), damaged);
  UserDefaults next(path);
  EXPECT_EQ(next.keys(), (std::vector<std::string>{"after", "before", "during"}));
}

// A program ended inside a write, between making its temporary (a whole copy of the file,
// records included) and its rename: the next write of a program that opened the store before
// clears what it left.
TEST(SharedUserDefaults, TheNextWriteClearsWhatAWriterEndedMidwayLeft) {
  for (const FileStep step : {FileStep::Write, FileStep::Rename}) {
    SCOPED_TRACE(fileStepName(step));
    test::TempDir dir;
    const std::string path = dir.file("standard.json");
    UserDefaults here(path);
    ASSERT_TRUE(here.setInteger("mine", 1));
    const test::SecondRunResult ended = test::runSecond(
        {"SharedUserDefaults.Writer", dataRoot(), "writer", {{"path", path}, {"set", "theirs=2"}, {"end", fileStepName(step)}}});
    ASSERT_EQ(ended.exitCode, 75) << ended.output;
    EXPECT_EQ(filesIn(dir.path()), 2u);  // the file and the temporary left
    EXPECT_TRUE(here.setInteger("next", 3));
    EXPECT_EQ(filesIn(dir.path()), 1u);
    EXPECT_EQ(UserDefaults(path).keys(), (std::vector<std::string>{"mine", "next"}));
  }
}

}  // namespace
}  // namespace mvs::platform
