#include "platform/secret_service_keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/base64.h"
#include "platform/log.h"

namespace mvs::platform {
namespace {

constexpr const char* kKeychainLogTag = "keychain";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// A call that fails is made once more on a new connection: a keyring daemon that restarted
// since the last call answers it.
constexpr int kAttempts = 2;

const SecretSchema* itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "mvsignature.KeychainItem";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The attributes that name one item. The names need not be UTF-8, which D-Bus texts must be,
// so they travel in Base64.
class ItemAttributes {
 public:
  ItemAttributes(const std::string& folder, const std::string& service, const std::string& account)
      : folder_(base64Encode(folder)), service_(base64Encode(service)), account_(base64Encode(account)),
        table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("folder"), folder_.data());
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~ItemAttributes() { g_hash_table_unref(table_); }
  ItemAttributes(const ItemAttributes&) = delete;
  ItemAttributes& operator=(const ItemAttributes&) = delete;
  GHashTable* table() const { return table_; }

 private:
  std::string folder_, service_, account_;
  GHashTable* table_;
};

// The session bus as libsecret will use it. The library is a guest in its host's process: a
// bus that goes away must not end the process, as GLib's shared connection would by default.
bool holdSessionBus(std::string* why) {
  static std::mutex mutex;
  static GDBusConnection* held = nullptr;  // for the process: libsecret then shares this one
  std::lock_guard<std::mutex> lock(mutex);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (why) *why = std::string("the session bus cannot be reached: ") + (error ? error->message : "no reason given");
    g_clear_error(&error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (held != bus) {
    if (held) g_object_unref(held);
    held = bus;
  } else {
    g_object_unref(bus);
  }
  return true;
}

// Logs a libsecret failure and lets go of its connection state, so that the next call starts
// afresh with whatever service then runs.
void failed(const char* what, GError* error) {
  logWarn(kKeychainLogTag, std::string("Secret Service ") + what + " failed: " +
                               (error ? error->message : "no reason given"));
  g_clear_error(&error);
  secret_service_disconnect();
}

}  // namespace

bool SecretServiceKeychain::sessionOffersOne(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    // GLib's other place for the session bus; autolaunching one is never asked for.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime || !*runtime || ::stat((std::string(runtime) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      if (why) *why = "the session has no bus";
      return false;
    }
  }
  if (!holdSessionBus(why)) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply =
      bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", kSecretServiceName),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
          : nullptr;
  if (bus) g_object_unref(bus);
  if (!reply) {
    if (why) *why = std::string("the session bus did not answer: ") + (error ? error->message : "no reason given");
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned && why) *why = "no Secret Service runs on the session bus";
  return owned;
}

SecretServiceKeychain::SecretServiceKeychain(Keychain& files) : files_(files) {}

bool SecretServiceKeychain::store(const std::string& service, const std::string& account, const Bytes& value) const {
  ItemAttributes attributes(files_.folder(), service, account);
  const std::string label =
      "mvsignature keychain item" +
      (g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ? " " + service : std::string());
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  gboolean stored = FALSE;
  for (int attempt = 0; attempt < kAttempts && !stored && holdSessionBus(nullptr); ++attempt) {
    GError* error = nullptr;
    stored = secret_password_storev_binary_sync(itemSchema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, nullptr, &error);
    if (!stored) failed("store", error);
  }
  secret_value_unref(secret);
  return stored;
}

std::optional<Bytes> SecretServiceKeychain::lookup(const std::string& service, const std::string& account) const {
  ItemAttributes attributes(files_.folder(), service, account);
  for (int attempt = 0; attempt < kAttempts && holdSessionBus(nullptr); ++attempt) {
    GError* error = nullptr;
    SecretValue* secret = secret_password_lookupv_binary_sync(itemSchema(), attributes.table(), nullptr, &error);
    if (secret) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      Bytes value(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
      secret_value_unref(secret);
      return value;
    }
    if (!error) return std::nullopt;  // no such item
    failed("lookup", error);
  }
  return std::nullopt;
}

bool SecretServiceKeychain::moveOne(const std::string& service, const std::string& account, const Bytes& value) const {
  if (!store(service, account, value)) return false;
  if (lookup(service, account) != value) {
    logWarn(kKeychainLogTag, "an item stored in the Secret Service did not read back; its file is kept");
    return false;
  }
  files_.remove(service, account);
  return true;
}

bool SecretServiceKeychain::save(const std::string& service, const std::string& account, const Bytes& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store(service, account, value)) return false;
  // A copy from before the move would otherwise outlive the new value.
  files_.retire(service, account);
  return true;
}

std::optional<Bytes> SecretServiceKeychain::load(const std::string& service, const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto value = lookup(service, account)) return value;
  auto value = files_.load(service, account);
  if (value) moveOne(service, account, *value);
  return value;
}

bool SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool existed = false;
  ItemAttributes attributes(files_.folder(), service, account);
  for (int attempt = 0; attempt < kAttempts && holdSessionBus(nullptr); ++attempt) {
    GError* error = nullptr;
    existed = secret_password_clearv_sync(itemSchema(), attributes.table(), nullptr, &error);
    if (!error) break;
    failed("removal", error);
  }
  return files_.remove(service, account) || existed;
}

size_t SecretServiceKeychain::moveFromFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t stuck = 0;
  for (const auto& [service, account] : files_.items()) {
    auto value = files_.load(service, account);
    if (!value || !moveOne(service, account, *value)) ++stuck;
  }
  return stuck;
}

KeychainStore& standardKeychain() {
  static KeychainStore* const chosen = []() -> KeychainStore* {
    Keychain& files = Keychain::standard();
    const char* pinned = std::getenv("MVS_KEYCHAIN");
    if (pinned && std::string_view(pinned) == "files") {
      logInfo(kKeychainLogTag, "keychain items are kept in files under " + files.folder() + " (MVS_KEYCHAIN=files)");
      return &files;
    }
    std::string why;
    if (!SecretServiceKeychain::sessionOffersOne(&why)) {
      logInfo(kKeychainLogTag, "keychain items are kept in files under " + files.folder() + ": " + why);
      return &files;
    }
    auto* secret = new SecretServiceKeychain(files);  // for the process, like the file store
    const size_t stuck = secret->moveFromFiles();
    std::string line = "keychain items are kept in the session's Secret Service";
    if (stuck > 0) {
      line += "; " + std::to_string(stuck) + " could not move from " + files.folder() +
              " and are read from there until they can";
    }
    logInfo(kKeychainLogTag, line);
    return secret;
  }();
  return *chosen;
}

}  // namespace mvs::platform
