// Injected sources: clock, UUIDs, random numbers and device facts, with their test doubles.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file_internal.h"
#include "platform/file_lock.h"
#include "platform/fixed_clock.h"
#include "platform/fixed_uuid_source.h"
#include "platform/interface_addresses.h"
#include "platform/paths.h"
#include "platform/random_uuid_source.h"
#include "platform/seeded_rng.h"
#include "platform/system_clock.h"
#include "platform/system_device_info.h"
#include "platform/system_rng.h"
#include "testsupport/second_run.h"
#include "testsupport/stopped_lock_holder.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

TEST(Clock, SystemClockAgreesWithTimeAndFixedClockMovesOnlyWhenTold) {
  // time() reads the coarse clock, which can trail the precise one by a tick, so
  // bound with the precise clock itself.
  auto wallMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = wallMillis();
  int64_t now = SystemClock::shared().nowMillis();
  int64_t after = wallMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  FixedClock fixed(1585000000000);
  EXPECT_EQ(fixed.nowMillis(), 1585000000000);
  fixed.advance(std::chrono::minutes(30));
  EXPECT_EQ(fixed.nowMillis(), 1585000000000 + 30 * 60 * 1000);
}

TEST(Uuid, TextFormAndParsing) {
  Uuid u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(uuidText(u, true), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(uuidText(u, false), "00112233-4455-6677-8899-aabbccddeeff");
  Uuid back{};
  ASSERT_TRUE(parseUuidText("00112233-4455-6677-8899-aabbCCDDEEFF", back));
  EXPECT_EQ(back, u);
  for (const char* bad : {"", "00112233-4455-6677-8899-AABBCCDDEEF", "00112233-4455-6677-8899-AABBCCDDEEFF0",
                          "001122334-455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFG",
                          "00112233+4455-6677-8899-AABBCCDDEEFF"}) {
    EXPECT_FALSE(parseUuidText(bad, back)) << bad;
  }
}

TEST(Uuid, RandomSourceMakesDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    Uuid u = RandomUuidSource::shared().next();
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] & 0xC0, 0x80);
    seen.insert(uuidText(u, true));
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Uuid, FixedSourceGivesQueuedThenNumberedUuids) {
  FixedUuidSource source({"0F0E0D0C-0B0A-4908-8706-050403020100"});
  EXPECT_EQ(source.nextText(false), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(source.nextText(), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(source.nextText(), "00000000-0000-4000-8000-000000000002");
  EXPECT_FALSE(source.push("not a uuid"));
}

TEST(Rng, SeededSequencesRepeatAndSystemNumbersVary) {
  SeededRng a(42), b(42), c(43);
  std::vector<uint32_t> sa, sb, sc;
  for (int i = 0; i < 16; ++i) {
    sa.push_back(a.next32());
    sb.push_back(b.next32());
    sc.push_back(c.next32());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  std::set<uint32_t> distinct;
  for (int i = 0; i < 1000; ++i) distinct.insert(SystemRng::shared().next32());
  EXPECT_GT(distinct.size(), 990u);
}

// A hand-built interface list, as getifaddrs would return it.
class FakeInterfaces {
 public:
  void add(const char* name, unsigned flags, int family, const char* address) {
    auto& e = entries_.emplace_back();
    e.name = name;
    e.flags = flags;
    if (family == AF_INET) {
      e.in4.sin_family = AF_INET;
      inet_pton(AF_INET, address, &e.in4.sin_addr);
    } else if (family == AF_INET6) {
      e.in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &e.in6.sin6_addr);
    } else {
      e.other.sa_family = static_cast<sa_family_t>(family);
    }
    e.family = family;
  }
  const ifaddrs* list() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto& e = entries_[i];
      e.node = {};
      e.node.ifa_name = e.name.data();
      e.node.ifa_flags = e.flags;
      e.node.ifa_addr = e.family == AF_INET    ? reinterpret_cast<sockaddr*>(&e.in4)
                        : e.family == AF_INET6 ? reinterpret_cast<sockaddr*>(&e.in6)
                        : e.family == -1       ? nullptr
                                               : &e.other;
      e.node.ifa_next = i + 1 < entries_.size() ? &entries_[i + 1].node : nullptr;
    }
    return entries_.empty() ? nullptr : &entries_[0].node;
  }

 private:
  struct Entry {
    std::string name;
    unsigned flags = 0;
    int family = 0;
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    sockaddr other{};
    ifaddrs node{};
  };
  std::deque<Entry> entries_;  // stable addresses
};

TEST(InterfaceAddresses, UpInterfacesOnlyLastAddressOfAFamilyWins) {
  FakeInterfaces f;
  f.add("lo", IFF_UP | IFF_LOOPBACK, AF_INET, "127.0.0.1");
  f.add("en0", IFF_UP, AF_PACKET, "");
  f.add("en0", IFF_UP, AF_INET, "192.168.1.20");
  f.add("en0", IFF_UP, AF_INET6, "fe80::1");
  f.add("en0", IFF_UP, AF_INET, "10.0.0.5");
  f.add("pdp_ip0", 0, AF_INET, "100.64.0.1");  // down
  f.add("utun0", IFF_UP, -1, "");              // no address at all
  f.add("pdp_ip1", IFF_UP, AF_INET6, "2001:db8::7");
  auto got = collectInterfaceAddresses(f.list());
  ASSERT_TRUE(got);
  InterfaceAddresses expected = {{"lo/ipv4", "127.0.0.1"},
                                 {"en0/ipv4", "10.0.0.5"},
                                 {"en0/ipv6", "fe80::1"},
                                 {"pdp_ip1/ipv6", "2001:db8::7"}};
  EXPECT_EQ(*got, expected);

  FakeInterfaces down;
  down.add("en0", 0, AF_INET, "192.168.1.20");
  EXPECT_FALSE(collectInterfaceAddresses(down.list()));
  EXPECT_FALSE(collectInterfaceAddresses(nullptr));
}

TEST(InterfaceAddresses, LiveSystemListsTheLoopback) {
  auto got = systemInterfaceAddresses();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("lo/ipv4"), "127.0.0.1");
}

TEST(DeviceInfo, VendorIdentifierIsMadeOnceAndKeptOwnerOnly) {
  test::TempDir dir;
  FixedUuidSource uuids({"0f0e0d0c-0b0a-4908-8706-050403020100"});
  SystemDeviceInfo::Options o;
  o.identifierFile = dir.file("vendor-identifier");
  o.uuids = &uuids;
  o.screen = ScreenMetrics{414, 736, 20, 0};
  {
    SystemDeviceInfo info(o);
    EXPECT_EQ(info.identifierForVendor(), "0F0E0D0C-0B0A-4908-8706-050403020100");
    EXPECT_EQ(info.screen().width, 414);
    EXPECT_FALSE(info.machine().empty());
    EXPECT_FALSE(info.systemVersion().empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(o.identifierFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later start reads it back rather than drawing a new one.
  EXPECT_EQ(SystemDeviceInfo(o).identifierForVendor(), "0F0E0D0C-0B0A-4908-8706-050403020100");

  // A damaged file gives a fresh identifier, which then sticks; the damaged one is kept aside.
  ASSERT_TRUE(test::writeFile(o.identifierFile, "garbage"));
  std::string fresh = SystemDeviceInfo(o).identifierForVendor();
  EXPECT_EQ(fresh, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(SystemDeviceInfo(o).identifierForVendor(), fresh);
  EXPECT_EQ(test::readFile(o.identifierFile + ".damaged-1"), "garbage");

  // One that cannot be read for now (the reader's seam: the test runs as root) is left as it is,
  // and read again at the next start.
  const std::string kept = test::readFile(o.identifierFile);
  setFileReadHookForTesting([&](const std::string& p) { return p == o.identifierFile ? EACCES : 0; });
  EXPECT_NE(SystemDeviceInfo(o).identifierForVendor(), fresh);
  setFileReadHookForTesting({});
  EXPECT_EQ(test::readFile(o.identifierFile), kept);
  EXPECT_EQ(SystemDeviceInfo(o).identifierForVendor(), fresh);
}

// Whether another holder holds the lock file now (asked without waiting).
bool lockTaken(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

// Two programs that start at once on a device without an identifier: one makes it, the other
// reads it. The second asks while the first is writing its new identifier (the first's write
// step): it finishes there and then unless it must wait its turn.
TEST(DeviceInfo, ProgramsStartingAtOnceAgreeOnOneVendorIdentifier) {
  test::TempDir dir;
  SystemDeviceInfo::Options o;
  o.identifierFile = dir.file("vendor-identifier");
  SystemDeviceInfo first(o), second(o);
  std::string secondSaw;
  std::unique_ptr<std::thread> other;
  setFileStepHookForTesting([&](FileStep step, const std::string& path) {
    if (other || step != FileStep::Create || path.rfind(o.identifierFile, 0) != 0) return 0;
    other = std::make_unique<std::thread>([&] { secondSaw = second.identifierForVendor(); });
    if (!lockTaken(FileLock::besideFile(o.identifierFile))) other->join();
    return 0;
  });
  const std::string firstMade = first.identifierForVendor();
  setFileStepHookForTesting({});
  ASSERT_TRUE(other);
  if (other->joinable()) other->join();
  EXPECT_EQ(secondSaw, firstMade);
  EXPECT_EQ(test::readFile(o.identifierFile), firstMade);

  // Programs of their own, on a fresh device.
  ASSERT_EQ(::unlink(o.identifierFile.c_str()), 0);
  std::vector<std::unique_ptr<test::SecondRun>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<test::SecondRun>(test::SecondRunOptions{
        "DeviceInfo.VendorIdentifierOfASecondProgram", dataRoot(), "identifier", {{"file", o.identifierFile}}}));
  }
  std::set<std::string> seen;
  for (auto& run : runs) {
    const test::SecondRunResult r = run->wait();
    EXPECT_TRUE(r.passed()) << r.output;
    const size_t at = r.output.find("identifier: ");
    if (at != std::string::npos) seen.insert(r.output.substr(at + 12, 36));
  }
  EXPECT_EQ(seen, std::set<std::string>{test::readFile(o.identifierFile)});
}

// A program stopped while it makes the device's identifier holds its lock: this one waits the
// limit at most, answers that call with an identifier of its own, and from then on answers the
// one the device keeps once the other has kept it.
TEST(DeviceInfo, AProgramStoppedWhileItMakesTheIdentifierHoldsNoneUpPastTheLimit) {
  test::TempDir dir;
  SystemDeviceInfo::Options o;
  o.identifierFile = dir.file("vendor-identifier");
  test::LockWaits waits(FileLock::besideFile(o.identifierFile), std::chrono::milliseconds(100));
  test::StoppedLockHolder other(FileLock::besideFile(o.identifierFile));
  ASSERT_TRUE(other.stopped()) << other.failure();
  SystemDeviceInfo info(o);
  const std::string meanwhile = info.identifierForVendor();
  EXPECT_EQ(waits.count(), 1);
  EXPECT_FALSE(std::filesystem::exists(o.identifierFile));
  // What the other keeps when it goes on.
  const std::string kept = "0F0E0D0C-0B0A-4908-8706-050403020100";
  ASSERT_TRUE(test::writeFile(o.identifierFile, kept));
  other.end();
  EXPECT_NE(meanwhile, kept);
  EXPECT_EQ(info.identifierForVendor(), kept);
}

TEST(DeviceInfo, VendorIdentifierOfASecondProgram) {
  MVS_SECOND_RUN_ONLY("identifier");
  SystemDeviceInfo::Options o;
  o.identifierFile = test::secondRunArg("file");
  std::printf("identifier: %s\n", SystemDeviceInfo(o).identifierForVendor().c_str());
}

}  // namespace
}  // namespace mvs::platform
