// Keychain: one owner-only file per item, and no service or account text can name a path
// outside the folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_file_internal.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/keychain_items.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

namespace fs = std::filesystem;

// A path that can't be looked up gives mode 0, so a missing file fails a comparison with 0600 or
// 0700 instead of passing unnoticed. The mask drops the file type bits that st_mode also carries.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Lists folders as well as files, at any depth, but not the root itself. An expected set therefore
// has to name the folders in between too.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// Taking a view keeps NUL bytes inside a std::string; a bare literal would end at its first one.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::valueOf;

// Each name serves as both service and account, so neither part can lead out of the folder or
// spoil the file name.
TEST(Keychain, HostileNamesStayInsideTheFolderAndRoundTrip) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/Library/Keychain";
  Keychain keychain(folder);
  // The names with NUL bytes need an explicit length, or they would be cut at the NUL. The
  // 10000-character name is far longer than common file systems allow for one path component, so
  // it can't be used as a file name as it stands.
  const std::vector<std::string> names = {
      "kKeychainUDIDKey",
      "/",
      "../../escape",
      "..",
      ".",
      std::string("a\0b", 3),
      std::string("\0", 1),
      "",
      std::string(10000, 'x'),
      std::string(300, '/'),
      "钥匙串/../..",
      "\xff\xfe not UTF-8",
      "/tmp/absolute",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& n = names[i];
    Bytes value = bytesOf("value " + std::to_string(i));
    ASSERT_TRUE(keychain.save(n, n, value));
    EXPECT_EQ(valueOf(keychain.load(n, n)), value);
    fs::path item = keychain.itemPath(n, n);
    // The comparison is by text, so a path such as folder/../x fails it as well: its parent is
    // folder/.., not folder.
    EXPECT_EQ(item.parent_path(), fs::path(folder));
    EXPECT_EQ(modeOf(item), 0600u);
  }
  EXPECT_EQ(modeOf(folder), 0700u);
  // Exactly one file per item and nothing anywhere else under the temporary folder.
  std::set<std::string> expected = {dir.path() + "/Library", folder};
  for (const auto& n : names) expected.insert(keychain.itemPath(n, n));
  EXPECT_EQ(tree(dir.path()), expected);
  // The set merges equal paths, so the full count shows that no two names share a file. The loop
  // above can't show that, as it loads each item right after saving it, before a later name could
  // overwrite it.
  EXPECT_EQ(expected.size(), names.size() + 2);
}

// Joining the two texts isn't enough to tell these pairs apart: "ab" with "c" and "a" with "bc"
// both give "abc". A NUL between them doesn't help either: "a\0" with "b" and "a" with "\0b" would
// both become a, NUL, NUL, b.
TEST(Keychain, PairsThatShareTheirConcatenationAreDistinctItems) {
  test::TempDir dir;
  Keychain keychain(dir.path() + "/kc");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"ab", "c"}, {"a", "bc"}, {std::string("a\0", 2), "b"}, {"a", std::string("\0b", 2)}, {"", "abc"}, {"abc", ""}};
  for (size_t i = 0; i < pairs.size(); ++i) ASSERT_TRUE(keychain.save(pairs[i].first, pairs[i].second, {uint8_t(i)}));
  // Loading starts only after the last save, so a pair that had overwritten an earlier one would
  // show up as the wrong index.
  for (size_t i = 0; i < pairs.size(); ++i)
    EXPECT_EQ(valueOf(keychain.load(pairs[i].first, pairs[i].second)), Bytes{uint8_t(i)});
}

TEST(Keychain, SaveReplacesRemoveDeletesAndForeignFilesAreRefused) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/kc";
  ASSERT_TRUE(makeDirs(folder, 0755));  // a folder left too open is narrowed
  Keychain keychain(folder);
  ASSERT_TRUE(keychain.save("svc", "acct", bytesOf("first")));
  ASSERT_TRUE(keychain.save("svc", "acct", bytesOf("second")));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(valueOf(keychain.load("svc", "acct")), bytesOf("second"));
  // One entry after two saves means that the second replaced the first and left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  EXPECT_FALSE(valueOf(keychain.load("svc", "other")));

  // An item file copied under another pair's name is not that pair's item.
  ASSERT_TRUE(keychain.save("other", "other", bytesOf("x")));
  // The copy is a well-formed item, but the names stored in it are "svc" and "acct". It is refused
  // only because load compares them with the pair asked for.
  fs::copy_file(keychain.itemPath("svc", "acct"), keychain.itemPath("other", "other"),
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(valueOf(keychain.load("other", "other")));
  ASSERT_TRUE(test::writeFile(keychain.itemPath("other", "other"), "{not json"));
  EXPECT_FALSE(valueOf(keychain.load("other", "other")));

  // A save killed before its rename leaves a temporary holding the value; it goes with the item.
  const std::string leftover = keychain.itemPath("svc", "acct") + ".tmp-Ab12Cd";
  fs::copy_file(keychain.itemPath("svc", "acct"), leftover);
  EXPECT_EQ(keychain.remove("svc", "acct"), KeychainRemoval::Removed);
  EXPECT_FALSE(valueOf(keychain.load("svc", "acct")));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(keychain.remove("svc", "acct"), KeychainRemoval::Absent);
  // This also shows that load leaves a damaged file where it is. Had the first refused load of
  // "other" moved it aside, the writeFile after it would have made a second file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);  // only the other pair's item
}

// Each row damages the item file of the device identifier as storage or a restore would; the
// next save (device_udid makes a new identifier when it reads none) must not write over it.
TEST(Keychain, DamagedItemIsKeptAsideAndOneThatCannotBeReadIsNeverReplaced) {
  struct Row {
    const char* damage;
    std::function<std::string(const std::string& good)> content;
  };
  const std::vector<Row> rows = {
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"garbage", [](const std::string&) { return std::string("\x01\xfe{{not json", 13); }},
      {"the wrong type", [](const std::string&) { return std::string("[\"value\"]"); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"another pair's item",
       [](const std::string& good) {
         std::string s = good;
         // The 11 is the length of the searched text, so the index lands on the first character of
         // the stored service. The search needs the item to be written without white space around
         // the colon.
         const size_t at = s.find("\"service\":\"") + 11;
         // Swapping between two letters changes the character whatever it was, while the length
         // and the JSON syntax stay intact. Only the stored name is wrong.
         s[at] = s[at] == 'A' ? 'B' : 'A';
         return s;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.damage);
    // A new folder for each row keeps the numbering of kept files at 1.
    test::TempDir dir;
    Keychain keychain(dir.path() + "/Keychain");
    ASSERT_TRUE(keychain.save("kKeychainUDIDKey", "kKeychainUDIDKey", bytesOf("first")));
    const std::string path = keychain.itemPath("kKeychainUDIDKey", "kKeychainUDIDKey");
    const std::string damaged = row.content(test::readFile(path));
    ASSERT_TRUE(test::writeFile(path, damaged));
    LogCapture log;
    EXPECT_EQ(keychain.load("kKeychainUDIDKey", "kKeychainUDIDKey").state, KeychainRead::State::Damaged);
    EXPECT_TRUE(keychain.save("kKeychainUDIDKey", "kKeychainUDIDKey", bytesOf("second")));
    EXPECT_EQ(test::readFile(path + ".damaged-1"), damaged);
    EXPECT_EQ(valueOf(keychain.load("kKeychainUDIDKey", "kKeychainUDIDKey")), bytesOf("second"));
    EXPECT_TRUE(log.contains("damaged keychain item kept as " + path + ".damaged-1")) << log.text();
  }

  // Unreadable for now (the reader's seam: the test runs as root): nothing replaces it.
  test::TempDir dir;
  Keychain keychain(dir.path() + "/Keychain");
  ASSERT_TRUE(keychain.save("s", "a", bytesOf("kept")));
  const std::string path = keychain.itemPath("s", "a");
  int failing = EIO;
  // The hook returns the errno a read should fail with, or 0 to let it proceed. It refers to
  // `failing`, so setting that to 0 later makes the same file readable again.
  setFileReadHookForTesting([&](const std::string& p) { return p == path ? failing : 0; });
  LogCapture log;
  const KeychainRead read = keychain.load("s", "a");
  EXPECT_EQ(read.state, KeychainRead::State::Unreadable);
  EXPECT_EQ(read.fault, KeychainFault::NoAnswer);
  // The save has to fail here: the item may still be good, and neither replacing it nor setting it
  // aside as damaged would be right.
  EXPECT_FALSE(keychain.save("s", "a", bytesOf("new")));
  EXPECT_TRUE(log.contains("keychain item not written")) << log.text();
  failing = 0;
  EXPECT_EQ(valueOf(keychain.load("s", "a")), bytesOf("kept"));
  // The hook holds references to locals of this test, so it must be cleared before they go out of
  // scope.
  setFileReadHookForTesting({});
}

// The file copy of an item that moved to the session's store goes only when it holds the item.
TEST(Keychain, RetiringAFileCopyKeepsADamagedOneAsideAndLeavesOneThatCannotBeRead) {
  test::TempDir dir;
  Keychain keychain(dir.path() + "/Keychain");
  for (const char* name : {"readable", "damaged", "unreadable"}) ASSERT_TRUE(keychain.save(name, name, bytesOf(name)));
  const std::string damaged = keychain.itemPath("damaged", "damaged");
  const std::string unreadable = keychain.itemPath("unreadable", "unreadable");
  ASSERT_TRUE(test::writeFile(damaged, "{\"serv"));
  setFileReadHookForTesting([&](const std::string& p) { return p == unreadable ? EIO : 0; });
  // The same call has three outcomes: the readable copy is deleted, the damaged one renamed, the
  // unreadable one left in place.
  for (const char* name : {"readable", "damaged", "unreadable"}) keychain.retire(name, name);
  // Cleared before the checks, since the last one has to read the file that the hook was blocking.
  setFileReadHookForTesting({});
  EXPECT_FALSE(fs::exists(keychain.itemPath("readable", "readable")));
  EXPECT_EQ(test::readFile(damaged + ".damaged-1"), "{\"serv");
  EXPECT_EQ(valueOf(keychain.load("unreadable", "unreadable")), bytesOf("unreadable"));
}

// Uses the shared store under libraryDir() rather than a temporary folder of its own.
TEST(Keychain, StandardStoreLivesUnderTheDataRoot) {
  Keychain& k = Keychain::standard();
  EXPECT_EQ(k.folder(), libraryDir() + "/Keychain");
  ASSERT_TRUE(k.save("kKeychainUDIDKey", "kKeychainUDIDKey", bytesOf("id")));
  EXPECT_EQ(valueOf(k.load("kKeychainUDIDKey", "kKeychainUDIDKey")), bytesOf("id"));
}

}  // namespace
}  // namespace mvs::platform
