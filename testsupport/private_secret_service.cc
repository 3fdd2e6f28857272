/*
 * Runs a session bus and a keyring daemon as child processes in a temporary folder, and plays the
 * unlock prompter on that bus. The constructor starts the bus, reads its address from a pipe and
 * exports it; the keyring methods then open a short-lived connection to that address for each
 * call. startKeyring and stopKeyring subscribe to changes of the name's owner before they ask
 * about it, then iterate a private context until an event or the limit arrives. TestPrompter
 * instead keeps one connection, served by its own thread until destruction.
 */
#include "testsupport/private_secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace mvs::test {
namespace {

constexpr int kStartLimitSeconds = 30;  // a bound for failing, far above a start's time

// The children see these folders and nothing of the desktop's.
std::vector<std::string> childEnvironment(const std::string& dir, const std::string& address) {
  // PATH is the one setting handed on from the test's own environment.
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"HOME=" + dir + "/home",
                                  "XDG_DATA_HOME=" + dir + "/data",
                                  "XDG_CONFIG_HOME=" + dir + "/config",
                                  "XDG_CACHE_HOME=" + dir + "/cache",
                                  "XDG_RUNTIME_DIR=" + dir + "/run",
                                  std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  // Empty for the bus itself, which has no address yet; the programs started later get one.
  if (!address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return env;
}

// The pointers aim into the strings, so `texts` must outlive the exec unchanged. The closing null
// is the end mark execvpe looks for.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Runs argv[0] (looked up on PATH) with `env`; its standard input from `in`, the descriptor
// `out` as `outAs` (-1: none; as its output, also as its errors). It is killed when the test
// process ends, however that ends.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int outAs) {
  // Both arrays are built before the fork, because allocating in the child of a process with
  // several threads is not promised to work.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the prctl took effect, no death signal will come; a changed parent
  // id shows that case.
  if (::getppid() != parent) ::_exit(126);
  // The copy dup2 makes does not carry close-on-exec, so it survives the exec while the pipe's
  // original ends close.
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, outAs);
  if (out >= 0 && outAs == 1) ::dup2(out, 2);  // a command's errors join its output
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  // kill() takes 0 and -1 as whole groups of processes, so a child that was never started has to
  // be turned away here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Marks the child as reaped: a second stop does nothing, and startKeyring may start another.
  pid = -1;
}

// Reads what is there to read, without waiting.
std::string drain(int fd) {
  // The descriptor must be non-blocking. The loop then ends on EAGAIN as well as at end of file; a
  // blocking one would wait for the writer.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// What the wait for the keyring daemon has seen.
struct Wait {
  // Set by the owner signal or by the NameHasOwner answer, whichever tells first.
  bool owned = false;
  bool ended = false;
  bool late = false;
  std::string output;
};

// The daemon's standard error: collected for the message of a failed start; its end of file
// is the daemon's end.
gboolean onDaemonOutput(gint fd, GIOCondition, gpointer data) {
  auto* w = static_cast<Wait*>(data);
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    w->output.append(buf, static_cast<size_t>(n));
    return G_SOURCE_CONTINUE;
  }
  // A wakeup without data is not the end, so the source stays for the next one.
  if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
  // End of file or a real error: this flag ends startKeyring's loop, and the source removes
  // itself.
  w->ended = true;
  return G_SOURCE_REMOVE;
}

// A connection of the test's own to the private bus.
GDBusConnection* connect(const std::string& address, GError** error) {
  // This is not GLib's shared session connection, so closing it disturbs no other user. The
  // message bus flag makes it say Hello and get a unique name, which the bus requires before it
  // routes calls.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
  // childEnvironment names the first five. The last is the bus's service folder, empty until
  // setKeyringOnDemand writes to it, so nothing can start on demand before that.
  for (const char* sub : {"/home", "/data", "/config", "/cache", "/run", "/services"})
    ::mkdir((dir_.path() + sub).c_str(), 0700);
  const std::string config = dir_.file("bus.conf");
  // The policy lets any connection own any name, which is what allows the keyring daemon and
  // TestPrompter to take theirs.
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                dir_.file("bus") +
                "</listen><auth>EXTERNAL</auth><servicedir>" +
                dir_.file("services") +
                "</servicedir>\n"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
    problem_ = "no pipe";
    return;
  }
  // The bus writes its address on descriptor 3 once it listens.
  bus_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
               childEnvironment(dir_.path(), ""), -1, addressPipe[1], 3);
  ::close(addressPipe[1]);
  // The address may arrive in pieces, so text is gathered up to the newline. Our copy of the write
  // end is closed by now, so a bus that ends shows as end of file instead of a wait for the whole
  // limit.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartLimitSeconds);
  while (line.find('\n') == std::string::npos) {
    // Measured against one deadline, so that several short reads cannot add up to more than the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{addressPipe[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(addressPipe[0], buf, sizeof buf);
    if (n <= 0) break;  // the bus ended
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(addressPipe[0]);
  if (line.find('\n') == std::string::npos) {
    problem_ = "dbus-daemon did not start (is it installed? scripts/deps installs dbus)";
    stop(bus_);
    return;
  }
  address_ = line.substr(0, line.find('\n'));
  // Stays unset when the variable was not there, so that the destructor removes it again instead
  // of leaving an empty one.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring goes first, because stopKeyring asks the bus which process holds the Secret
  // Service's name.
  stopKeyring();
  stop(bus_);
  if (savedAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

std::string PrivateSecretService::startKeyring(bool login) {
  if (!problem_.empty()) return problem_;
  // keyring_ stays set until stopKeyring clears it, so a restart needs that call first.
  if (keyring_ > 0) return {};
  // Our own connection and loop, so the wait needs nothing of the library's.
  GMainContext* context = g_main_context_new();
  // GDBus delivers a signal to the context that was the thread's default at the time of
  // subscribing, so this push must come before the subscription.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = connect(address_, &error);
  std::string why;
  if (!bus) {
    why = std::string("the private bus cannot be reached: ") + (error ? error->message : "");
    g_clear_error(&error);
  }
  // The callbacks hold its address. They run only while this context is iterated, which ends
  // before the function returns.
  Wait wait;
  guint subscription = 0;
  if (bus) {
    // Listens before it asks, so an owner that comes in between is seen.
    subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          const gchar* owner = nullptr;
          g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
          // NameOwnerChanged carries the name, the old owner and the new one. An empty new owner
          // means the name was given up, which is no start.
          if (owner && *owner) static_cast<Wait*>(data)->owned = true;
        },
        &wait, nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      why = "no pipe";
    } else {
      std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
      // With this option the daemon takes the login password from its standard input; without it,
      // that input is simply empty.
      if (login) argv.push_back("--unlock");
      // Only standard error is piped back. Once our copy of out[1] is closed, end of file on
      // out[0] can stand for the daemon's end.
      keyring_ = spawn(argv, childEnvironment(dir_.path(), address_), in[0], out[1], 2);
      ::close(in[0]);
      ::close(out[1]);
      // The login keyring's password, then the end of its input.
      const std::string password = login ? kLoginPassword : "";
      if (::write(in[1], password.data(), password.size()) < 0) why = "the daemon's input could not be written";
      ::close(in[1]);
      // Stays open after a successful start: with no reader left, a later write by the daemon
      // would raise SIGPIPE. stopKeyring closes it.
      keyringOutput_ = out[0];
      ::fcntl(keyringOutput_, F_SETFL, O_NONBLOCK);
      // G_IO_HUP wakes the loop even when the daemon ends without having written anything.
      GSource* output = g_unix_fd_source_new(keyringOutput_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(output, G_SOURCE_FUNC(onDaemonOutput), &wait, nullptr);
      g_source_attach(output, context);
      // The limit is a source as well, because each iteration blocks and needs an event to wake
      // it.
      GSource* limit = g_timeout_source_new_seconds(kStartLimitSeconds);
      g_source_set_callback(
          limit,
          [](gpointer data) -> gboolean {
            static_cast<Wait*>(data)->late = true;
            return G_SOURCE_REMOVE;
          },
          &wait, nullptr);
      g_source_attach(limit, context);
      // The signal reports changes only, so a name that was already held is learned by asking. If
      // the question fails, the wait relies on the signal alone.
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.secrets"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        // GLib stores a gboolean, which is an int, so a C++ bool would be too small here.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        wait.owned = wait.owned || owned;
        g_variant_unref(reply);
      }
      while (why.empty() && !wait.owned && !wait.ended && !wait.late) g_main_context_iteration(context, TRUE);
      // A callback that returned G_SOURCE_REMOVE has already destroyed its source. Destroying it
      // twice does no harm, and our own reference still has to be dropped.
      g_source_destroy(output);
      g_source_unref(output);
      g_source_destroy(limit);
      g_source_unref(limit);
      // Ownership wins over the other flags: a name taken just as the limit struck counts as a
      // start. An earlier reason in `why` is not overwritten.
      if (!wait.owned && why.empty()) {
        // Fetches what was written after the last callback ran.
        wait.output += drain(keyringOutput_);
        why = wait.late ? "gnome-keyring-daemon did not take the Secret Service's name within " +
                              std::to_string(kStartLimitSeconds) + " s"
                        : "gnome-keyring-daemon ended before it took the Secret Service's name (is it installed? "
                          "scripts/deps installs gnome-keyring)";
        if (!wait.output.empty()) why += "; it said: " + wait.output;
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // Ends a half-started daemon and closes its output, so that keyring_ is -1 and a later call can
  // try again.
  if (!why.empty()) stopKeyring();
  return why;
}

std::string PrivateSecretService::lockKeyring() {
  if (keyring_ <= 0) return "the keyring daemon does not run";
  GError* error = nullptr;
  GDBusConnection* bus = connect(address_, &error);
  // Once a call has failed the next is skipped, so the first error is the one reported and GLib is
  // never handed an error that is already set.
  auto call = [&](const char* method, GVariant* args, const char* type) -> GVariant* {
    if (!bus || error) return nullptr;
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  };
  std::string why;
  const gchar* collection = nullptr;
  GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
  // The & borrows the path from `alias`, which is why that is released only after the Lock call.
  if (alias) g_variant_get(alias, "(&o)", &collection);
  const gchar* paths[] = {collection, nullptr};
  GVariant* locked = collection ? call("Lock", g_variant_new("(^ao)", paths), "(aoo)") : nullptr;
  if (!locked) why = std::string("the keyring could not be locked: ") + (error ? error->message : "no default collection");
  if (locked) g_variant_unref(locked);
  if (alias) g_variant_unref(alias);
  g_clear_error(&error);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return why;
}

void PrivateSecretService::stopKeyring() {
  // Ends our own child first; whatever holds the name after this was started by the bus or by a
  // command.
  stop(keyring_);
  if (keyringOutput_ >= 0) ::close(keyringOutput_);
  keyringOutput_ = -1;
  // Without a running bus there is no name to look up.
  if (!problem_.empty()) return;
  // One the bus started on demand, or a command started: the private bus's own, by its id.
  GError* error = nullptr;
  GDBusConnection* bus = connect(address_, &error);
  g_clear_error(&error);
  if (!bus) return;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Assumed held until the signal says otherwise. If nobody holds the name, the question below
  // gets no process id and no wait begins.
  bool owned = true;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
        const gchar* owner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
        // Only an empty new owner frees the name; a handover to another connection does not.
        if (owner && !*owner) *static_cast<bool*>(data) = false;
      },
      &owned, nullptr);
  // Asked after subscribing, so a daemon that ends right after this answer is still noticed by the
  // wait.
  GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (pid) {
    guint32 id = 0;
    g_variant_get(pid, "(u)", &id);
    g_variant_unref(pid);
    bool late = false;
    GSource* limit = g_timeout_source_new_seconds(kStartLimitSeconds);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(limit, context);
    // waitpid cannot follow a process that is not our child, so the release of the name serves as
    // the sign of its end. When kill fails, as for a process already gone, there is no wait.
    if (id > 0 && ::kill(static_cast<pid_t>(id), SIGTERM) == 0) {
      while (owned && !late) g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(limit);
    g_source_unref(limit);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // Runs what is still queued, such as GLib's deferred cleanup after the unsubscribe, before the
  // context goes away.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

std::string PrivateSecretService::setKeyringOnDemand(bool onDemand) {
  if (!problem_.empty()) return problem_;
  const std::string file = dir_.file("services/org.freedesktop.secrets.service");
  // Removing the file only prevents further starts; a daemon that is already running stays until
  // stopKeyring.
  if (onDemand) {
    if (!writeFile(file,
                   "[D-BUS Service]\nName=org.freedesktop.secrets\n"
                   "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n")) {
      return "the service file could not be written";
    }
  } else {
    ::unlink(file.c_str());
  }
  GError* error = nullptr;
  GDBusConnection* bus = connect(address_, &error);
  // Waits for the reply, so that the next call on the name meets the new setting.
  GVariant* reloaded = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                           : nullptr;
  std::string why;
  if (!reloaded) why = std::string("the bus did not read its services again: ") + (error ? error->message : "");
  if (reloaded) g_variant_unref(reloaded);
  g_clear_error(&error);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return why;
}

PrivateSecretService::Command PrivateSecretService::runInSession(const std::vector<std::string>& argv,
                                                                  const std::string& input) const {
  // Its status of -1 stays for an early return, a command ended by a signal and one that outran
  // the limit.
  Command out;
  int output[2], in[2];
  if (!problem_.empty() || ::pipe2(output, O_CLOEXEC) != 0) return out;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return out;
  }
  const pid_t pid = spawn(argv, childEnvironment(dir_.path(), address_), in[0], output[1], 1);
  ::close(in[0]);
  ::close(output[1]);
  // A pipe's capacity holds what a command reads here.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) out.output = "its input could not be written\n";
  ::close(in[1]);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  // Its end is the event waited for: a daemon it starts may keep its output open.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartLimitSeconds);
  bool done = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The process descriptor turns readable when the command ends. Output is watched too, since a
    // command that filled the pipe would block and never end.
    pollfd p[2] = {{output[0], POLLIN, 0}, {ended, POLLIN, 0}};
    // After EINTR, revents still holds the zeros set above, so the round only drains and goes on.
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    out.output += drain(output[0]);
    done = (p[1].revents & POLLIN) != 0;
  }
  // Catches what was written between the last drain and the command's end.
  out.output += drain(output[0]);
  ::close(output[0]);
  if (ended >= 0) ::close(ended);
  int status = 0;
  // Without the kill, the waitpid below would wait on for a command that outran the limit.
  if (!done) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // A command that exits with 3 gives 3, and one that could not be executed gives spawn's 127.
  if (done && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// State shared between the test's thread and the loop's thread. The connection, object and answer
// are set before the loop's thread starts; `mutex` guards the count that changes afterwards. It is
// deleted only after that thread has been joined.
struct TestPrompter::Bus {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint object = 0;
  Answer answer = Answer::Dismiss;
  std::mutex mutex;
  std::condition_variable begun;
  int prompts = 0;
};

TestPrompter::TestPrompter(const PrivateSecretService& service, Answer answer) : bus_(new Bus) {
  // GDBus checks incoming calls against this description and refuses those whose arguments differ,
  // so the signatures must match what the daemon sends.
  static const char* const kInterface =
      "<node><interface name='org.gnome.keyring.internal.Prompter'>"
      "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
      "<method name='PerformPrompt'><arg type='o' name='callback' direction='in'/>"
      "<arg type='s' name='type' direction='in'/><arg type='a{sv}' name='properties' direction='in'/>"
      "<arg type='s' name='exchange' direction='in'/></method>"
      "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
      "</interface></node>";
  bus_->answer = answer;
  GError* error = nullptr;
  // The object registered below is tied to this context, so its calls wait there until the loop's
  // thread starts and handles them.
  g_main_context_push_thread_default(bus_->context);
  bus_->connection = connect(service.busAddress(), &error);
  GDBusNodeInfo* node = bus_->connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
        // A captureless lambda serves as the C callback, so its state arrives as the
        // registration's user data.
        auto* bus = static_cast<Bus*>(data);
        const std::string name = method;
        // Counted before the answer is chosen, so a dismissed prompt counts as well.
        if (name == "BeginPrompting") {
          std::lock_guard<std::mutex> lock(bus->mutex);
          ++bus->prompts;
          bus->begun.notify_all();
        }
        if (name == "StopPrompting") {
          g_dbus_method_invocation_return_value(invocation, nullptr);
          return;
        }
        if (bus->answer == Answer::Dismiss) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                     "the person dismissed the prompt");
          return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name != "BeginPrompting") return;  // the prompt is shown, and nobody answers it
        // The prompt is ready to show, as a desktop's prompter says once its window can open.
        const gchar* callback = nullptr;
        g_variant_get(args, "(&o)", &callback);
        // Sent without waiting for a reply, since a blocking call would hold up the loop that
        // serves the daemon. The null stands for an empty a{sv} dictionary.
        g_dbus_connection_call(connection, sender, callback, "org.gnome.keyring.internal.Prompter.Callback",
                               "PromptReady", g_variant_new("(sa{sv}s)", "", nullptr, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      },
      nullptr, nullptr, {}};
  if (node) {
    bus_->object = g_dbus_connection_register_object(bus_->connection, "/org/gnome/keyring/Prompter",
                                                     node->interfaces[0], &vtable, bus_, nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  // The name is requested only after the object is registered, so a daemon that sees the name also
  // finds the object behind it.
  GVariant* owned = bus_->object ? g_dbus_connection_call_sync(
                                       bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */),
                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                 : nullptr;
  // Stays 0 when an earlier step failed. A name held by someone else gives 3, because the flag
  // rules out queueing, so only 1 means success.
  guint32 reply = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  if (reply != 1 /* primary owner */) {
    problem_ = std::string("the prompter's name could not be taken: ") + (error ? error->message : "taken already");
  }
  g_clear_error(&error);
  g_main_context_pop_thread_default(bus_->context);
  // Its calls are answered on a loop of its own.
  thread_ = std::thread([bus = bus_] {
    // This thread runs even when problem_ is set, so the destructor has a loop to quit and a
    // thread to join either way.
    g_main_context_push_thread_default(bus->context);
    g_main_loop_run(bus->loop);
    g_main_context_pop_thread_default(bus->context);
  });
}

int TestPrompter::prompts() const {
  std::lock_guard<std::mutex> lock(bus_->mutex);
  return bus_->prompts;
}

int TestPrompter::waitForPrompts(int n) const {
  std::unique_lock<std::mutex> lock(bus_->mutex);
  // The condition is checked before sleeping, so prompts begun earlier count. When the limit
  // passes, the number returned is below `n`.
  bus_->begun.wait_for(lock, std::chrono::seconds(kStartLimitSeconds), [&] { return bus_->prompts >= n; });
  return bus_->prompts;
}

TestPrompter::~TestPrompter() {
  // A source of its loop, so that the loop ends only once it runs, however late it started.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      bus_->loop, nullptr);
  g_source_attach(quit, bus_->context);
  g_source_unref(quit);
  // After the join no other thread uses bus_, so the rest needs no lock.
  thread_.join();
  // Taken down before its connection is closed and released; either may be missing when the
  // constructor failed partway.
  if (bus_->object) g_dbus_connection_unregister_object(bus_->connection, bus_->object);
  if (bus_->connection) {
    g_dbus_connection_close_sync(bus_->connection, nullptr, nullptr);
    g_object_unref(bus_->connection);
  }
  g_main_loop_unref(bus_->loop);
  g_main_context_unref(bus_->context);
  delete bus_;
}

}  // namespace mvs::test
