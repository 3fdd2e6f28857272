#include "platform/secret_service_keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "platform/secret_service_keychain_internal.h"

namespace mvs::platform {
namespace {

constexpr const char* kKeychainLogTag = "keychain";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// A call that fails is made once more on a new connection: a keyring daemon that restarted
// since the last call answers it.
constexpr int kAttempts = 2;
// In the file store's folder: this data root's items live in a Secret Service.
constexpr const char* kHeldNote = "in-secret-service";
// In the settings: the file store's folder (as data, it need not be UTF-8) whose items live in a
// Secret Service.
constexpr const char* kHeldSetting = "MVSKeychainItemsInSecretService";
// A call on the bus that should answer at once (not one that waits for a person).
constexpr int kBusCallMillis = 25000;

std::mutex g_hookMutex;
KeychainMoveHook g_moveHook;
std::atomic<long long> g_promptLimitMillis{0};

void afterMoving(const std::string& service, const std::string& account) {
  KeychainMoveHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_moveHook;
  }
  if (hook) hook(service, account);
}

SecretSchema makeSchema(const char* name, bool copies) {
  SecretSchema s{};
  s.name = name;
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  if (copies) s.attributes[3] = {"copy", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

const SecretSchema* itemSchema() {
  static const SecretSchema schema = makeSchema("mvsignature.KeychainItem", false);
  return &schema;
}

// Damaged values kept aside: a schema of their own, so that no lookup of an item finds them.
const SecretSchema* asideSchema() {
  static const SecretSchema schema = makeSchema("mvsignature.DamagedKeychainItem", true);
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
  void setCopy(const std::string& copy) {
    copy_ = copy;
    g_hash_table_insert(table_, const_cast<char*>("copy"), copy_.data());
  }

 private:
  std::string folder_, service_, account_, copy_;
  GHashTable* table_;
};

std::string labelOf(const std::string& service) {
  return "mvsignature keychain item" +
         (g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ? " " + service
                                                                                          : std::string());
}

// Whether the session has a bus, without starting one: GLib's session address, or its socket
// in the runtime folder. Autolaunching a bus is never asked for.
bool sessionHasBus(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return true;
  if (why) *why = "the session has no bus";
  return false;
}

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

// Why a call on the Secret Service did not go through.
struct Unreachable {
  KeychainFault fault;
  std::string why;
};

Unreachable unreachable(const char* what, GError* error) {
  const std::string detail =
      std::string(" (the Secret Service's ") + what + ": " + (error ? error->message : "no reason given") + ")";
  Unreachable out{KeychainFault::NoAnswer, "the Secret Service did not answer" + detail};
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    out = {KeychainFault::NotRunning, "no Secret Service runs on the session bus" + detail};
  } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    out = {KeychainFault::Locked, "the keyring is locked" + detail};
  }
  g_clear_error(&error);
  return out;
}

// A D-Bus object path as the Secret Service's calls take it.
struct ObjectPaths {
  std::vector<std::string> paths;
  GVariant* variant() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& p : paths) g_variant_builder_add(&b, "o", p.c_str());
    return g_variant_builder_end(&b);
  }
};

// What the wait for a prompt's answer has seen. Shared with the signal's handler, which GLib may
// still run after the wait has given up.
struct PromptWait {
  ~PromptWait() {
    if (result) g_variant_unref(result);
  }
  bool completed = false;
  bool dismissed = true;
  GVariant* result = nullptr;  // the prompt's result once completed
  bool late = false;
};

void onPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                       gpointer data) {
  auto& wait = **static_cast<std::shared_ptr<PromptWait>*>(data);
  gboolean dismissed = TRUE;
  GVariant* result = nullptr;
  g_variant_get(args, "(bv)", &dismissed, &result);
  if (wait.completed) {
    if (result) g_variant_unref(result);
    return;
  }
  wait.completed = true;
  wait.dismissed = dismissed;
  wait.result = result;
}

// Shows the Secret Service's prompt at `prompt` (one that unlocks a keyring or makes one) and
// waits for the person's answer: nullopt once it came (in `answer`), else why not. libsecret's own
// prompts wait with no limit, and a cancel of them never returns: here the wait runs on a context
// of its own until the prompt completes or the limit passes. A prompt still open then is left to
// the person (answered later, it does its work for the next call): withdrawing it (Dismiss) while
// the daemon acts on it aborts gnome-keyring-daemon (42: an assertion in its unlock queue), and
// with it every program's keyring. The flow's one prompt: a flow that has asked already fails at
// once (a prompt never shown needs no withdrawing: the daemon lets it go with this connection).
std::optional<Unreachable> answerWithin(SecretService* service, const std::string& prompt, const char* what,
                                        std::shared_ptr<PromptWait>& answer) {
  if (!KeychainFlow::currentOrNew()->takePrompt()) {
    return Unreachable{KeychainFault::Locked, std::string("this flow asked the person once already; the keyring's ") +
                                                  what + " is not shown again"};
  }
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
  // The answer comes as a signal, to the context that subscribed: one of this call's own.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto wait = std::make_shared<PromptWait>();
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, name, "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onPromptCompleted, new std::shared_ptr<PromptWait>(wait),
      [](gpointer data) { delete static_cast<std::shared_ptr<PromptWait>*>(data); });
  std::optional<Unreachable> out;
  const std::chrono::milliseconds limit = unlockPromptLimit();
  GError* error = nullptr;
  GVariant* shown = g_dbus_connection_call_sync(bus, name, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
                                                g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kBusCallMillis, nullptr, &error);
  if (shown) g_variant_unref(shown);
  if (error) {
    out = unreachable(what, error);
  } else {
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          static_cast<PromptWait*>(data)->late = true;
          return G_SOURCE_REMOVE;
        },
        wait.get(), nullptr);
    g_source_attach(timer, context);
    while (!wait->completed && !wait->late) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!wait->completed) {
      out = Unreachable{KeychainFault::Locked, std::string("the keyring's ") + what + " was not answered within " +
                                                   std::to_string(limit.count() / 1000) +
                                                   " s; it stays open, and the person's answer counts for the next call"};
    }
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // What the context still holds (the handler's release) runs before it goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!out) answer = std::move(wait);
  return out;
}

// Unlocks `objects` (a collection or items) through the Secret Service's Unlock and, when it asks
// the person, its prompt (answerWithin).
std::optional<Unreachable> unlockWithin(SecretService* service, const ObjectPaths& objects) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock", g_variant_new("(@ao)", objects.variant()),
      G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMillis, nullptr, &error);
  if (!reply) return unreachable("unlock", error);
  GVariant* unlockedNow = nullptr;
  const gchar* promptPath = nullptr;
  g_variant_get(reply, "(@ao&o)", &unlockedNow, &promptPath);
  size_t unlocked = g_variant_n_children(unlockedNow);
  g_variant_unref(unlockedNow);
  const std::string prompt = promptPath;
  g_variant_unref(reply);
  if (prompt != "/") {
    std::shared_ptr<PromptWait> answer;
    if (auto failed = answerWithin(service, prompt, "unlock prompt", answer)) return failed;
    const bool listed = answer->result && g_variant_is_of_type(answer->result, G_VARIANT_TYPE("ao"));
    unlocked = !answer->dismissed && listed ? g_variant_n_children(answer->result) : 0;
  }
  if (unlocked >= objects.paths.size()) return std::nullopt;
  return Unreachable{KeychainFault::Locked, "the keyring is locked, and was not unlocked when asked"};
}

// Makes the default collection where there is none, as libsecret's store would, but through
// answerWithin: making a keyring asks the person for its password.
std::optional<Unreachable> makeDefaultCollectionWithin(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return unreachable("collection lookup", error);
  if (collection) {
    g_object_unref(collection);
    return std::nullopt;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Default keyring"));
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CreateCollection",
      g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallMillis, nullptr, &error);
  if (!reply) return unreachable("making of the default keyring", error);
  const gchar* made = nullptr;
  const gchar* promptPath = nullptr;
  g_variant_get(reply, "(&o&o)", &made, &promptPath);
  const bool madeNow = std::string_view(made) != "/";
  const std::string prompt = promptPath;
  g_variant_unref(reply);
  if (madeNow || prompt == "/") return std::nullopt;
  std::shared_ptr<PromptWait> answer;
  if (auto failed = answerWithin(service, prompt, "prompt to make the default keyring", answer)) return failed;
  if (answer->dismissed) {
    return Unreachable{KeychainFault::Locked, "the keyring has no default collection, and none was made when asked"};
  }
  return std::nullopt;
}

// The Secret Service for one call, its default collection unlocked: a locked one is asked to
// unlock, which shows the desktop's own prompt where there is one.
class Reached {
 public:
  Reached() = default;
  ~Reached() {
    if (service_) g_object_unref(service_);
  }
  Reached(const Reached&) = delete;
  Reached& operator=(const Reached&) = delete;

  std::optional<Unreachable> open() {
    std::string why;
    if (!sessionHasBus(&why) || !holdSessionBus(&why)) return Unreachable{KeychainFault::NotRunning, why};
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service_) return unreachable("connection", error);
    SecretCollection* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) return unreachable("collection lookup", error);
    if (!collection) return std::nullopt;  // none yet: a store makes it
    std::optional<Unreachable> out;
    if (secret_collection_get_locked(collection)) {
      out = unlockWithin(service_, {{g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection))}});
    }
    g_object_unref(collection);
    return out;
  }

  SecretService* service() const { return service_; }

 private:
  SecretService* service_ = nullptr;
};

// Runs `call` on the Secret Service reached afresh, once more after a failure that may pass
// with a new connection. `call` returns nullopt once it went through.
template <typename Call>
std::optional<Unreachable> onService(Call&& call) {
  std::optional<Unreachable> failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Reached reached;
    failure = reached.open();
    if (!failure) failure = call(reached.service());
    if (!failure) return std::nullopt;
    // Asking again would prompt again; and without a bus there is nothing to reconnect to.
    if (failure->fault == KeychainFault::Locked || !sessionHasBus(nullptr)) break;
    secret_service_disconnect();
  }
  secret_service_disconnect();
  return failure;
}

// Stores `value` in the default collection as the item of `schema` with `attributes`.
std::optional<Unreachable> storeOn(SecretService* s, const SecretSchema* schema, GHashTable* attributes,
                                   const std::string& label, const Bytes& value, const char* what) {
  if (auto failed = makeDefaultCollectionWithin(s)) return failed;
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  GError* error = nullptr;
  const bool stored = secret_service_store_sync(s, schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                secret, nullptr, &error);
  secret_value_unref(secret);
  if (!stored) return unreachable(what, error);
  return std::nullopt;
}

std::string notePath(const Keychain& files) { return files.folder() + "/" + kHeldNote; }

}  // namespace

void setKeychainMoveHookForTesting(KeychainMoveHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_moveHook = std::move(hook);
}

void setUnlockPromptLimitForTesting(std::chrono::milliseconds limit) { g_promptLimitMillis = limit.count(); }

std::chrono::milliseconds unlockPromptLimit() {
  const long long set = g_promptLimitMillis;
  return set > 0 ? std::chrono::milliseconds(set) : kUnlockPromptLimit;
}

bool SecretServiceKeychain::sessionOffersOne(std::string* why) {
  if (!sessionHasBus(why) || !holdSessionBus(why)) return false;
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

bool SecretServiceKeychain::holdsItemsOf(const Keychain& files, const UserDefaults& settings, std::string* why) {
  std::vector<std::string> signs;
  // A note that cannot be read now may well be there; so may an entry of settings that cannot.
  if (readFile(notePath(files)).state != FileRead::State::Missing) signs.push_back(notePath(files));
  if (!settings.readable()) {
    signs.push_back(settings.path() + " (which cannot be read now)");
  } else if (settings.dataForKey(kHeldSetting) == Bytes(files.folder().begin(), files.folder().end())) {
    signs.push_back(std::string(kHeldSetting) + " in " + settings.path());
  }
  if (why && !signs.empty()) {
    *why = signs[0];
    for (size_t i = 1; i < signs.size(); ++i) *why += " and " + signs[i];
  }
  return !signs.empty();
}

SecretServiceKeychain::SecretServiceKeychain(Keychain& files, UserDefaults& settings)
    : files_(files), settings_(settings) {}

bool SecretServiceKeychain::noteHoldsItems() const {
  // Read each time: a person may clean the folder, or the settings, while the program runs.
  const std::string path = notePath(files_);
  const bool noted = readFile(path).state == FileRead::State::Read ||
                     (files_.ensureFolder() &&
                      writeFileAtomically(path,
                                          "This data root's keychain items are kept in the desktop session's Secret "
                                          "Service; without one they cannot be read.\n",
                                          0600));
  if (!noted) logError(kKeychainLogTag, "could not note that keychain items live in the Secret Service: " + path);
  // The settings keep the entry they could not write yet, and write it with their next change.
  const Bytes folder(files_.folder().begin(), files_.folder().end());
  if (settings_.dataForKey(kHeldSetting) != folder && !settings_.setData(kHeldSetting, folder)) {
    logError(kKeychainLogTag,
             "could not note in " + settings_.path() + " that keychain items live in the Secret Service");
  }
  return noted;
}

KeychainRead SecretServiceKeychain::lookup(const std::string& service, const std::string& account) const {
  ItemAttributes attributes(files_.folder(), service, account);
  KeychainRead read;
  auto failure = onService([&](SecretService* s) -> std::optional<Unreachable> {
    // Items in a keyring that is locked (another collection than the default one) are unlocked
    // as the default one is, within the prompt's limit, then read.
    ObjectPaths locked;
    for (int pass = 0; pass < 2; ++pass) {
      GError* error = nullptr;
      GList* items = secret_service_search_sync(
          s, itemSchema(), attributes.table(),
          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
      if (error) return unreachable("lookup", error);
      read = KeychainRead::absent();
      locked.paths.clear();
      for (GList* i = items; i && read.state == KeychainRead::State::Absent; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        SecretValue* secret = secret_item_get_secret(item);
        if (!secret) {
          if (secret_item_get_locked(item)) locked.paths.push_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
          continue;
        }
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(secret, &length));
        read = KeychainRead::found(Bytes(bytes, bytes + length));
        secret_value_unref(secret);
      }
      const bool unread = items && read.state == KeychainRead::State::Absent;
      g_list_free_full(items, g_object_unref);
      if (!unread) return std::nullopt;
      if (pass > 0 || locked.paths.empty()) break;
      if (auto failed = unlockWithin(s, locked)) return failed;
    }
    return Unreachable{KeychainFault::Locked, "the keyring that holds the item is locked, and was not unlocked"};
  });
  if (failure) {
    logWarn(kKeychainLogTag, failure->why);
    return KeychainRead::unreadable(failure->fault, failure->why);
  }
  return read;
}

bool SecretServiceKeychain::store(const std::string& service, const std::string& account, const Bytes& value) const {
  // Noted first: a start without the Secret Service must never take these items for absent.
  if (!noteHoldsItems()) return false;
  ItemAttributes attributes(files_.folder(), service, account);
  auto failure = onService([&](SecretService* s) {
    return storeOn(s, itemSchema(), attributes.table(), labelOf(service), value, "store");
  });
  if (failure) logWarn(kKeychainLogTag, failure->why);
  return !failure;
}

bool SecretServiceKeychain::moveOne(const std::string& service, const std::string& account, const Bytes& value) const {
  if (!store(service, account, value)) return false;
  KeychainRead back = lookup(service, account);
  if (back.state != KeychainRead::State::Found || back.value != value) {
    logWarn(kKeychainLogTag, "an item stored in the Secret Service did not read back; its file is kept");
    return false;
  }
  files_.retire(service, account);
  return true;
}

bool SecretServiceKeychain::settleFileCopy(const std::string& service, const std::string& account,
                                           const KeychainRead& held) const {
  KeychainRead file = files_.load(service, account);
  // A copy of another value than the one the Secret Service held was never read by anyone.
  if (file.state == KeychainRead::State::Found && held.state == KeychainRead::State::Found &&
      file.value != held.value) {
    auto aside = files_.keepAsideNotMoved(service, account);
    if (aside) {
      logError(kKeychainLogTag, "the Secret Service holds another value for a keychain item; its file is kept as " +
                                    *aside);
    }
    return aside.has_value();
  }
  files_.retire(service, account);
  return true;
}

bool SecretServiceKeychain::save(const std::string& service, const std::string& account, const Bytes& value) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  std::lock_guard<std::mutex> lock(mutex_);
  KeychainRead held = lookup(service, account);
  if (held.state == KeychainRead::State::Unreadable || !store(service, account, value)) return false;
  settleFileCopy(service, account, held);
  return true;
}

KeychainRead SecretServiceKeychain::load(const std::string& service, const std::string& account) const {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  std::lock_guard<std::mutex> lock(mutex_);
  KeychainRead held = lookup(service, account);
  if (held.state != KeychainRead::State::Absent) return held;
  KeychainRead file = files_.load(service, account);
  if (file.state == KeychainRead::State::Found) moveOne(service, account, file.value);
  return file;
}

KeychainRemoval SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  std::lock_guard<std::mutex> lock(mutex_);
  bool existed = false;
  ItemAttributes attributes(files_.folder(), service, account);
  auto failure = onService([&](SecretService* s) -> std::optional<Unreachable> {
    GError* error = nullptr;
    existed = secret_service_clear_sync(s, itemSchema(), attributes.table(), nullptr, &error);
    if (error) return unreachable("removal", error);
    return std::nullopt;
  });
  if (failure) {
    logWarn(kKeychainLogTag, failure->why);
    return KeychainRemoval::NotNow;
  }
  const KeychainRemoval file = files_.remove(service, account);
  if (file == KeychainRemoval::NotNow) return file;
  return existed || file == KeychainRemoval::Removed ? KeychainRemoval::Removed : KeychainRemoval::Absent;
}

std::optional<std::string> SecretServiceKeychain::keepAside(const std::string& service, const std::string& account) {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  std::lock_guard<std::mutex> lock(mutex_);
  KeychainRead held = lookup(service, account);
  if (held.state == KeychainRead::State::Absent) return files_.keepAside(service, account);
  if (held.state != KeychainRead::State::Found) return std::nullopt;
  ItemAttributes attributes(files_.folder(), service, account);
  std::string label;
  auto failure = onService([&](SecretService* s) -> std::optional<Unreachable> {
    // The next copy number of the pair's damaged copies.
    GError* error = nullptr;
    GList* copies = secret_service_search_sync(s, asideSchema(), attributes.table(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return unreachable("lookup of damaged copies", error);
    long next = 1;
    for (GList* i = copies; i; i = i->next) {
      GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(i->data));
      const auto* copy = static_cast<const char*>(g_hash_table_lookup(found, "copy"));
      if (copy) next = std::max(next, std::strtol(copy, nullptr, 10) + 1);
      g_hash_table_unref(found);
    }
    g_list_free_full(copies, g_object_unref);
    attributes.setCopy(std::to_string(next));
    label = labelOf(service) + " (damaged, copy " + std::to_string(next) + ")";
    return storeOn(s, asideSchema(), attributes.table(), label, held.value, "store of a damaged copy");
  });
  if (failure) {
    logWarn(kKeychainLogTag, failure->why);
    return std::nullopt;
  }
  const std::string name = "the Secret Service item \"" + label + "\"";
  logError(kKeychainLogTag, "damaged keychain item kept as " + name);
  return name;
}

size_t SecretServiceKeychain::moveFromFiles() {
  const KeychainFlow::Scope flow(KeychainFlow::currentOrNew());
  std::lock_guard<std::mutex> lock(mutex_);
  size_t stuck = 0;
  for (const auto& [service, account] : files_.items()) {
    KeychainRead file = files_.load(service, account);
    bool moved = false;
    if (file.state == KeychainRead::State::Found) {
      KeychainRead held = lookup(service, account);
      if (held.state == KeychainRead::State::Absent) moved = moveOne(service, account, file.value);
      if (held.state == KeychainRead::State::Found) moved = settleFileCopy(service, account, held);
    }
    stuck += moved ? 0 : 1;
    afterMoving(service, account);
  }
  return stuck;
}

}  // namespace mvs::platform
