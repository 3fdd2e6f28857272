/*
 * Gives the calling thread mounts of its own and binds files over others in them.
 * enterPrivateNamespaces must come first, since a bindOver before it would act on mounts the
 * thread still shares. Both return errno's text on failure.
 */
#include "testsupport/private_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mvs::test {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeProcFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string enterPrivateNamespaces(int otherFlags) {
  // As root directly, else inside a user namespace that maps this user to root.
  if (::unshare(CLONE_NEWNS | otherFlags) != 0) {
    const int first = errno;
    // Read before the unshare: inside the new user namespace both ids show as unmapped.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | otherFlags) != 0) {
      // Reports the first refusal, whose errno the second call overwrote.
      errno = first;
      return errnoText("no namespaces of our own (unshare)");
    }
    // Without privilege, gid_map is writable only after setgroups is denied; user 1000 gives "0
    // 1000 1".
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return errnoText("no user mapping in the new user namespace");
  }
  // Nothing mounted from here on reaches the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("mounts not made private");
  return "";
}

std::string bindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return errnoText(target + " not replaced");
  return "";
}

}  // namespace mvs::test
