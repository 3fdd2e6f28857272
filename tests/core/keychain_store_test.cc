// The keychain as the core uses it, on a gnome-keyring-daemon of the test's own: with PIN entry
// off the key's password is kept in the session's Secret Service, not in a file beside the key,
// and what an earlier run kept in files moves there unchanged. A Secret Service that is locked,
// stopped, never started or out of reach reads as "cannot be read now", never as "no such
// item": the call that needs the key password or the device identifier hears why and nothing is
// made in its place. Programs that keep their items in different places on one data root never
// make what another holds. The process's keychain and libsecret's connection live for the
// process: each test has a process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreEnvironment.h"
#include "core/MERQKeyChainStore.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/keychain.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "platform/process_keychain.h"
#include "platform/secret_service_keychain.h"
#include "platform/user_defaults.h"
#include "platform/atomic_file_internal.h"
#include "platform/file_lock_internal.h"
#include "platform/secret_service_keychain_internal.h"
#include "rsa_keystore/MERQSdk.h"
#include "testsupport/core_test_env.h"
#include "testsupport/private_secret_service.h"
#include "testsupport/second_run.h"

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


// ---- Every state of the Secret Service × every call on the keychain ----

using platform::KeychainFault;
using platform::KeychainRead;
using platform::KeychainRemoval;

const std::string kPasswordKey = MERQSignManager::kKeyPasswordKeychainKey;
const std::string kUdidKey = MERQKeyChainStoreInstance::kKeychainUDIDKey;
constexpr const char* kPassword = "KeptPassword123456789";
constexpr const char* kUdid = "0123456789ABCDEF0123456789ABCDEF";

// One device: its file store's folder and settings, and the Secret Service store of its items.
struct Device {
  test::TempDir dir{"mvs-keychain-device"};
  platform::Keychain files{dir.file("Library/Keychain")};
  platform::UserDefaults settings{dir.file("Library/Preferences/standard.json")};
  std::shared_ptr<platform::KeychainStore> store = std::make_shared<platform::SecretServiceKeychain>(files, settings);
  // The keychain a process of the device has.
  std::shared_ptr<platform::KeychainStore> process() { return std::make_shared<platform::ProcessKeychain>(files, settings); }
};

using Failures = std::vector<std::pair<long, std::string>>;
MERQFailureBlock recordInto(Failures& failures) {
  return [&failures](long code, const std::string& message) { failures.emplace_back(code, message); };
}

// What a caller that needs the key password hears, on a manager of its own (none cached).
std::pair<std::optional<std::string>, Failures> keyPasswordOf(test::CoreTestEnv& t, platform::KeychainStore& store) {
  CoreEnvironment env = t.env();
  env.keychain = &store;
  MERQSignManager manager(env);
  manager.setIsPin(false);
  Failures failures;
  const std::string* password = manager.keyPassword(recordInto(failures));
  return {password ? std::optional<std::string>(*password) : std::nullopt, failures};
}

std::pair<std::optional<std::string>, Failures> deviceIdOf(test::CoreTestEnv& t, platform::KeychainStore& store) {
  Failures failures;
  auto udid = MERQKeyChainStoreInstance::device_udid(store, t.uuids, recordInto(failures));
  return {udid, failures};
}

Failures heard(const MERQErrorEntry& entry) { return {{entry.code, std::string(entry.message)}}; }

size_t linesHolding(const LogCapture& log, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.message.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The session as a process of a desktop without its keyring sees it: no bus address, no bus
// socket in the runtime folder.
class NoSessionBus {
 public:
  NoSessionBus() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~NoSessionBus() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(KeychainStates, EveryCallHearsWhyTheKeychainCannotBeReadAndNothingIsMadeOrLost) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  ::unsetenv("MVS_KEYCHAIN");  // the test main pins the file store

  struct Row {
    const char* state;
    // Brings the state about on a device whose items live in the Secret Service (and one more
    // in its files, not moved yet); returns the store the device's process then has. The
    // destructor of what it leaves in `undo` ends the state.
    std::function<std::shared_ptr<platform::KeychainStore>(Device&, test::CoreTestEnv&, std::shared_ptr<void>& undo)>
        enter;
    KeychainFault fault;
    const MERQErrorEntry* entry;
  };
  const std::vector<Row> rows = {
      {"locked, unlock refused",
       [&](Device& d, test::CoreTestEnv&, std::shared_ptr<void>& undo) {
         EXPECT_EQ(service.lockKeyring(), "");
         // The person dismisses the prompt the unlock shows; the daemon unlocks its keyring as it
         // starts again.
         auto prompter = std::make_shared<test::RefusingPrompter>(service);
         EXPECT_EQ(prompter->problem(), "");
         undo = std::shared_ptr<void>(nullptr, [&service, prompter](void*) {
           EXPECT_GT(prompter->prompts(), 0) << "the keyring was never asked to unlock";
           service.stopKeyring();
           EXPECT_EQ(service.startKeyring(), "");
         });
         return d.store;
       },
       KeychainFault::Locked, &MERQErrorTable::kKeychainLocked},
      {"no Secret Service on the bus, after items once lived there",
       [&](Device& d, test::CoreTestEnv&, std::shared_ptr<void>& undo) {
         service.stopKeyring();
         undo = std::shared_ptr<void>(nullptr, [&service](void*) { EXPECT_EQ(service.startKeyring(), ""); });
         // A process starting now still takes the Secret Service for the device's keychain, and
         // says no cause before a call finds one.
         LogCapture log;
         auto process = d.process();
         EXPECT_EQ(process->load("probe", "probe").fault, KeychainFault::NotRunning);
         EXPECT_TRUE(log.contains("are kept in the session's Secret Service")) << log.text();
         EXPECT_EQ(log.text().find("until"), std::string::npos) << log.text();
         return process;
       },
       KeychainFault::NotRunning, &MERQErrorTable::kKeychainNotRunning},
      {"no bus at all",
       [&](Device& d, test::CoreTestEnv&, std::shared_ptr<void>& undo) {
         undo = std::make_shared<NoSessionBus>();
         return d.process();
       },
       KeychainFault::NotRunning, &MERQErrorTable::kKeychainNotRunning},
      {"daemon stopped between two calls",
       [&](Device& d, test::CoreTestEnv& t, std::shared_ptr<void>& undo) {
         EXPECT_EQ(keyPasswordOf(t, *d.store).first, kPassword);
         service.stopKeyring();
         undo = std::shared_ptr<void>(nullptr, [&service](void*) { EXPECT_EQ(service.startKeyring(), ""); });
         return d.store;
       },
       KeychainFault::NotRunning, &MERQErrorTable::kKeychainNotRunning},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    Device d;
    test::CoreTestEnv t;
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, kPasswordKey, kPassword));
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, kUdidKey, kUdid));
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, "scratch", "scratch value"));
    ASSERT_TRUE(MERQKeyChainStore::save(d.files, "late", "late value"));
    const std::vector<std::string> filesBefore = namesIn(d.files.folder());
    {
      std::shared_ptr<void> undo;
      LogCapture log;
      std::shared_ptr<platform::KeychainStore> store = row.enter(d, t, undo);

      // load: why, never "no such item" (also for an item that may not be there at all).
      for (const std::string& key : {kPasswordKey, std::string("never stored")}) {
        const KeychainRead read = store->load(key, key);
        EXPECT_EQ(read.state, KeychainRead::State::Unreadable) << key;
        EXPECT_EQ(read.fault, row.fault) << key << ": " << read.why;
      }
      // save and remove: not done, and said so.
      EXPECT_FALSE(MERQKeyChainStore::save(*store, "new", "new value"));
      EXPECT_EQ(store->remove("scratch", "scratch"), KeychainRemoval::NotNow);
      // The move of file items: the item stays in its file.
      if (auto* secret = dynamic_cast<platform::SecretServiceKeychain*>(store.get())) {
        EXPECT_EQ(secret->moveFromFiles(), 1u);
      }
      // The first key password of a run, and the device identifier: the failure that says why,
      // and nothing made.
      EXPECT_EQ(keyPasswordOf(t, *store), std::make_pair(std::optional<std::string>(), heard(*row.entry)));
      EXPECT_EQ(deviceIdOf(t, *store), std::make_pair(std::optional<std::string>(), heard(*row.entry)));
      EXPECT_TRUE(log.contains("keyPassword: the key password in the keychain cannot be read now")) << log.text();
      EXPECT_TRUE(log.contains("device identifier: the keychain cannot be read now")) << log.text();
      // Nothing was written to files in their place.
      EXPECT_EQ(namesIn(d.files.folder()), filesBefore);
    }
    // Once the state has passed, every item reads as it was and the late one moves.
    EXPECT_EQ(keyPasswordOf(t, *d.store), std::make_pair(std::optional<std::string>(kPassword), Failures{}));
    EXPECT_EQ(deviceIdOf(t, *d.store), std::make_pair(std::optional<std::string>(kUdid), Failures{}));
    EXPECT_EQ(MERQKeyChainStore::load(*d.store, "scratch"), "scratch value");
    EXPECT_EQ(MERQKeyChainStore::load(*d.store, "new"), std::nullopt);
    EXPECT_EQ(MERQKeyChainStore::load(*d.store, "late"), "late value");
    EXPECT_EQ(namesIn(d.files.folder()), std::vector<std::string>{"in-secret-service"});
  }
}

// The daemon stops while the items of an earlier run move from their files: an item that moved
// is not read as absent for the rest of the run, and the one still in its file stays there.
TEST(KeychainStates, ADaemonThatStopsDuringTheMoveLeavesNothingReadAsAbsent) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  Device d;
  test::CoreTestEnv t;
  ASSERT_TRUE(MERQKeyChainStore::save(d.files, kPasswordKey, kPassword));
  ASSERT_TRUE(MERQKeyChainStore::save(d.files, kUdidKey, kUdid));
  auto& secret = dynamic_cast<platform::SecretServiceKeychain&>(*d.store);
  std::vector<std::string> moved;
  platform::setKeychainMoveHookForTesting([&](const std::string& service_, const std::string&) {
    moved.push_back(service_);
    if (moved.size() == 1) service.stopKeyring();
  });
  EXPECT_EQ(secret.moveFromFiles(), 1u);
  platform::setKeychainMoveHookForTesting({});
  ASSERT_EQ(moved.size(), 2u);
  // The first moved (its file is gone); the second stayed in its file.
  EXPECT_EQ(MERQKeyChainStore::load(d.files, moved[0]), std::nullopt);
  EXPECT_TRUE(MERQKeyChainStore::load(d.files, moved[1]));
  const std::vector<std::string> filesBefore = namesIn(d.files.folder());

  EXPECT_EQ(keyPasswordOf(t, *d.store),
            std::make_pair(std::optional<std::string>(), heard(MERQErrorTable::kKeychainNotRunning)));
  EXPECT_EQ(deviceIdOf(t, *d.store),
            std::make_pair(std::optional<std::string>(), heard(MERQErrorTable::kKeychainNotRunning)));
  EXPECT_EQ(namesIn(d.files.folder()), filesBefore);

  ASSERT_EQ(service.startKeyring(), "");
  EXPECT_EQ(keyPasswordOf(t, *d.store), std::make_pair(std::optional<std::string>(kPassword), Failures{}));
  EXPECT_EQ(deviceIdOf(t, *d.store), std::make_pair(std::optional<std::string>(kUdid), Failures{}));
  EXPECT_EQ(namesIn(d.files.folder()), std::vector<std::string>{"in-secret-service"});
}

// ---- The keyring's unlock prompt ----

// A locked keyring asks the person once per flow, and waits for the answer a limited time: the
// call fails as locked when the person dismisses the prompt, and when nobody answers it by the
// limit (the prompt stays open; the daemon shows no second one meanwhile). Later keychain calls of
// the flow fail at once without asking; the next flow asks again. Nothing is lost or made.
TEST(KeychainPrompt, OneFlowAsksOnceAndAPromptNobodyAnswersEndsTheCallAtTheLimit) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  platform::setUnlockPromptLimitForTesting(std::chrono::seconds(1));
  for (const auto answer : {test::TestPrompter::Answer::Never, test::TestPrompter::Answer::Dismiss}) {
    const bool never = answer == test::TestPrompter::Answer::Never;
    SCOPED_TRACE(never ? "never answered" : "dismissed");
    Device d;
    test::CoreTestEnv t;
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, kPasswordKey, kPassword));
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, kUdidKey, kUdid));
    ASSERT_EQ(service.lockKeyring(), "");
    test::TestPrompter prompter(service, answer);
    ASSERT_EQ(prompter.problem(), "");
    LogCapture log;
    const auto locked = std::make_pair(std::optional<std::string>(), heard(MERQErrorTable::kKeychainLocked));
    for (int flow = 1; flow <= 2; ++flow) {
      SCOPED_TRACE(flow);
      const platform::KeychainFlow::Scope scope(std::make_shared<platform::KeychainFlow>());
      EXPECT_EQ(keyPasswordOf(t, *d.store), locked);
      EXPECT_EQ(deviceIdOf(t, *d.store), locked);
      EXPECT_EQ(keyPasswordOf(t, *d.store), locked);
      // Dismissed, each flow's prompt had begun before its call ended; one nobody answers stays,
      // and the daemon begins no other meanwhile.
      EXPECT_EQ(never ? prompter.waitForPrompts(1) : prompter.prompts(), never ? 1 : flow) << log.text();
      EXPECT_EQ(linesHolding(log, "this flow asked the person once already"), 4u * flow) << log.text();
    }
    EXPECT_EQ(linesHolding(log, "the keyring's unlock prompt was not answered within 1 s"), never ? 4u : 0u)
        << log.text();
    // Unlocked again as the daemon starts: nothing was lost or made.
    service.stopKeyring();
    ASSERT_EQ(service.startKeyring(), "");
    EXPECT_EQ(keyPasswordOf(t, *d.store), std::make_pair(std::optional<std::string>(kPassword), Failures{}));
    EXPECT_EQ(deviceIdOf(t, *d.store), std::make_pair(std::optional<std::string>(kUdid), Failures{}));
  }
  platform::setUnlockPromptLimitForTesting(std::chrono::milliseconds(0));
}

// A keyring that has no keyring yet asks the person to make one as the first item is stored:
// the wait for that answer has the same limit, and the flow asks once. Nothing is kept, and the
// call says so.
TEST(KeychainPrompt, MakingTheFirstKeyringAsksOnceAndWaitsNoLongerThanTheLimit) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(false), "");
  platform::setUnlockPromptLimitForTesting(std::chrono::seconds(1));
  test::TestPrompter prompter(service, test::TestPrompter::Answer::Never);
  ASSERT_EQ(prompter.problem(), "");
  Device d;
  test::CoreTestEnv t;
  LogCapture log;
  {
    const platform::KeychainFlow::Scope scope(std::make_shared<platform::KeychainFlow>());
    EXPECT_EQ(keyPasswordOf(t, *d.store),
              std::make_pair(std::optional<std::string>(), heard(MERQErrorTable::kKeyPasswordNotSaved)));
    EXPECT_EQ(deviceIdOf(t, *d.store), std::make_pair(std::optional<std::string>(), Failures{}));
  }
  EXPECT_EQ(prompter.waitForPrompts(1), 1) << log.text();
  EXPECT_EQ(linesHolding(log, "the keyring's prompt to make the default keyring was not answered within 1 s"), 1u)
      << log.text();
  EXPECT_TRUE(log.contains("this flow asked the person once already")) << log.text();
  platform::setUnlockPromptLimitForTesting(std::chrono::milliseconds(0));
}

// ---- A damaged value ----

// Reads a damaged copy the Secret Service keeps aside, as a person would find it there.
std::optional<Bytes> asideCopy(const platform::Keychain& files, const std::string& key, int copy) {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "mvsignature.DamagedKeychainItem";
    s.attributes[0] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {"copy", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  const std::string folder = platform::base64Encode(files.folder());
  const std::string name = platform::base64Encode(key);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&schema, nullptr, &error, "folder", folder.c_str(), "service",
                                                          name.c_str(), "account", name.c_str(), "copy",
                                                          std::to_string(copy).c_str(), nullptr);
  g_clear_error(&error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(value, &length));
  Bytes out(bytes, bytes + length);
  secret_value_unref(value);
  return out;
}

// One changed character inside an item's value, the item itself whole: the key password is then
// "cannot be read" and stays as it is; the device identifier is made anew, what the item held
// kept aside where a person can find it. Never replaced without a copy, in either store.
TEST(KeychainDamage, ADamagedValueIsKeptAndNoKeyPasswordIsMadeOverIt) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  for (const bool secretService : {false, true}) {
    for (const std::string& key : {kPasswordKey, kUdidKey}) {
      SCOPED_TRACE(std::string(secretService ? "Secret Service, " : "files, ") + key);
      Device d;
      test::CoreTestEnv t;
      t.uuids.push("9b2e5c1a-0d4f-4a6b-8c3d-2e1f0a9b8c7d");
      platform::KeychainStore& store = secretService ? *d.store : static_cast<platform::KeychainStore&>(d.files);
      ASSERT_TRUE(MERQKeyChainStore::save(store, key, key == kPasswordKey ? kPassword : kUdid));
      KeychainRead good = store.load(key, key);
      ASSERT_EQ(good.state, KeychainRead::State::Found);
      std::string text(good.value.begin(), good.value.end());
      const size_t at = text.find("\"root\"");
      ASSERT_NE(at, std::string::npos) << text;
      text[at + 3] = 'n';  // "ront": the value is still there to read, but no archive
      const Bytes damaged(text.begin(), text.end());
      ASSERT_TRUE(store.save(key, key, damaged));
      const std::string itemFile = d.files.itemPath(key, key);
      const std::string fileBefore = test::readFile(itemFile);

      LogCapture log;
      if (key == kPasswordKey) {
        EXPECT_EQ(keyPasswordOf(t, store),
                  std::make_pair(std::optional<std::string>(), heard(MERQErrorTable::kKeychainDamaged)));
        EXPECT_EQ(keyPasswordOf(t, store).second, heard(MERQErrorTable::kKeychainDamaged));  // every call
        EXPECT_EQ(store.load(key, key).value, damaged);
        EXPECT_TRUE(log.contains("the key password in the keychain is damaged and kept as it is")) << log.text();
        continue;
      }
      EXPECT_EQ(deviceIdOf(t, store),
                std::make_pair(std::optional<std::string>("9B2E5C1A0D4F4A6B8C3D2E1F0A9B8C7D"), Failures{}));
      if (secretService) {
        EXPECT_EQ(asideCopy(d.files, key, 1), damaged);
        EXPECT_TRUE(log.contains("kept as the Secret Service item \"mvsignature keychain item " + key +
                                 " (damaged, copy 1)\""))
            << log.text();
      } else {
        EXPECT_EQ(test::readFile(itemFile + ".damaged-1"), fileBefore);
        EXPECT_TRUE(log.contains("kept as " + itemFile + ".damaged-1")) << log.text();
      }
      EXPECT_TRUE(log.contains("device identifier: the keychain item was damaged")) << log.text();
    }
  }
}

// ---- Runs of a host on one data root, each a process of its own ----

constexpr const char* kCertId = "1700000000001";

// A child case: one run of a host with PIN entry off on the shared data root, on the keychain a
// host gets (the session's Secret Service, when the parent runs one). Run 1 makes an RSA key
// under the key password; later runs must open it with the password they are given, or hear why
// there is none.
TEST(KeychainRun, HostRun) {
  MVS_SECOND_RUN_ONLY("host run");
  ::unsetenv("MVS_KEYCHAIN");
  MERQSignManager& manager = MERQSignManager::shareInstance();
  manager.setIsPin(false);
  Failures failures;
  const std::string* password = manager.keyPassword(recordInto(failures));
  const std::string run = test::secondRunArg("run");
  if (run == "without") {
    EXPECT_EQ(password, nullptr);
    EXPECT_EQ(failures, heard(MERQErrorTable::kKeychainNotRunning));
    return;
  }
  ASSERT_NE(password, nullptr) << ::testing::PrintToString(failures);
  if (run == "first") {
    Error error;
    MERQSdk::createRSAKeyWithPassword(*password, kCertId, true, &error);
    ASSERT_EQ(error.code, 0) << error.message;
  }
  EXPECT_TRUE(MERQSdk::checkPin(*password, kCertId)) << "the key made in the first run does not open";
}

// Run 1 with the Secret Service keeps the key password there and makes a key under it; run 2
// starts on a session bus without one and must not make a password of its own; run 3 has the
// Secret Service again and opens the key.
TEST(ProcessKeychain, AStartWithoutTheSecretServiceNeverReplacesTheKeyPassword) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  test::TempDir root("mvs-keychain-runs");
  auto hostRun = [&](const char* run) {
    return test::runSecond({"KeychainRun.HostRun", root.path(), "host run", {{"run", run}}});
  };
  auto first = hostRun("first");
  ASSERT_TRUE(first.passed()) << first.output;
  service.stopKeyring();
  auto without = hostRun("without");
  EXPECT_TRUE(without.passed()) << without.output;
  EXPECT_NE(without.output.find("cannot be read now (no Secret Service runs on the session bus"), std::string::npos)
      << without.output;
  // Nothing was made in files in its place.
  std::vector<std::string> items;
  for (const auto& name : namesIn(root.file("Library/Keychain")))
    if (name.find(".item") != std::string::npos) items.push_back(name);
  EXPECT_EQ(items, std::vector<std::string>{});
  ASSERT_EQ(service.startKeyring(), "");
  auto again = hostRun("again");
  EXPECT_TRUE(again.passed()) << again.output;
}

// A child case: a first start on the shared data root (its keychain in files), keeping its key
// password or its device identifier, written to "out". With "paused" and "go" (two named pipes)
// it says when it is about to keep what it made, and keeps it only when told.
TEST(KeychainRun, FirstStart) {
  MVS_SECOND_RUN_ONLY("first start");
  const bool password = test::secondRunArg("what") == "password";
  const std::string key = password ? kPasswordKey : kUdidKey;
  const std::string item = platform::Keychain::standard().itemPath(key, key);
  const std::string paused = test::secondRunArg("paused");
  const std::string go = test::secondRunArg("go");
  if (!paused.empty()) {
    platform::setFileStepHookForTesting([&](platform::FileStep step, const std::string& path) {
      if (step != platform::FileStep::Create || path.rfind(item + ".tmp-", 0) != 0) return 0;
      // Open for the word to go before saying "paused", so that the word cannot come first.
      const int in = ::open(go.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int out = ::open(paused.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(::write(out, "p", 1), 1);
      ::close(out);
      pollfd p{in, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 60000), 1);
      ::close(in);
      return 0;
    });
  }
  const std::string waiting = test::secondRunArg("waiting");
  if (!waiting.empty()) {
    platform::setLockWaitHookForTesting([&](const std::string&) { EXPECT_TRUE(test::writeFile(waiting, "w")); });
  }
  std::optional<std::string> got;
  if (password) {
    const std::string* made = MERQSignManager::shareInstance().keyPassword(nullptr);
    if (made) got = *made;
  } else {
    got = MERQKeyChainStoreInstance::device_udid();
  }
  platform::setFileStepHookForTesting({});
  ASSERT_TRUE(got);
  ASSERT_TRUE(test::writeFile(test::secondRunArg("out"), *got));
}

bool hasEnded(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Two processes start together on a device with nothing kept: the second reads its key password
// (or device identifier) while the first has made its own but not yet kept it. Both end with the
// one that was kept.
TEST(ProcessKeychain, TwoFirstStartsAtOnceKeepOneSecret) {
  for (const std::string what : {"password", "identifier"}) {
    SCOPED_TRACE(what);
    test::TempDir root("mvs-keychain-first-starts");
    const std::string paused = root.file("paused"), go = root.file("go");
    ASSERT_EQ(::mkfifo(paused.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const int pausedIn = ::open(paused.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pausedIn, 0);
    test::SecondRun first({"KeychainRun.FirstStart", root.path(), "first start",
                           {{"what", what}, {"out", root.file("first")}, {"paused", paused}, {"go", go}}});
    pollfd p{pausedIn, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << first.wait().output;
    ::close(pausedIn);

    const std::string waiting = root.file("second waits");
    test::SecondRun second({"KeychainRun.FirstStart", root.path(), "first start",
                            {{"what", what}, {"out", root.file("second")}, {"waiting", waiting}}});
    // The second either waits for the first (the making is locked) or has ended with its own.
    for (int i = 0; i < 60000 && !std::filesystem::exists(waiting) && !hasEnded(second.pid()); ++i) ::usleep(1000);
    const int goOut = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(goOut, 0);
    EXPECT_EQ(::write(goOut, "g", 1), 1);
    ::close(goOut);
    const auto firstResult = first.wait();
    const auto secondResult = second.wait();
    ASSERT_TRUE(firstResult.passed()) << firstResult.output;
    ASSERT_TRUE(secondResult.passed()) << secondResult.output;
    EXPECT_FALSE(test::readFile(root.file("first")).empty());
    EXPECT_EQ(test::readFile(root.file("second")), test::readFile(root.file("first")));
  }
}


// ---- Two programs of the user on one data root, each keeping its items where it can ----

// A child case: one program on the shared data root. "store" says where it can keep its items:
// "secret" (the parent's Secret Service), "no bus" (a session without a bus, as over SSH) or
// "pinned" (MVS_KEYCHAIN=files). It acts on each word of its parent and answers "done" once it
// wrote what it found to "<out>-<word>.json":
//   "touch": its first use of the keychain, a read of an item nobody keeps;
//   "make": the key password (PIN entry off) and the device identifier; with a password, an RSA
//           key made under it for the certificate "cert";
//   "again": the same on a fresh manager (nothing remembered), no key made;
//   "open": the key password and the device identifier, and each key of "certs" opened with it.
TEST(KeychainRun, Program) {
  MVS_SECOND_RUN_ONLY("program");
  const std::string store = test::secondRunArg("store");
  std::optional<NoSessionBus> noBus;
  if (store == "no bus") noBus.emplace();
  if (store == "pinned") {
    ::setenv("MVS_KEYCHAIN", "files", 1);
  } else {
    ::unsetenv("MVS_KEYCHAIN");
  }
  MERQSignManager& shared = MERQSignManager::shareInstance();
  shared.setIsPin(false);
  for (std::string word = test::secondRunAwait(); !word.empty(); word = test::secondRunAwait()) {
    nlohmann::json found = nlohmann::json::object();
    if (word == "touch") {
      platform::standardKeychain().load("nobody keeps", "nobody keeps");
    } else {
      std::optional<MERQSignManager> fresh;
      if (word == "again") fresh.emplace(CoreEnvironment::shared());
      MERQSignManager& manager = fresh ? *fresh : shared;
      manager.setIsPin(false);
      Failures failures;
      const std::string* password = manager.keyPassword(recordInto(failures));
      found["password"] = password ? "kept" : ::testing::PrintToString(failures);
      Failures udidFailures;
      auto udid = MERQKeyChainStoreInstance::device_udid(recordInto(udidFailures));
      found["udid"] = udid ? *udid : ::testing::PrintToString(udidFailures);
      if (password && word == "make") {
        Error error;
        MERQSdk::createRSAKeyWithPassword(*password, test::secondRunArg("cert"), true, &error);
        EXPECT_EQ(error.code, 0) << error.message;
        found["made"] = error.code == 0;
      }
      if (password && word == "open") {
        nlohmann::json opened = nlohmann::json::object();
        std::string certs = test::secondRunArg("certs");
        for (size_t at = 0; at < certs.size();) {
          const size_t end = std::min(certs.find(',', at), certs.size());
          const std::string cert = certs.substr(at, end - at);
          opened[cert] = MERQSdk::checkPin(*password, cert);
          at = end + 1;
        }
        found["opened"] = opened;
      }
    }
    ASSERT_TRUE(test::writeFile(test::secondRunArg("out") + "-" + word + ".json", found.dump()));
    test::secondRunTell("done");
  }
}

// What a program found at one of its words.
class Program {
 public:
  Program(const std::string& root, const std::string& name, const std::string& store, const std::string& cert = {},
          const std::string& certs = {})
      : out_(root + "/" + name),
        run_({"KeychainRun.Program", root, "program",
              {{"store", store}, {"out", out_}, {"cert", cert}, {"certs", certs}}}) {}

  nlohmann::json act(const std::string& word) {
    run_.tell(word);
    EXPECT_TRUE(run_.waitFor("done")) << word << ": " << run_.wait().output;
    nlohmann::json found = nlohmann::json::parse(test::readFile(out_ + "-" + word + ".json"), nullptr, false);
    return found.is_discarded() ? nlohmann::json::object() : found;
  }
  // Its output once it has ended.
  std::string end() {
    auto result = run_.wait();
    EXPECT_TRUE(result.passed()) << result.output;
    return result.output;
  }

 private:
  std::string out_;
  test::SecondRun run_;
};

// A program that keeps its items in files and one with the Secret Service on one data root, in
// both orders: the file program makes its key password, device identifier and key and runs on
// while the other moves them into the Secret Service; or the Secret Service program makes
// everything in a whole first start while the file program, which has used the keychain already,
// waits to make. The file program never makes a secret the Secret Service holds: it hears that
// its items cannot be read now, and a later start with the Secret Service opens every key any
// program made, with the device identifier each program saw.
TEST(ProcessKeychain, TwoProgramsOnOneDataRootNeverMakeASecretTheOtherHolds) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  const std::string cannotRead = ::testing::PrintToString(heard(MERQErrorTable::kKeychainNotRunning));
  for (const std::string files : {"no bus", "pinned"}) {
    for (const bool filesFirst : {true, false}) {
      SCOPED_TRACE(files + (filesFirst ? ", files first" : ", Secret Service first"));
      test::TempDir root("mvs-keychain-two");
      std::string udid;
      // The certificate of each program's key.
      const std::string secretCert = "1700000000011", filesCert = "1700000000012";
      std::string certs = secretCert;
      {
        Program b(root.path(), "b", files, filesCert);
        if (filesFirst) {
          nlohmann::json made = b.act("make");
          ASSERT_EQ(made.value("password", ""), "kept") << made;
          ASSERT_EQ(made.value("made", false), true);
          udid = made.value("udid", "");
          certs += "," + filesCert;
        } else {
          b.act("touch");
        }
        Program a(root.path(), "a", "secret", secretCert);
        nlohmann::json made = a.act("make");
        EXPECT_EQ(made.value("password", ""), "kept") << made;
        if (udid.empty()) udid = made.value("udid", "");
        EXPECT_EQ(made.value("udid", ""), udid);
        a.end();
        // The file program now finds nothing in its files.
        nlohmann::json later = b.act(filesFirst ? "again" : "make");
        EXPECT_EQ(later.value("password", ""), cannotRead) << later;
        EXPECT_EQ(later.value("udid", ""), cannotRead) << later;
        EXPECT_FALSE(later.contains("made"));
        b.end();
      }
      if (files == "pinned") {
        Program pinned(root.path(), "pinned", "pinned", "1700000000013");
        nlohmann::json later = pinned.act("make");
        EXPECT_EQ(later.value("password", ""), cannotRead) << later;
        EXPECT_EQ(later.value("udid", ""), cannotRead) << later;
        pinned.end();
      }
      Program c(root.path(), "c", "secret", "", certs);
      nlohmann::json opened = c.act("open");
      EXPECT_EQ(opened.value("password", ""), "kept") << opened;
      EXPECT_EQ(opened.value("udid", ""), udid);
      const nlohmann::json keys = opened.value("opened", nlohmann::json::object());
      for (const auto& [cert, opens] : keys.items())
        EXPECT_TRUE(opens.get<bool>()) << "the key of certificate " << cert << " does not open";
      EXPECT_EQ(keys.size(), filesFirst ? 2u : 1u) << opened;
      c.end();
      for (const auto& name : namesIn(root.file("Library/Keychain")))
        EXPECT_EQ(name.find(".item"), std::string::npos) << name << " was left in files";
    }
  }
}

// The sign that a device's items live in the Secret Service is not one file: with the note lost
// (removed by a person cleaning the folder, the whole keychain folder removed, a dangling link in
// its place), a program without a session bus still makes nothing in files, and the next start
// with the Secret Service reads what it held and puts the note back where it can.
TEST(ProcessKeychain, LosingTheNoteDoesNotMakeTheDeviceLookNew) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  const std::string cannotRead = ::testing::PrintToString(heard(MERQErrorTable::kKeychainNotRunning));
  struct Row {
    const char* loss;
    void (*lose)(const std::string& folder);
    bool notedAgain;
  };
  const Row rows[] = {
      {"the note removed", [](const std::string& folder) { fs::remove(folder + "/in-secret-service"); }, true},
      {"the keychain folder removed", [](const std::string& folder) { fs::remove_all(folder); }, true},
      {"a dangling link for the folder",
       [](const std::string& folder) {
         fs::remove_all(folder);
         fs::create_directory_symlink(folder + "-gone", folder);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.loss);
    test::TempDir root("mvs-keychain-note");
    const std::string folder = root.file("Library/Keychain");
    const std::string cert = "1700000000021";
    std::string udid;
    {
      Program first(root.path(), "first", "secret", cert);
      nlohmann::json made = first.act("make");
      ASSERT_EQ(made.value("made", false), true) << made;
      udid = made.value("udid", "");
      first.end();
    }
    row.lose(folder);
    {
      Program withoutBus(root.path(), "without", "no bus", "1700000000022");
      nlohmann::json made = withoutBus.act("make");
      EXPECT_EQ(made.value("password", ""), cannotRead) << made;
      EXPECT_EQ(made.value("udid", ""), cannotRead) << made;
      withoutBus.end();
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      EXPECT_EQ(e.path().filename().string().find(".item"), std::string::npos) << e.path() << " was made in files";
    Program again(root.path(), "again", "secret", "", cert);
    nlohmann::json opened = again.act("open");
    EXPECT_EQ(opened.value("udid", ""), udid) << opened;
    EXPECT_EQ(opened.value("opened", nlohmann::json::object()).value(cert, false), true) << opened;
    again.end();
    EXPECT_EQ(fs::exists(folder + "/in-secret-service"), row.notedAgain);
  }
}

// A bus that starts the keyring daemon on demand, the daemon stopped, on a data root whose items
// live in it: the next call starts it, and it comes up locked; the person (who dismisses the
// prompt) leaves it so. The program says that one cause, not first that no keyring runs.
TEST(ProcessKeychain, AKeyringTheBusStartsOnDemandIsNamedByTheOneCauseFound) {
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  test::TempDir root("mvs-keychain-on-demand");
  {
    Program first(root.path(), "first", "secret", "1700000000031");
    EXPECT_EQ(first.act("make").value("password", ""), "kept");
    first.end();
  }
  service.stopKeyring();
  ASSERT_EQ(service.setKeyringOnDemand(true), "");
  test::RefusingPrompter prompter(service);
  ASSERT_EQ(prompter.problem(), "");
  Program later(root.path(), "later", "secret");
  nlohmann::json found = later.act("again");
  const std::string output = later.end();
  EXPECT_EQ(found.value("password", ""), ::testing::PrintToString(heard(MERQErrorTable::kKeychainLocked)));
  EXPECT_GT(prompter.prompts(), 0);
  EXPECT_NE(output.find("the keyring is locked, and was not unlocked when asked"), std::string::npos) << output;
  for (const char* other : {"no Secret Service runs", "cannot be reached", "until the desktop's keyring runs"})
    EXPECT_EQ(output.find(other), std::string::npos) << output;
  EXPECT_EQ(service.setKeyringOnDemand(false), "");
}

// The keychain's commands in the README, run as written (in bash, the login password typed on
// its input) in a session without a desktop prompt: where a daemon runs with its keyring locked,
// where none runs, and where the bus starts one on demand. Then the items read as they were.
TEST(ProcessKeychain, TheReadmesKeychainCommandsWorkAsWritten) {
  const std::string readme = test::readFile(std::string(MVS_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("The keychain (the device identifier");
  const size_t to = readme.find("## What it does not do", from);
  ASSERT_NE(from, std::string::npos);
  std::vector<std::string> blocks;
  for (size_t at = readme.find("```bash\n", from); at < to; at = readme.find("```bash\n", at + 1)) {
    const size_t begin = at + 8;
    blocks.push_back(readme.substr(begin, readme.find("```\n", begin) - begin));
  }
  ASSERT_EQ(blocks.size(), 1u) << "every block of commands the README gives for the keychain runs here";
  ::unsetenv("MVS_KEYCHAIN");  // the test main pins the file store
  test::PrivateSecretService service;
  ASSERT_EQ(service.problem(), "");
  ASSERT_EQ(service.startKeyring(), "");
  const std::string typed = std::string(test::PrivateSecretService::kLoginPassword) + "\n";
  struct Row {
    const char* session;
    std::function<void()> enter;
    const MERQErrorEntry* before;
  };
  const std::vector<Row> rows = {
      {"a daemon whose keyring is locked", [&] { EXPECT_EQ(service.lockKeyring(), ""); },
       &MERQErrorTable::kKeychainLocked},
      {"no daemon", [&] { service.stopKeyring(); }, &MERQErrorTable::kKeychainNotRunning},
      {"no daemon, one started on demand",
       [&] {
         service.stopKeyring();
         EXPECT_EQ(service.setKeyringOnDemand(true), "");
       },
       &MERQErrorTable::kKeychainLocked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    Device d;
    test::CoreTestEnv t;
    ASSERT_EQ(service.startKeyring(), "");
    ASSERT_TRUE(MERQKeyChainStore::save(*d.store, kPasswordKey, kPassword));
    row.enter();
    EXPECT_EQ(keyPasswordOf(t, *d.process()).second, heard(*row.before));
    for (const std::string& block : blocks) {
      const auto ran = service.runInSession({"bash", "-c", block}, typed);
      EXPECT_EQ(ran.status, 0) << ran.output;
    }
    EXPECT_EQ(keyPasswordOf(t, *d.process()), std::make_pair(std::optional<std::string>(kPassword), Failures{}));
    service.stopKeyring();
    EXPECT_EQ(service.setKeyringOnDemand(false), "");
  }
}
}  // namespace
}  // namespace mvs
