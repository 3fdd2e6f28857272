// System sounds by number (the shutter is 1108). The process has one sink; Linux has no such
// sounds, so the default one only logs, and tests install a recording sink.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace mvs::platform {

class SystemSoundSink {
 public:
  virtual ~SystemSoundSink() = default;
  virtual void playSystemSound(int soundId) = 0;
};

class RecordingSystemSoundSink : public SystemSoundSink {
 public:
  void playSystemSound(int soundId) override;
  std::vector<int> played() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> played_;
};

// Plays through the installed sink (the logging one until a sink is installed).
void playSystemSound(int soundId);
// Installs a sink (null: the logging one); returns the previous.
std::shared_ptr<SystemSoundSink> setSystemSoundSink(std::shared_ptr<SystemSoundSink> sink);

}  // namespace mvs::platform
