// The process's keychain as the core uses it when the host brings none of its own, on a
// gnome-keyring-daemon of the test's own: with PIN entry off the key's password is kept in the
// session's Secret Service, not in a file beside the key, and what an earlier run kept in files
// moves there unchanged. The keychain is chosen once per process: each test has a process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/MERQKeyChainStore.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignManager.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "testsupport/core_test_env.h"
#include "testsupport/private_secret_service.h"

namespace mvs {
namespace {

namespace fs = std::filesystem;

// The item files of a file store's folder.
std::vector<std::string> itemFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".item") files.push_back(e.path().filename());
  }
  return files;
}

TEST(ProcessKeychain, WithPinEntryOffTheKeyPasswordIsKeptInTheSessionsSecretService) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  ::unsetenv("MVS_KEYCHAIN");  // the test main pins the file store
  // An earlier run kept the device identifier in the data root's files.
  platform::Keychain& files = platform::Keychain::standard();
  const std::string udid = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(MERQKeyChainStore::save(files, MERQKeyChainStoreInstance::kKeychainUDIDKey, udid));

  test::CoreTestEnv t;
  CoreEnvironment env = t.env();
  env.keychain = nullptr;  // the process's own, as a host gets it
  LogCapture log;
  std::string password;
  {
    MERQSignManager manager(env);
    manager.setIsPin(false);
    password = manager.keyPassword();
  }
  ASSERT_EQ(password.size(), 21u);
  EXPECT_EQ(itemFiles(files.folder()), std::vector<std::string>{}) << "items left in files under " << files.folder();
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(env.resolvedKeychain(), t.uuids), udid);

  // The keyring has them: after its daemon restarts, the installation reads the same values.
  service.stopKeyring();
  ASSERT_EQ(service.startKeyring(), "");
  MERQSignManager again(env);
  again.setIsPin(false);
  EXPECT_EQ(again.keyPassword(), password);
  EXPECT_EQ(MERQKeyChainStoreInstance::device_udid(env.resolvedKeychain(), t.uuids), udid);
  EXPECT_EQ(itemFiles(files.folder()), std::vector<std::string>{});
  EXPECT_FALSE(log.contains(password));
}

}  // namespace
}  // namespace mvs
