// Local certificate records, the device identifier and the encryption-certificate check. The
// check runs against the real crypto module: the scripted operations encrypt to a certificate
// made by OpenSSL and decrypt with its private key.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "core/MERQKeyChainStore.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignManager.h"
#include "testsupport/core_test_env.h"
#include "testsupport/keychain_items.h"
#include "crypto_module/MV_guomiSDK.h"
#include "platform/atomic_file_internal.h"
#include "platform/base64.h"
#include "platform/file_lock.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "scripted_operations.h"
#include "testsupport/second_run.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/stopped_lock_holder.h"

extern char** environ;

namespace mvs {
namespace {

using json = nlohmann::json;
using Added = MERQCertRecordStore::PendingAdded;

TEST(LocalRecords, KeysAndArchivedDictionary) {
  test::CoreTestEnv t;
  MERQCertRecordStore store(t.defaults);
  ASSERT_TRUE(store.save(MERQCertKind::RSA, "U1", "1709280000123", 41));
  ASSERT_TRUE(store.save(MERQCertKind::SM2, "U2", "1709280000456", 42));
  ASSERT_TRUE(store.save(MERQCertKind::SM2Org, "U3", "1709280000789", 43));
  auto keys = t.defaults.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"MERQS_SM2_ORG_U3", "MERQS_SM2_U2", "MERQS_U1"}));

  // The value unarchives to exactly the three entries, "id" a number.
  auto raw = platform::KeyedArchive::unarchive(*t.defaults.dataForKey("MERQS_SM2_U2"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (json{{"certID", "1709280000456"}, {"id", 42}, {"uuid", "U2"}}));
  EXPECT_TRUE((*raw)["id"].is_number_integer());

  // One form per kind: an SM2 record is not found as RSA.
  EXPECT_FALSE(store.load(MERQCertKind::RSA, "U2"));
  EXPECT_FALSE(store.load(MERQCertKind::SM2Org, "U2"));

  auto cert = store.loadCertfile(MERQCertKind::SM2, "U2");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Id, 42);
  EXPECT_EQ(cert->certID, "1709280000456");
  EXPECT_EQ(cert->uuid, "U2");
  auto model = store.loadCertModel(MERQCertKind::SM2Org, "U3");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ID, 43);

  // A later issue overwrites; removal reports that no record is left, also when there was none.
  ASSERT_TRUE(store.save(MERQCertKind::RSA, "U1", "1709280009999", 44));
  EXPECT_EQ(store.loadCertfile(MERQCertKind::RSA, "U1")->certID, "1709280009999");
  EXPECT_TRUE(store.remove(MERQCertKind::RSA, "U1"));
  EXPECT_TRUE(store.remove(MERQCertKind::RSA, "U1"));
  EXPECT_FALSE(store.load(MERQCertKind::RSA, "U1"));

  // A value that is not an archive reads as no record.
  t.defaults.setData("MERQS_BAD", Bytes{'x', 'y'});
  EXPECT_FALSE(store.load(MERQCertKind::RSA, "BAD"));
}

// The keys of issues whose outcome was never known: a list per voucher and kind, beside the
// records and never read as one. A later key joins the list; none is let go past the bound.
TEST(LocalRecords, PendingKeysPerVoucherAndKindNoneLetGoPastTheBound) {
  test::CoreTestEnv t;
  MERQCertRecordStore store(t.defaults);
  using Key = MERQCertRecordStore::PendingKey;
  auto ids = [](const std::vector<Key>& keys) {
    std::vector<std::string> out;
    for (const Key& k : keys) out.push_back(k.certID);
    return out;
  };
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQkNnS0NBUUVB"}), Added::Kept);
  ASSERT_EQ(store.addPending(MERQCertKind::SM2, "V1", {"1709280000456", "", true}), Added::Kept);
  ASSERT_EQ(store.addPending(MERQCertKind::SM2Org, "V1", {"1709280000789", ""}), Added::Kept);
  auto keys = t.defaults.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"MERQPendingKey_SM2_ORG_V1", "MERQPendingKey_SM2_V1", "MERQPendingKey_V1"}));
  auto raw = platform::KeyedArchive::unarchive(*t.defaults.dataForKey("MERQPendingKey_V1"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (json{{"keys", json::array({{{"certID", "1709280000123"},
                                                {"publicKey", "TUlJQkNnS0NBUUVB"},
                                                {"renewal", false}}})}}));
  EXPECT_FALSE(store.load(MERQCertKind::RSA, "V1"));
  EXPECT_TRUE(store.loadPending(MERQCertKind::SM2, "V1").at(0).renewal);

  // A later key joins; one already there keeps its place; past the bound none goes: the service
  // may still certify each.
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280009999", "TUlJQg=="}), Added::Kept);
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQkNnS0NBUUVB"}), Added::Kept);
  EXPECT_EQ(ids(store.loadPending(MERQCertKind::RSA, "V1")),
            (std::vector<std::string>{"1709280000123", "1709280009999"}));
  EXPECT_EQ(store.loadPending(MERQCertKind::RSA, "V1")[1].publicKey, "TUlJQg==");
  std::vector<std::string> expected = {"1709280000123", "1709280009999"};
  for (size_t i = 2; i < MERQCertRecordStore::kPendingKeysKept + 2; ++i) {
    const std::string id = "17092800100" + std::to_string(10 + i);
    ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {id, ""}), Added::Kept);
    expected.push_back(id);
  }
  EXPECT_EQ(ids(store.loadPending(MERQCertKind::RSA, "V1")), expected);
  EXPECT_EQ(ids(store.loadPending(MERQCertKind::SM2, "V1")), std::vector<std::string>{"1709280000456"});
  EXPECT_TRUE(store.loadPending(MERQCertKind::RSA, "V2").empty());

  // One key goes at a time; the last one takes the entry with it.
  store.removePending(MERQCertKind::RSA, "V1", expected[1]);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(ids(store.loadPending(MERQCertKind::RSA, "V1")), expected);
  for (const std::string& id : expected) store.removePending(MERQCertKind::RSA, "V1", id);
  EXPECT_FALSE(t.defaults.hasKey("MERQPendingKey_V1"));
  EXPECT_EQ(store.loadPending(MERQCertKind::SM2Org, "V1").size(), 1u);

  // The single key an earlier version noted still reads; neither an unreadable note nor one
  // without a key reads as a pending key.
  t.defaults.setData("MERQPendingKey_V5",
                     *platform::KeyedArchive::archive({{"certID", "1709280000321"}, {"publicKey", "TUlJQg=="}}));
  const auto earlier = store.loadPending(MERQCertKind::RSA, "V5");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].certID, "1709280000321");
  EXPECT_EQ(earlier[0].publicKey, "TUlJQg==");
  t.defaults.setData("MERQPendingKey_V3", Bytes{'x', 'y'});
  EXPECT_TRUE(store.loadPending(MERQCertKind::RSA, "V3").empty());
  t.defaults.setData("MERQPendingKey_V4", *platform::KeyedArchive::archive({{"publicKey", "TUlJQg=="}}));
  EXPECT_TRUE(store.loadPending(MERQCertKind::RSA, "V4").empty());
  t.defaults.setData("MERQPendingKey_V6", *platform::KeyedArchive::archive({{"keys", "not a list"}}));
  EXPECT_TRUE(store.loadPending(MERQCertKind::RSA, "V6").empty());
}

// A damaged pending-key entry: each row puts what storage, a restore or an older writer could
// leave under the name. It is named, kept as it was when a change to the voucher's list comes,
// what can be read of it is read, and it never reads as "nothing pending".
TEST(LocalRecords, DamagedPendingEntryIsNamedKeptAndNeverReadAsNothingPending) {
  using Key = MERQCertRecordStore::PendingKey;
  const Bytes whole = *platform::KeyedArchive::archive(
      {{"keys", json::array({{{"certID", "1709280000111"}, {"publicKey", "TUlJQg=="}, {"renewal", false}}})}});
  struct Row {
    const char* damage;
    std::function<void(platform::UserDefaults&, const std::string& key)> put;
    std::vector<std::string> readable;  // the keys still read from it
  };
  const std::vector<Row> rows = {
      {"garbage", [](auto& d, const auto& k) { d.setData(k, Bytes{0x00, 0xff, 'x', 'y'}); }, {}},
      {"half an archive",
       [&](auto& d, const auto& k) { d.setData(k, Bytes(whole.begin(), whole.begin() + whole.size() / 2)); },
       {}},
      {"the wrong type", [](auto& d, const auto& k) { d.setInteger(k, 1709280000111); }, {}},
      {"plain text", [](auto& d, const auto& k) { d.setString(k, std::string("1709280000111")); }, {}},
      {"a list that is not one",
       [](auto& d, const auto& k) { d.setData(k, *platform::KeyedArchive::archive({{"keys", "1709280000111"}})); }, {}},
      {"one key of two without its identifier",
       [](auto& d, const auto& k) {
         d.setData(k, *platform::KeyedArchive::archive(
                          {{"keys", json::array({{{"publicKey", "TUlJQg=="}}, {{"certID", "1709280000222"}}})}}));
       },
       {"1709280000222"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.damage);
    test::CoreTestEnv t;
    MERQCertRecordStore store(t.defaults);
    const std::string name = MERQCertRecordStore::pendingKeyFor(MERQCertKind::RSA, "V1");
    ASSERT_TRUE(store.save(MERQCertKind::RSA, "U1", "1709280000001", 1));
    ASSERT_EQ(store.addPending(MERQCertKind::SM2, "V1", {"1709280000333", ""}), Added::Kept);
    row.put(t.defaults, name);
    const json before = json::parse(test::readFile(t.defaults.path()))[name];

    LogCapture log;
    EXPECT_FALSE(store.readPending(MERQCertKind::RSA, "V1")) << "read as a list that can be let go";
    std::vector<std::string> read;
    for (const Key& k : store.loadPending(MERQCertKind::RSA, "V1")) read.push_back(k.certID);
    EXPECT_EQ(read, row.readable);
    EXPECT_TRUE(log.contains(name)) << log.text();

    // A new pending key of the voucher: the damaged entry is kept aside, nothing is let go.
    ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000444", "TUlJQg=="}), Added::Kept);
    platform::UserDefaults next(t.defaults.path());  // the next run
    const json file = json::parse(test::readFile(t.defaults.path()));
    EXPECT_EQ(file[MERQCertRecordStore::damagedKeyFor(name, 1)], before);
    MERQCertRecordStore nextStore(next);
    std::vector<std::string> now;
    for (const Key& k : nextStore.loadPending(MERQCertKind::RSA, "V1")) now.push_back(k.certID);
    std::vector<std::string> expected = row.readable;
    expected.push_back("1709280000444");
    EXPECT_EQ(now, expected);
    // The other entries and records stay readable.
    EXPECT_EQ(nextStore.loadPending(MERQCertKind::SM2, "V1").size(), 1u);
    EXPECT_TRUE(nextStore.loadCertfile(MERQCertKind::RSA, "U1"));
    // Letting the last readable key go leaves the kept copy where it is.
    for (const std::string& id : expected) nextStore.removePending(MERQCertKind::RSA, "V1", id);
    EXPECT_EQ(json::parse(test::readFile(t.defaults.path()))[MERQCertRecordStore::damagedKeyFor(name, 1)], before);
  }
}

// A different key under an identifier already pending is never reported kept: the identifier
// names the key that is there.
TEST(LocalRecords, AKeyUnderAnIdentifierAlreadyPendingIsNotKept) {
  test::CoreTestEnv t;
  MERQCertRecordStore store(t.defaults);
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQg=="}), Added::Kept);
  EXPECT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQg=="}), Added::Kept);
  EXPECT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQkNn"}), Added::Taken);
  EXPECT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000123", "TUlJQg==", true}), Added::Taken);
  // Another voucher or kind has lists of its own.
  EXPECT_EQ(store.addPending(MERQCertKind::SM2, "V1", {"1709280000123", ""}), Added::Kept);
  const auto keys = store.loadPending(MERQCertKind::RSA, "V1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].publicKey, "TUlJQg==");
}

// A new key's identifier names nothing else on the device: no pending key of any voucher or kind
// (one kept aside as damaged included), no record of any kind, nothing the caller knows of.
TEST(LocalRecords, AFreshPendingKeyTakesTheFirstIdentifierNothingNames) {
  test::CoreTestEnv t;
  MERQCertRecordStore store(t.defaults);
  ASSERT_TRUE(store.save(MERQCertKind::SM2Org, "U1", "1709280000100", 1));
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V2", {"1709280000101", "TUlJQg=="}), Added::Kept);
  ASSERT_TRUE(t.defaults.setData(MERQCertRecordStore::damagedKeyFor("MERQPendingKey_V3", 1),
                                 platform::KeyedArchive::archive({{"keys", {{{"certID", "1709280000102"}}}}}).value()));
  auto fileOf = [](const std::string& id) { return id == "1709280000103"; };
  auto fresh = store.addFreshPending(MERQCertKind::SM2, "V1", {"", "", true}, 1709280000100, fileOf);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "1709280000104");
  const auto keys = store.loadPending(MERQCertKind::SM2, "V1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].certID, "1709280000104");
  EXPECT_TRUE(keys[0].renewal);
  // The next one moves on past it.
  EXPECT_EQ(store.addFreshPending(MERQCertKind::RSA, "V1", {}, 1709280000100, fileOf), "1709280000105");
}

// ---- Two programs on one settings file ----

// What one program does to the records and to one voucher's pending keys, each step checked as
// it reports. Args: the settings file and a tag naming its keys.
void recordAndPend(const std::string& path, const std::string& tag) {
  platform::UserDefaults defaults(path);
  MERQCertRecordStore store(defaults);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(store.save(MERQCertKind::RSA, tag + std::to_string(i), "17092800001" + std::to_string(i), i));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = tag + "-key" + std::to_string(i);
    EXPECT_EQ(store.addPending(MERQCertKind::SM2, "V1", {id, ""}), Added::Kept) << id;
  }
  EXPECT_TRUE(store.removePending(MERQCertKind::SM2, "V1", tag + "-key0"));
  EXPECT_TRUE(store.remove(MERQCertKind::RSA, tag + "0"));
}

TEST(SharedRecords, Program) {
  MVS_SECOND_RUN_ONLY("records");
  recordAndPend(test::secondRunArg("path"), test::secondRunArg("tag"));
}

// Programs issuing at the same moment on one data folder: every record and pending key each kept
// is there afterwards, and only what each removed is gone.
TEST(SharedRecords, ProgramsAtOnceKeepEveryRecordAndPendingKey) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  std::vector<std::unique_ptr<test::SecondRun>> others;
  for (const char* tag : {"b", "c"}) {
    others.push_back(std::make_unique<test::SecondRun>(test::SecondRunOptions{
        "SharedRecords.Program", platform::dataRoot(), "records", {{"path", path}, {"tag", tag}}}));
  }
  recordAndPend(path, "a");
  for (auto& other : others) {
    const test::SecondRunResult r = other->wait();
    EXPECT_TRUE(r.passed()) << r.output;
  }
  platform::UserDefaults after(path);
  MERQCertRecordStore store(after);
  std::set<std::string> pending;
  for (const auto& k : store.loadPending(MERQCertKind::SM2, "V1")) pending.insert(k.certID);
  std::set<std::string> expected;
  for (const char* tag : {"a", "b", "c"}) {
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(store.load(MERQCertKind::RSA, tag + std::to_string(i))) << tag << i;
    EXPECT_FALSE(store.load(MERQCertKind::RSA, tag + std::string("0"))) << tag;
    for (int i = 1; i < 3; ++i) expected.insert(tag + std::string("-key") + std::to_string(i));
  }
  EXPECT_EQ(pending, expected);
}

// A program stopped while it holds the settings file's lock: the records and pending keys are
// read at once, and each change to them waits for the other once, the limit at most, and fails.
// A record's change is held, read here, and on disk with the next write once the other has gone;
// a pending key that was not noted was never kept.
TEST(SharedRecords, AStoppedLockHolderHoldsEachChangeUpOnceAndNoRead) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  platform::UserDefaults defaults(path);
  MERQCertRecordStore store(defaults);
  ASSERT_TRUE(store.save(MERQCertKind::SM2, "old", "1709280000001", 1));
  ASSERT_EQ(store.addPending(MERQCertKind::RSA, "V1", {"1709280000002", "TUlJQg=="}), Added::Kept);
  test::LockWaits waits(platform::FileLock::besideFile(path), std::chrono::milliseconds(100));
  test::StoppedLockHolder other(platform::FileLock::besideFile(path));
  ASSERT_TRUE(other.stopped()) << other.failure();

  const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
      {"a record saved", [&] { return store.save(MERQCertKind::RSA, "new", "1709280000003", 3); }},
      {"a record removed", [&] { return store.remove(MERQCertKind::SM2, "old"); }},
      {"a pending key noted",
       [&] { return store.addPending(MERQCertKind::RSA, "V1", {"1709280000004", "TUlJQg=="}) != Added::NotWritten; }},
      {"a pending key let go", [&] { return store.removePending(MERQCertKind::RSA, "V1", "1709280000002"); }},
  };
  for (const auto& [change, make] : changes) {
    SCOPED_TRACE(change);
    const int before = waits.count();
    EXPECT_FALSE(make());
    EXPECT_EQ(waits.count(), before + 1);
  }
  const int waited = waits.count();
  EXPECT_TRUE(store.load(MERQCertKind::RSA, "new"));
  EXPECT_FALSE(store.load(MERQCertKind::SM2, "old"));
  EXPECT_TRUE(store.names(MERQCertKind::RSA, "1709280000003"));
  ASSERT_EQ(store.loadPending(MERQCertKind::RSA, "V1").size(), 1u);
  EXPECT_TRUE(store.readable());
  EXPECT_EQ(waits.count(), waited);

  other.end();
  EXPECT_TRUE(store.synchronize());
  platform::UserDefaults startedNow(path);
  MERQCertRecordStore next(startedNow);
  EXPECT_TRUE(next.load(MERQCertKind::RSA, "new"));
  EXPECT_FALSE(next.load(MERQCertKind::SM2, "old"));
  const auto pending = next.loadPending(MERQCertKind::RSA, "V1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].certID, "1709280000002");
}

// A program stopped while it makes the device identifier holds the keychain's making lock: a call
// here waits once, the limit at most, makes nothing and fails as "cannot be read now"; once the
// other has gone the identifier is made.
TEST(DeviceIdentifier, AStoppedProgramMakingItFailsACallAsCannotBeReadNow) {
  test::CoreTestEnv t;
  t.uuids.push("9b2e5c1a-0d4f-4a6b-8c3d-2e1f0a9b8c7d");
  ASSERT_TRUE(t.keychain.lockForMaking().held());  // its folder made
  const std::string lockPath = t.keychain.folder() + "/keychain.lock";
  test::LockWaits waits(lockPath, std::chrono::milliseconds(100));
  test::StoppedLockHolder other(lockPath);
  ASSERT_TRUE(other.stopped()) << other.failure();
  std::string heard;
  EXPECT_FALSE(MERQKeyChainStoreInstance::device_udid(
      t.keychain, t.uuids, [&](long code, const std::string& message) { heard = std::to_string(code) + ":" + message; }));
  EXPECT_EQ(heard, "50006:" + std::string(MERQErrorTable::kKeychainNoAnswer.message));
  EXPECT_EQ(waits.count(), 1);
  EXPECT_TRUE(t.keychain.items().empty());

  other.end();
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids), "9B2E5C1A0D4F4A6B8C3D2E1F0A9B8C7D");
}

// ---- Write faults, then a restart ----

// Each row fails a file step of the settings file (every time, or only its first call) as a full
// disk, a failing disk or a read-only folder would, or leaves the file unreadable for now, while
// a record is saved, a record removed and a pending key added. What the caller heard must be
// what a run started now finds on disk; a record's change not on disk is held and written once
// the disk takes writes, a pending key not on disk was never kept.
TEST(WriteFaults, WhatTheCallerHeardIsWhatTheNextRunFinds) {
  using platform::FileStep;
  struct Row {
    const char* fault;
    FileStep step;
    int error;
    bool once;
    bool heard;  // the record's save and removal report it on disk (the pending key too, unless once)
  };
  const std::vector<Row> rows = {
      {"no file can be made", FileStep::Create, ENOSPC, false, false},
      {"every write fails", FileStep::Write, ENOSPC, false, false},
      {"every flush fails", FileStep::Fsync, EIO, false, false},
      {"every rename fails", FileStep::Rename, EROFS, false, false},
      {"the folder's flush fails", FileStep::FolderFsync, EIO, false, true},
      {"the first write fails", FileStep::Write, ENOSPC, true, true},
      {"the first rename fails", FileStep::Rename, EIO, true, true},
      {"the file cannot be read", FileStep::Create, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    test::TempDir dir;
    const std::string path = dir.file("standard.json");
    platform::UserDefaults defaults(path);
    MERQCertRecordStore store(defaults);
    ASSERT_TRUE(store.save(MERQCertKind::SM2, "old", "1709280000001", 1));
    int calls = 0;
    if (row.error == 0) {
      // Another program wrote the file since, and this one cannot read it now.
      ASSERT_TRUE(platform::UserDefaults(path).setString("other", std::string("program")));
      platform::setFileReadHookForTesting([&](const std::string& p) { return p == path ? EIO : 0; });
    } else {
      platform::setFileStepHookForTesting([&](FileStep step, const std::string& p) {
        if (step != row.step || (p.rfind(path, 0) != 0 && p != dir.path())) return 0;
        return !row.once || calls++ == 0 ? row.error : 0;
      });
    }
    const bool saved = store.save(MERQCertKind::RSA, "new", "1709280000002", 2);
    calls = 0;
    const bool removed = store.remove(MERQCertKind::SM2, "old");
    calls = 0;
    const Added added = store.addPending(MERQCertKind::RSA, "V1", {"1709280000003", "TUlJQg=="});
    const bool synced = store.synchronize();
    platform::setFileStepHookForTesting({});
    platform::setFileReadHookForTesting({});

    EXPECT_EQ(saved, row.heard);
    EXPECT_EQ(removed, row.heard);
    EXPECT_EQ(added, row.heard && !row.once ? Added::Kept : Added::NotWritten);
    EXPECT_EQ(synced, row.heard);
    // What this run reads is what it holds: the record's changes, and no pending key not kept.
    EXPECT_TRUE(store.load(MERQCertKind::RSA, "new"));
    EXPECT_FALSE(store.load(MERQCertKind::SM2, "old"));
    EXPECT_EQ(store.loadPending(MERQCertKind::RSA, "V1").size(), added == Added::Kept ? 1u : 0u);
    {
      platform::UserDefaults startedNow(path);
      MERQCertRecordStore next(startedNow);
      EXPECT_EQ(next.load(MERQCertKind::RSA, "new").has_value(), saved);
      EXPECT_EQ(next.load(MERQCertKind::SM2, "old").has_value(), !removed);
      EXPECT_EQ(next.loadPending(MERQCertKind::RSA, "V1").size(), added == Added::Kept ? 1u : 0u);
    }
    // Once the disk takes writes, the changes held reach it.
    EXPECT_TRUE(store.synchronize());
    platform::UserDefaults later(path);
    MERQCertRecordStore after(later);
    EXPECT_TRUE(after.load(MERQCertKind::RSA, "new"));
    EXPECT_FALSE(after.load(MERQCertKind::SM2, "old"));
    EXPECT_EQ(after.loadPending(MERQCertKind::RSA, "V1").size(), added == Added::Kept ? 1u : 0u);
  }
}

// A program that saves a record ends at each file step of the save, as a crash would: a run
// started next finds the records that were there, and the new one exactly when the step that
// put it in place had come.
TEST(WriteFaults, ARunEndedAtAnyStepOfASaveLeavesAWholeFile) {
  test::TempDir dir;
  const std::string path = dir.file("standard.json");
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE(step);
    {
      platform::UserDefaults defaults(path);
      MERQCertRecordStore store(defaults);
      ASSERT_TRUE(store.remove(MERQCertKind::RSA, "new"));
      ASSERT_TRUE(store.save(MERQCertKind::SM2, "old", "1709280000001", 1));
    }
    const test::SecondRunResult r = test::runSecond({"WriteFaults.SaveEndedAtStep",
                                                     platform::dataRoot(),
                                                     "ends",
                                                     {{"path", path}, {"step", std::to_string(step)}}});
    EXPECT_TRUE(r.ran) << r.output;
    EXPECT_EQ(r.exitCode, 75) << r.output;
    platform::UserDefaults next(path);
    MERQCertRecordStore store(next);
    EXPECT_TRUE(store.load(MERQCertKind::SM2, "old"));
    EXPECT_EQ(store.load(MERQCertKind::RSA, "new").has_value(), step == 5);  // the fourth step is the rename
  }
}

TEST(WriteFaults, SaveEndedAtStep) {
  MVS_SECOND_RUN_ONLY("ends");
  const std::string path = test::secondRunArg("path");
  const int at = std::stoi(test::secondRunArg("step"));
  platform::UserDefaults defaults(path);
  MERQCertRecordStore store(defaults);
  int taken = 0;
  platform::setFileStepHookForTesting([&](platform::FileStep, const std::string&) {
    if (++taken == at) ::_exit(75);
    return 0;
  });
  store.save(MERQCertKind::RSA, "new", "1709280000002", 2);
  ADD_FAILURE() << "the save took fewer than " << at << " steps";
}

TEST(LocalRecords, KeychainStoreReplacesAndLoads) {
  test::CoreTestEnv t;
  EXPECT_EQ(
      MERQKeyChainStore::getKeychainQuery("k"),
      (json{{"class", "genericPassword"}, {"service", "k"}, {"account", "k"}, {"accessible", "afterFirstUnlock"}}));
  ASSERT_TRUE(MERQKeyChainStore::save(t.keychain, "k", "first"));
  ASSERT_TRUE(MERQKeyChainStore::save(t.keychain, "k", json{{"n", 2}}));
  EXPECT_EQ(MERQKeyChainStore::load(t.keychain, "k"), (json{{"n", 2}}));
  MERQKeyChainStore::deleteKeyData(t.keychain, "k");
  EXPECT_FALSE(MERQKeyChainStore::load(t.keychain, "k"));
  // An item that is not an archive reads as none.
  t.keychain.save("bad", "bad", Bytes{1, 2, 3});
  EXPECT_FALSE(MERQKeyChainStore::load(t.keychain, "bad"));
}

TEST(DeviceIdentifier, StableUntilTheItemIsDeleted) {
  test::CoreTestEnv t;
  t.uuids.push("9b2e5c1a-0d4f-4a6b-8c3d-2e1f0a9b8c7d");
  t.uuids.push("11111111-2222-4333-8444-555555555555");
  auto first = MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "9B2E5C1A0D4F4A6B8C3D2E1F0A9B8C7D");
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids), first);
  MERQKeyChainStore::deleteKeyData(t.keychain, MERQKeyChainStoreInstance::kKeychainUDIDKey);
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids), "11111111222243338444555555555555");
}

TEST(DeviceIdentifier, AnItemThatHoldsNoIdentifierIsKeptAsideAndReplaced) {
  test::CoreTestEnv t;
  t.keychain.save("kKeychainUDIDKey", "kKeychainUDIDKey", Bytes{0xff});
  const std::string item = t.keychain.itemPath("kKeychainUDIDKey", "kKeychainUDIDKey");
  const std::string before = test::readFile(item);
  auto udid = MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids);
  ASSERT_TRUE(udid);
  EXPECT_TRUE(std::regex_match(*udid, std::regex("[0-9A-F]{32}")));
  EXPECT_EQ(test::readFile(item + ".damaged-1"), before);
}

// The identifier's keychain file damaged, unreadable for now, or not writable. A new identifier
// is made only over an item that holds none, and what was there is kept aside; with an item that
// cannot be read, or a write that fails, no identifier is claimed.
TEST(DeviceIdentifier, DamagedItemIsKeptAsideAndOneThatCannotBeReadOrWrittenGivesNone) {
  const std::string key = MERQKeyChainStoreInstance::kKeychainUDIDKey;
  {
    test::CoreTestEnv t;
    t.uuids.push("9b2e5c1a-0d4f-4a6b-8c3d-2e1f0a9b8c7d");
    t.uuids.push("11111111-2222-4333-8444-555555555555");
    ASSERT_TRUE(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids));
    const std::string path = t.keychain.itemPath(key, key);
    ASSERT_TRUE(test::writeFile(path, "{\"service\":"));
    EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids), "11111111222243338444555555555555");
    EXPECT_EQ(test::readFile(path + ".damaged-1"), "{\"service\":");
  }
  {
    test::CoreTestEnv t;
    t.uuids.push("9b2e5c1a-0d4f-4a6b-8c3d-2e1f0a9b8c7d");
    t.uuids.push("11111111-2222-4333-8444-555555555555");
    ASSERT_TRUE(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids));
    const std::string path = t.keychain.itemPath(key, key);
    const std::string before = test::readFile(path);
    {
      test::UnreadableKeychainItem unreadable(t.keychain, key);
      EXPECT_FALSE(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids));
    }
    EXPECT_EQ(test::readFile(path), before);
    EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids), "9B2E5C1A0D4F4A6B8C3D2E1F0A9B8C7D");
  }
  {
    test::CoreTestEnv t;
    platform::setAtomicWriteHookForTesting([](const std::string&) { return false; });
    EXPECT_FALSE(MERQKeyChainStoreInstance::device_udid(t.keychain, t.uuids));
    platform::setAtomicWriteHookForTesting({});
  }
}

// ---- Through a restart: two further runs of this program on one data root ----

constexpr const char* kRestartRootVar = "MVS_CORE_RESTART_ROOT";

int runPhase(const std::string& filter, const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRestartRootVar) + "=" + root);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each phase runs on the standard stores of the data root it is given, as a restarted host would.
bool enterPhaseRoot() {
  const char* root = std::getenv(kRestartRootVar);
  if (!root) return false;
  return platform::setDataRoot(root);
}

TEST(RestartPhase, Write) {
  if (!enterPhaseRoot()) GTEST_SKIP() << "runs only inside LocalRecords.SurviveARestart";
  MERQCertRecordStore store;
  ASSERT_TRUE(store.save(MERQCertKind::RSA, "R-1", "1709280000001", 1));
  ASSERT_TRUE(store.save(MERQCertKind::SM2, "S-2", "1709280000002", 2));
  ASSERT_TRUE(store.save(MERQCertKind::SM2Org, "O-3", "1709280000003", 3));
  auto udid = MERQKeyChainStoreInstance::device_udid();
  ASSERT_TRUE(udid);
  EXPECT_TRUE(std::regex_match(*udid, std::regex("[0-9A-F]{12}4[0-9A-F]{19}")));
  const std::string root = std::getenv(kRestartRootVar);
  ASSERT_TRUE(test::writeFile(root + "/udid.txt", *udid));
  ASSERT_TRUE(test::writeFile(root + "/keypassword.txt", MERQSignManager::shareInstance().keyPassword()));
}

TEST(RestartPhase, Read) {
  if (!enterPhaseRoot()) GTEST_SKIP() << "runs only inside LocalRecords.SurviveARestart";
  MERQCertRecordStore store;
  struct Want {
    MERQCertKind kind;
    std::string uuid, certID;
    int64_t id;
  };
  for (const Want& w :
       {Want{MERQCertKind::RSA, "R-1", "1709280000001", 1}, Want{MERQCertKind::SM2, "S-2", "1709280000002", 2},
        Want{MERQCertKind::SM2Org, "O-3", "1709280000003", 3}}) {
    auto cert = store.loadCertfile(w.kind, w.uuid);
    ASSERT_TRUE(cert) << w.uuid;
    EXPECT_EQ(cert->certID, w.certID);
    EXPECT_EQ(cert->Id, w.id);
    EXPECT_EQ(cert->uuid, w.uuid);
  }
  const std::string root = std::getenv(kRestartRootVar);
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(), test::readFile(root + "/udid.txt"));
  EXPECT_EQ(MERQSignManager::shareInstance().keyPassword(), test::readFile(root + "/keypassword.txt"));
  if (!::testing::Test::HasFailure()) test::writeFile(root + "/read-ok", "1");
}

TEST(LocalRecords, SurviveARestart) {
  test::TempDir root("mvs-core-restart");
  ASSERT_EQ(runPhase("RestartPhase.Write", root.path()), 0);
  ASSERT_FALSE(test::readFile(root.file("udid.txt")).empty());
  ASSERT_EQ(runPhase("RestartPhase.Read", root.path()), 0);
  EXPECT_EQ(test::readFile(root.file("read-ok")), "1");
}

// ---- The encryption-certificate check ----

struct Sm2Pair {
  test::Sm2Ca ca{"Check CA"};
  test::Sm2Identity enc = ca.issueUser("Encryption");
  std::string certB64 = platform::base64Encode(enc.der());
  std::string privB64;

  Sm2Pair() {
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(enc.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    uint8_t buf[32];
    BN_bn2binpad(d, buf, sizeof buf);
    BN_clear_free(d);
    privB64 = platform::base64Encode(buf, sizeof buf);
  }
};

class EncryptCertCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    MV_guomiSDK::initGuomiSDK();
    manager.setOperations(ops);
    cert.uuid = "CERT-U";
    cert.keyId = "1709280000002";
    cert.encryptCert = pair.certB64;
    MERQCertRecordStore store(t.defaults);
    store.save(MERQCertKind::RSA, cert.uuid, "1", 1);
    store.save(MERQCertKind::SM2, cert.uuid, "2", 2);
    store.save(MERQCertKind::SM2Org, cert.uuid, "3", 3);

    // The service's side as the real operations would do it: encrypt to the certificate,
    // decrypt with the key when the PIN is the one set.
    ops->onSM2Encrypt = [this](const Certfile& c, const std::string& data) {
      encrypted = data;
      auto cipher = MV_guomiSDK::SM2EncryptWithCert(c.encryptCert, data);
      if (!cipher) return Op::failure(100001, "SM2加密失败");
      return Op::success(*cipher);
    };
    ops->onSM2DoubleCertDecrypt = [this](const Certfile&, const std::string& data, const std::string& pin) {
      if (pin != kPin) return Op::failure(100002, "SM2解密失败");
      auto plain = MV_guomiSDK::SM2DecryptWithPriKey(pair.privB64, data);
      if (!plain) return Op::failure(100002, "SM2解密失败");
      return Op::success(tamper ? *plain + "x" : *plain);
    };
  }

  struct Result {
    int successes = 0;
    std::string text;
    std::vector<std::pair<long, std::string>> failures;
  };
  Result run(const std::string& pin, MERQCertKind kind = MERQCertKind::SM2) {
    Result r;
    manager.checkEncryptCertWithCert(
        cert, pin,
        [&](const std::string& text) {
          ++r.successes;
          r.text = text;
        },
        [&](long code, const std::string& msg) {
          r.failures.push_back({code, msg});
        },
        kind);
    t.loop.drain();
    return r;
  }
  bool has(MERQCertKind kind) { return MERQCertRecordStore(t.defaults).load(kind, cert.uuid).has_value(); }

  using Op = test::ScriptedOperations::Outcome;
  static constexpr const char* kPin = "135790";
  test::CoreTestEnv t;
  MERQSignManager manager{t.env()};
  std::shared_ptr<test::ScriptedOperations> ops = std::make_shared<test::ScriptedOperations>(t.loop);
  Sm2Pair pair;
  Certfile cert;
  std::string encrypted;
  bool tamper = false;
};

TEST_F(EncryptCertCheck, RightPinGivesBackTheFreshText) {
  Result r = run(kPin);
  EXPECT_EQ(r.successes, 1);
  EXPECT_TRUE(r.failures.empty());
  // A fresh UUID text went in and came back.
  EXPECT_EQ(encrypted, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(r.text, encrypted);
  EXPECT_TRUE(has(MERQCertKind::SM2));
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"SM2Encrypt", "SM2DoubleCertDecrypt"}));
}

TEST_F(EncryptCertCheck, FailuresRemoveTheCheckedRecord) {
  struct Case {
    const char* name;
    std::string pin;
    bool tamper;
    bool encryptFails;
    long code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong PIN", "000000", false, false, 100002, "校验数字信封失败,请重新发证"},
      {"another text comes back", kPin, true, false, 100002, "校验数字信封失败,请重新发证"},
      {"encryption fails", kPin, false, true, 100001, "SM2加密失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MERQCertRecordStore(t.defaults).save(MERQCertKind::SM2, cert.uuid, "2", 2);
    tamper = c.tamper;
    cert.encryptCert = c.encryptFails ? "not a certificate" : pair.certB64;
    Result r = run(c.pin);
    EXPECT_EQ(r.successes, 0);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].first, c.code);
    EXPECT_EQ(r.failures[0].second, c.message);
    EXPECT_FALSE(has(MERQCertKind::SM2));
    EXPECT_TRUE(has(MERQCertKind::RSA));
    EXPECT_TRUE(has(MERQCertKind::SM2Org));
  }
}

TEST_F(EncryptCertCheck, OrganisationFailureRemovesTheOrganisationRecord) {
  Result r = run("000000", MERQCertKind::SM2Org);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_FALSE(has(MERQCertKind::SM2Org));
  EXPECT_TRUE(has(MERQCertKind::SM2));
}

TEST_F(EncryptCertCheck, EntryWithoutCertificateOrOperations) {
  std::vector<std::pair<long, std::string>> failures;
  auto failure = [&](long code, const std::string& m) { failures.push_back({code, m}); };
  manager.SM2EncryptWithCert(std::nullopt, "data", true, nullptr, failure);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (std::pair<long, std::string>{-1, "请传入证书信息"}));
  EXPECT_TRUE(ops->calls.empty());

  MERQSignManager bare(t.env());
  bare.checkEncryptCertWithCert(cert, kPin, nullptr, failure);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].first, 10000);
  EXPECT_FALSE(has(MERQCertKind::SM2));

  // No blocks at all: the flow still runs to its end without calling anything.
  MERQCertRecordStore(t.defaults).save(MERQCertKind::SM2, cert.uuid, "2", 2);
  manager.checkEncryptCertWithCert(cert, kPin, nullptr, nullptr);
  t.loop.drain();
  EXPECT_TRUE(has(MERQCertKind::SM2));
}

}  // namespace
}  // namespace mvs
