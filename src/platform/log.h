// The library's one logger. Lines go to a sink that the host (or a test) may replace; the
// default sink writes to standard error. No PIN, key, key segment or nonce may be logged.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mvs {

enum class LogLevel { Debug, Info, Warn, Error };

using LogSink = std::function<void(LogLevel level, std::string_view tag, std::string_view message)>;

// Replaces the sink; an empty function restores the default. Returns the previous sink.
LogSink setLogSink(LogSink sink);

// Lines below this level are dropped (default Info; Debug when MVS_LOG_DEBUG is set).
void setLogLevel(LogLevel level);
LogLevel logLevel();

void log(LogLevel level, std::string_view tag, std::string_view message);
inline void logDebug(std::string_view tag, std::string_view m) { log(LogLevel::Debug, tag, m); }
inline void logInfo(std::string_view tag, std::string_view m) { log(LogLevel::Info, tag, m); }
inline void logWarn(std::string_view tag, std::string_view m) { log(LogLevel::Warn, tag, m); }
inline void logError(std::string_view tag, std::string_view m) { log(LogLevel::Error, tag, m); }

const char* logLevelName(LogLevel level);

// Logs an error the first time this process sees `key` (a damaged file's path, say), so a fault
// read on every lookup is named once, not on each.
void logErrorOnce(std::string_view tag, const std::string& key, std::string_view message);

// Captures every line (at every level) while alive, restoring the previous sink and level on
// destruction. Used by tests to assert on what was logged, or on what was not.
class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string tag;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Every captured line as "LEVEL tag: message\n", for substring searches.
  std::string text() const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  LogSink previous_;
  LogLevel previousLevel_;
};

}  // namespace mvs
