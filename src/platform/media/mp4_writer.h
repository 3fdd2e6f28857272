// One MP4 file with an H.264 video track and an AAC audio track, written with FFmpeg's
// libraries. Not thread-safe: one owner calls it from one queue. The timeline starts at the
// first video frame, audio from before it left out, unless the owner starts it with
// startSession().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/image/camera_frame.h"
#include "platform/media/media_sample.h"

namespace mvs::platform {

struct Mp4WriterSettings {
  std::string path;
  int width = 0;  // even: 4:2:0 halves both sides
  int height = 0;
  int64_t videoBitRate = 0;
  int frameRate = 30;
  int keyFrameInterval = 30;
  // Degrees the player turns the picture by, stored as the track's display matrix.
  int rotationDegrees = 0;
  // False: an audio-only file, the size and frame settings unused.
  bool video = true;
  bool audio = true;
  int audioSampleRate = 22050;
  int audioChannels = 1;
  int64_t audioBitRate = 28000;
  // Encoder threads; 0 lets the encoder choose.
  int threads = 0;
  std::map<std::string, std::string> metadata;
  // Stores each metadata item under its own key (a 'keys' atom) so that any name, not only
  // the container's known tags, reads back as written.
  bool metadataAsKeys = false;
};

class Mp4Writer {
 public:
  // Opens the file and writes its header; on failure logs FFmpeg's reason, removes anything
  // written and returns null.
  static std::unique_ptr<Mp4Writer> create(const Mp4WriterSettings& settings);
  // Finishes the file when finish() was not called, so a writer never leaves a broken file.
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Scales the frame to fill the video size (cropping the longer side) and encodes it at its
  // own time stamp. False on an encoder or file error, or an invalid frame.
  bool writeVideo(const CameraFrame& frame);
  // The frame encoded at `timestampNs` in place of its own time stamp.
  bool writeVideo(const CameraFrame& frame, int64_t timestampNs);
  // Starts the timeline at `originNs` (before any sample); audio from then on is kept.
  void startSession(int64_t originNs);
  // Encodes S16 audio of any rate and channel count; true and nothing written before the
  // first video frame.
  bool writeAudio(const AudioBuffer& audio);
  // Drains the encoders and writes the trailer. True when the file is complete.
  bool finish();

  int64_t videoFrames() const;
  const Mp4WriterSettings& settings() const;

  struct Impl;

 private:
  explicit Mp4Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvs::platform
