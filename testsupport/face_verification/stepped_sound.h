// Speakers on loop time: each play lasts its file's decoded length on the ManualLoop and its
// completion runs there when it ends, so prompt chains keep their pace under the stepped
// capture. Every play, stop, end and volume change is logged with its loop time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/manual_loop.h"
#include "platform/media/sound_player.h"

namespace mvs::test {

class SteppedSoundSink : public platform::SoundSink {
 public:
  struct Event {
    enum Kind { Play, Stop, Finish, Volume } kind;
    std::string name;  // the file's name, without its folder
    std::chrono::milliseconds at;
    double volume = 1;  // the player's volume at the event
  };

  explicit SteppedSoundSink(platform::ManualLoop& loop);
  ~SteppedSoundSink() override;
  std::unique_ptr<platform::SoundPlayer> makePlayer() override;

  std::vector<Event> events() const;
  // Loop times at which `name` started playing, and those heard (volume above 0).
  std::vector<std::chrono::milliseconds> plays(const std::string& name) const;
  std::vector<std::chrono::milliseconds> heard(const std::string& name) const;
  void clear();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mvs::test
