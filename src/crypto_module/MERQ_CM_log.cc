// The module's log writers. Each entry is formatted in memory and appended with one write(),
// so concurrent entries never interleave within a line. The file is opened per entry, without
// following links, and created with mode 0600.

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "crypto_module/module_internal.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace merq::cm {

std::string resolveLogPath(const char* logFile) {
  if (logFile == nullptr || logFile[0] == '\0') return {};
  if (logFile[0] == '/') return logFile;
  return mvs::platform::dataRoot() + "/" + logFile;
}

}  // namespace merq::cm

namespace {

void appendEntry(const char* logFile, const std::string& entry) {
  std::string path = merq::cm::resolveLogPath(logFile);
  if (path.empty()) return;
  // Entries are only ever appended: what the file held stays whatever it holds. An entry that
  // cannot be written is named once in the library's log, not dropped unseen.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = fd < 0 ? errno : 0;
  const char* p = entry.data();
  size_t left = fd < 0 ? 0 : entry.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (error == 0) return;
  mvs::logErrorOnce("crypto_module", path,
                    "module log entry not written (" + std::string(std::strerror(error)) + "): " + path);
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// "[YYYY-MM-DD hh:mm:ss] File <source>; Line <n> # "
std::string header(const char* sourceFile, int32_t line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return format("[%d-%02d-%02d %02d:%02d:%02d] File %s; Line %d # ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, sourceFile ? sourceFile : "", line);
}

const char* orEmpty(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" void MERQ_CS_CryptoPR_DebugMessage(const char* logFile, const char* sourceFile, int32_t line,
                                              const char* message) {
  if (logFile == nullptr) return;
  appendEntry(logFile, header(sourceFile, line) + orEmpty(message) + "\n");
}

extern "C" void MERQ_CS_CryptoPR_DebugMessage2(const char* logFile, const char* sourceFile, int32_t line,
                                               const char* message, const char* text2) {
  if (logFile == nullptr) return;
  appendEntry(logFile, header(sourceFile, line) + orEmpty(message) + " " + orEmpty(text2) + "\n");
}

extern "C" void MERQ_CS_CryptoPR_DebugInt(const char* logFile, const char* sourceFile, int32_t line,
                                          const char* message, int64_t value) {
  if (logFile == nullptr) return;
  auto low = static_cast<uint32_t>(value);
  appendEntry(logFile, header(sourceFile, line) + orEmpty(message) +
                           format("%d:0x%X\n", static_cast<int32_t>(low), low));
}

extern "C" void MERQ_CS_CryptoPR_DebugValMessage(const char* logFile, const char* sourceFile, int32_t line,
                                                 const char* message, int64_t value1, int64_t value2, int64_t value3,
                                                 int64_t value4) {
  if (logFile == nullptr) return;
  appendEntry(logFile, header(sourceFile, line) + orEmpty(message) +
                           format("%d,%d,%d,%d\n", static_cast<int32_t>(value1), static_cast<int32_t>(value2),
                                  static_cast<int32_t>(value3), static_cast<int32_t>(value4)));
}

extern "C" void MERQ_CS_CryptoPR_DebugDumpData(const char* logFile, const unsigned char* data, uint64_t length,
                                               int64_t indent) {
  if (logFile == nullptr || (data == nullptr && length != 0)) return;
  int32_t width = static_cast<int32_t>(static_cast<uint32_t>(indent));
  std::string out;
  // A caller's indent can ask for gigabytes per line; an entry that cannot be built is
  // dropped like one that cannot be written, never thrown through the C interface.
  try {
    std::string pad(width > 0 ? static_cast<size_t>(width) : 0, ' ');
    out = "\n" + pad;
    static const char hex[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < length; ++i) {
      if (i != 0 && i % 16 == 0) out += "\n" + pad;
      out += hex[data[i] >> 4];
      out += hex[data[i] & 15];
      out += ' ';
    }
    out += "\n";
  } catch (const std::exception&) {
    return;
  }
  appendEntry(logFile, out);
}
