// The keychain on the Secret Service, against a gnome-keyring-daemon of the test's own on a
// private session bus: items under any names, kept apart per data root and out of every file;
// file items move over and one that cannot move stays in its file; the process's keychain is the
// Secret Service when the session runs one, else the files, said once for each change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/secret_service_keychain.h"
#include "platform/user_defaults.h"
#include "testsupport/keychain_items.h"
#include "testsupport/private_secret_service.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::valueOf;

// Every file under `root` whose bytes hold `value` as it is or in Base64, as the file store
// writes it.
std::vector<std::string> filesHolding(const std::string& root, const std::string& value) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string bytes = test::readFile(it->path());
    if (bytes.find(value) != std::string::npos || bytes.find(base64Encode(value)) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

size_t linesHolding(const LogCapture& log, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.message.find(needle) != std::string::npos;
  return n;
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI always has the programs: a service that cannot start is a failure, not a skip.
    ASSERT_EQ(service_.problem(), "");
    ASSERT_EQ(service_.startKeyring(), "");
  }
  test::PrivateSecretService service_;
  test::TempDir dir_{"secret-keychain"};
  UserDefaults settings_{dir_.file("Library/Preferences/standard.json")};
};

TEST_F(SecretServiceKeychainTest, ItemsOfAnyNameRoundTripOutsideEveryFileAndEachDataRootKeepsItsOwn) {
  Keychain filesA(dir_.file("a/Library/Keychain"));
  Keychain filesB(dir_.file("b/Library/Keychain"));
  SecretServiceKeychain a(filesA, settings_);
  SecretServiceKeychain b(filesB, settings_);
  const std::vector<std::string> names = {
      "kMERQKeyPasswordKey", "/", "../../escape", std::string("a\0b", 3), "", std::string(2000, 'x'),
      "钥匙串/../..",        "\xff\xfe not UTF-8",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& n = names[i];
    const Bytes value = bytesOf("secret value " + std::to_string(i) + std::string("\0\xff", 2));
    ASSERT_TRUE(a.save(n, n, value));
    EXPECT_EQ(valueOf(a.load(n, n)), value);
    EXPECT_EQ(valueOf(b.load(n, n)), std::nullopt);   // another data root's item of the same name
    EXPECT_EQ(valueOf(a.load(n, n + "?")), std::nullopt);
    ASSERT_TRUE(a.save(n, n, bytesOf("second")));
    EXPECT_EQ(valueOf(a.load(n, n)), bytesOf("second"));
    EXPECT_EQ(a.remove(n, n), KeychainRemoval::Removed);
    EXPECT_EQ(valueOf(a.load(n, n)), std::nullopt);
    EXPECT_EQ(a.remove(n, n), KeychainRemoval::Absent);
  }
  ASSERT_TRUE(a.save("k", "k", bytesOf("kept in the keyring")));
  EXPECT_EQ(filesHolding(dir_.path(), "kept in the keyring"), std::vector<std::string>{});
  // The file store's folder holds nothing but the note that its items live in the service.
  std::vector<std::string> inFolder;
  for (const auto& e : fs::directory_iterator(filesA.folder())) inFolder.push_back(e.path().filename());
  EXPECT_EQ(inFolder, std::vector<std::string>{"in-secret-service"});
}

TEST_F(SecretServiceKeychainTest, FileItemsMoveOverAndOneThatCannotMoveStaysInItsFile) {
  Keychain files(dir_.file("Library/Keychain"));
  ASSERT_TRUE(files.save("kKeychainUDIDKey", "kKeychainUDIDKey", bytesOf("device identifier")));
  ASSERT_TRUE(files.save("kMERQKeyPasswordKey", "kMERQKeyPasswordKey", bytesOf("key password")));
  SecretServiceKeychain keychain(files, settings_);

  // The service goes away before the move: nothing moves and nothing is lost, but what the
  // service may hold cannot be read until it is back.
  service_.stopKeyring();
  EXPECT_EQ(keychain.moveFromFiles(), 2u);
  EXPECT_EQ(valueOf(files.load("kKeychainUDIDKey", "kKeychainUDIDKey")), bytesOf("device identifier"));
  EXPECT_EQ(valueOf(files.load("kMERQKeyPasswordKey", "kMERQKeyPasswordKey")), bytesOf("key password"));
  EXPECT_EQ(keychain.load("kMERQKeyPasswordKey", "kMERQKeyPasswordKey").state, KeychainRead::State::Unreadable);

  // It is back: both move, and their files go.
  ASSERT_EQ(service_.startKeyring(), "");
  EXPECT_EQ(keychain.moveFromFiles(), 0u);
  EXPECT_TRUE(files.items().empty());
  EXPECT_EQ(valueOf(files.load("kMERQKeyPasswordKey", "kMERQKeyPasswordKey")), std::nullopt);
  EXPECT_EQ(filesHolding(dir_.path(), "key password"), std::vector<std::string>{});
  EXPECT_EQ(valueOf(keychain.load("kKeychainUDIDKey", "kKeychainUDIDKey")), bytesOf("device identifier"));
  EXPECT_EQ(valueOf(keychain.load("kMERQKeyPasswordKey", "kMERQKeyPasswordKey")), bytesOf("key password"));

  // An item a failed move left in its file moves when it is next read.
  service_.stopKeyring();
  ASSERT_TRUE(files.save("late", "late", bytesOf("late value")));
  ASSERT_EQ(service_.startKeyring(), "");
  EXPECT_EQ(valueOf(keychain.load("late", "late")), bytesOf("late value"));
  EXPECT_TRUE(files.items().empty());
  EXPECT_EQ(valueOf(keychain.load("late", "late")), bytesOf("late value"));
}

// A run without the Secret Service made an item of its own in a file, while the Secret Service
// holds another value for it: moving never writes over that value. It stays the one read, and
// the file is kept aside under a name that says so; a save keeps such a file aside too.
TEST_F(SecretServiceKeychainTest, AFileItemNeverReplacesAnotherValueTheSecretServiceHolds) {
  Keychain files(dir_.file("Library/Keychain"));
  SecretServiceKeychain keychain(files, settings_);
  ASSERT_TRUE(keychain.save("k", "k", bytesOf("kept in the service")));
  ASSERT_TRUE(keychain.save("same", "same", bytesOf("the same")));
  ASSERT_TRUE(files.save("k", "k", bytesOf("made in a run on files")));
  ASSERT_TRUE(files.save("same", "same", bytesOf("the same")));
  const std::string file = files.itemPath("k", "k");
  const std::string madeOnFiles = test::readFile(file);
  LogCapture log;
  EXPECT_EQ(keychain.moveFromFiles(), 0u);
  EXPECT_EQ(valueOf(keychain.load("k", "k")), bytesOf("kept in the service"));
  EXPECT_EQ(test::readFile(file + ".not-moved-1"), madeOnFiles);
  EXPECT_TRUE(files.items().empty());
  EXPECT_EQ(linesHolding(log, "the Secret Service holds another value for a keychain item; its file is kept as " +
                                  file + ".not-moved-1"),
            1u)
      << log.text();

  ASSERT_TRUE(files.save("k", "k", bytesOf("made in another run on files")));
  const std::string madeAgain = test::readFile(file);
  ASSERT_TRUE(keychain.save("k", "k", bytesOf("saved")));
  EXPECT_EQ(valueOf(keychain.load("k", "k")), bytesOf("saved"));
  EXPECT_EQ(test::readFile(file + ".not-moved-1"), madeOnFiles);
  EXPECT_EQ(test::readFile(file + ".not-moved-2"), madeAgain);
  EXPECT_TRUE(files.items().empty());
}

// The process's keychain as a host gets it (standardKeychain(), its data root's files and
// settings): each of these runs in a process of its own.
class ProcessKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service_.problem(), "");
    ::unsetenv("MVS_KEYCHAIN");  // the test main pins the file store
  }
  test::PrivateSecretService service_;
};

TEST_F(ProcessKeychainTest, TheSessionsSecretServiceIsTakenSaidOnceAndTheFileItemsMoveIntoIt) {
  ASSERT_EQ(service_.startKeyring(), "");
  Keychain& files = Keychain::standard();
  ASSERT_TRUE(files.save("kKeychainUDIDKey", "kKeychainUDIDKey", bytesOf("from before")));
  LogCapture log;
  KeychainStore& keychain = standardKeychain();
  EXPECT_EQ(valueOf(keychain.load("kKeychainUDIDKey", "kKeychainUDIDKey")), bytesOf("from before"));
  EXPECT_TRUE(files.items().empty());
  ASSERT_TRUE(keychain.save("new", "new", bytesOf("new value")));
  EXPECT_EQ(valueOf(keychain.load("new", "new")), bytesOf("new value"));
  EXPECT_EQ(filesHolding(dataRoot(), "new value"), std::vector<std::string>{});
  EXPECT_EQ(linesHolding(log, "are kept in the session's Secret Service"), 1u) << log.text();
  EXPECT_EQ(linesHolding(log, "are kept"), 1u) << log.text();
}

TEST_F(ProcessKeychainTest, WithoutASecretServiceTheFilesAreTakenAndSaidOnce) {
  LogCapture log;
  KeychainStore& keychain = standardKeychain();
  ASSERT_TRUE(keychain.save("k", "k", bytesOf("in a file")));
  EXPECT_EQ(valueOf(Keychain::standard().load("k", "k")), bytesOf("in a file"));
  EXPECT_EQ(valueOf(keychain.load("k", "k")), bytesOf("in a file"));
  EXPECT_EQ(linesHolding(log, "keychain items are kept in files under " + Keychain::standard().folder() +
                                  ": no Secret Service runs on the session bus"),
            1u)
      << log.text();
  EXPECT_EQ(linesHolding(log, "are kept"), 1u) << log.text();
}

TEST_F(ProcessKeychainTest, PinnedToFilesTheSecretServiceIsLeftAlone) {
  ASSERT_EQ(service_.startKeyring(), "");
  ::setenv("MVS_KEYCHAIN", "files", 1);
  LogCapture log;
  KeychainStore& keychain = standardKeychain();
  ASSERT_TRUE(keychain.save("pinned", "pinned", bytesOf("pinned value")));
  EXPECT_TRUE(log.contains("are kept in files under " + Keychain::standard().folder() + ": MVS_KEYCHAIN=files"))
      << log.text();
  EXPECT_EQ(filesHolding(dataRoot(), "pinned value").size(), 1u);
  // Nothing reached the Secret Service: once the file goes, the item is gone.
  ASSERT_EQ(Keychain::standard().remove("pinned", "pinned"), KeychainRemoval::Removed);
  Keychain sameFolder(Keychain::standard().folder());
  EXPECT_EQ(valueOf(SecretServiceKeychain(sameFolder, UserDefaults::standard()).load("pinned", "pinned")),
            std::nullopt);
}

// Pinned to files on a data root whose items live in the Secret Service (either sign says so): an
// item still in its file reads, one that is not there cannot be read now (never "no such item"),
// and nothing new is kept in files over the Secret Service's items.
TEST_F(ProcessKeychainTest, PinnedToFilesWhileTheItemsLiveInTheSecretServiceNothingReadsAsAbsent) {
  ::setenv("MVS_KEYCHAIN", "files", 1);
  Keychain& files = Keychain::standard();
  ASSERT_TRUE(files.save("left", "left", bytesOf("left in a file")));
  ASSERT_TRUE(SecretServiceKeychain(files, UserDefaults::standard()).noteHoldsItems());
  KeychainStore& keychain = standardKeychain();
  for (const bool noteRemoved : {false, true}) {
    SCOPED_TRACE(noteRemoved ? "the settings entry alone" : "both signs");
    if (noteRemoved) {
      ASSERT_TRUE(fs::remove(files.folder() + "/in-secret-service"));
    }
    EXPECT_EQ(valueOf(keychain.load("left", "left")), bytesOf("left in a file"));
    const KeychainRead absent = keychain.load("absent", "absent");
    EXPECT_EQ(absent.state, KeychainRead::State::Unreadable);
    EXPECT_EQ(absent.fault, KeychainFault::NotRunning);
    EXPECT_NE(absent.why.find("live in the desktop's keyring"), std::string::npos) << absent.why;
    EXPECT_NE(absent.why.find("(MVS_KEYCHAIN=files)"), std::string::npos) << absent.why;
    EXPECT_FALSE(keychain.save("new", "new", bytesOf("new value")));
    EXPECT_EQ(filesHolding(dataRoot(), "new value"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mvs::platform
