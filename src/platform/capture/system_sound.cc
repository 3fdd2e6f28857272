#include "platform/capture/system_sound.h"

#include <string>

#include "platform/log.h"

namespace mvs::platform {
namespace {

class LoggingSink : public SystemSoundSink {
 public:
  void playSystemSound(int soundId) override { logDebug("sound", "system sound " + std::to_string(soundId)); }
};

std::mutex sinkMutex;
// Lives as long as the process: a worker may play a sound while the process exits.
std::shared_ptr<SystemSoundSink>& installedSoundSink() {
  static auto* s = new std::shared_ptr<SystemSoundSink>;
  return *s;
}

}  // namespace

void RecordingSystemSoundSink::playSystemSound(int soundId) {
  std::lock_guard lock(mutex_);
  played_.push_back(soundId);
}

std::vector<int> RecordingSystemSoundSink::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

void playSystemSound(int soundId) {
  std::shared_ptr<SystemSoundSink> sink;
  {
    std::lock_guard lock(sinkMutex);
    if (!installedSoundSink()) installedSoundSink() = std::make_shared<LoggingSink>();
    sink = installedSoundSink();
  }
  sink->playSystemSound(soundId);
}

std::shared_ptr<SystemSoundSink> setSystemSoundSink(std::shared_ptr<SystemSoundSink> sink) {
  std::lock_guard lock(sinkMutex);
  auto previous = std::move(installedSoundSink());
  installedSoundSink() = std::move(sink);
  return previous;
}

}  // namespace mvs::platform
