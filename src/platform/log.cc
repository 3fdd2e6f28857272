#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace mvs {
namespace {

// The sink and its lock live as long as the process: the library's workers may log while the
// process exits.
struct Sink {
  std::mutex mutex;
  LogSink sink;
};
Sink& g() {
  static auto* s = new Sink;
  return *s;
}
// Keys already named by logErrorOnce; lives as long as the process, as the sink does.
struct Named {
  std::mutex mutex;
  std::set<std::string> keys;
};
Named& named() {
  static auto* n = new Named;
  return *n;
}
std::atomic<int> g_level{static_cast<int>(std::getenv("MVS_LOG_DEBUG") ? LogLevel::Debug : LogLevel::Info)};

void defaultSink(LogLevel level, std::string_view tag, std::string_view message) {
  std::fprintf(stderr, "[%s] %.*s: %.*s\n", logLevelName(level), static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g().mutex);
  LogSink previous = std::move(g().sink);
  g().sink = std::move(sink);
  return previous;
}

void setLogLevel(LogLevel level) { g_level = static_cast<int>(level); }
LogLevel logLevel() { return static_cast<LogLevel>(g_level.load()); }

void log(LogLevel level, std::string_view tag, std::string_view message) {
  if (static_cast<int>(level) < g_level.load()) return;
  std::lock_guard<std::mutex> lock(g().mutex);
  if (g().sink) {
    g().sink(level, tag, message);
  } else {
    defaultSink(level, tag, message);
  }
}

void logErrorOnce(std::string_view tag, const std::string& key, std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(named().mutex);
    if (!named().keys.insert(key).second) return;
  }
  logError(tag, message);
}

LogCapture::LogCapture() : previousLevel_(logLevel()) {
  previous_ = setLogSink([this](LogLevel level, std::string_view tag, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(tag), std::string(message)});
  });
  setLogLevel(LogLevel::Debug);
}

LogCapture::~LogCapture() {
  setLogSink(std::move(previous_));
  setLogLevel(previousLevel_);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) {
    out += logLevelName(l.level);
    out += ' ';
    out += l.tag;
    out += ": ";
    out += l.message;
    out += '\n';
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace mvs
