// A media file as a camera and a microphone: its video as BGRA frames and its audio as S16
// buffers, each with its own time stamp, handed out on a main loop at the pace of the file.
// On a ThreadLoop that is real time (the demo); on a ManualLoop a test steps through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_loop.h"
#include "platform/media/media_sample.h"

namespace mvs::platform {

class MediaFileSource {
 public:
  // nullopt when the file cannot be opened or has neither video nor audio.
  static std::unique_ptr<MediaFileSource> open(const std::string& path);
  ~MediaFileSource();
  MediaFileSource(const MediaFileSource&) = delete;
  MediaFileSource& operator=(const MediaFileSource&) = delete;

  bool hasVideo() const;
  bool hasAudio() const;
  int width() const;
  int height() const;

  // The next sample in time order, stamped with its time from the file's start plus
  // `baseNs`; nullopt at the end. Audio comes in the file's own rate and channel count.
  std::optional<MediaSample> next(int64_t baseNs = 0);

  // From now on plays only the file's span [startNs, endNs) (endNs <= 0: to the file's end),
  // from its start and over again each time it ends. Time stamps run on: after a jump or a
  // loop the next sample comes one frame after the last one given. False when the file cannot
  // seek (nothing changes then).
  bool playSegment(int64_t startNs, int64_t endNs = 0);

  // Delivers the samples on the loop, each at its time after this call (the first at once),
  // then calls `done`. stop() (on the loop) pauses delivery; a later start() goes on from there.
  // The source must outlive a run; the loop need not: once it has gone, delivery ends there.
  void start(MainLoop& loop, std::function<void(MediaSample)> handler, std::function<void()> done = {},
             int64_t baseNs = 0);
  void stop();

  struct Impl;

 private:
  explicit MediaFileSource(std::unique_ptr<Impl> impl);
  void fire(uint64_t run);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvs::platform
