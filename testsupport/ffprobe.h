// Reads media files back with the ffprobe and ffmpeg programs, an outside view of what our
// writer and generators produced.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvs::test {

// ffprobe's JSON (-show_format -show_streams, plus the given extra arguments); nullopt when
// the program fails or the file is no media file.
std::optional<nlohmann::json> ffprobe(const std::string& path, const std::string& extra = "");

// The first stream of a type ("video" / "audio") in an ffprobe answer; null when absent.
nlohmann::json streamOf(const nlohmann::json& probe, const std::string& type);

// Presentation times (seconds) of the video packets and whether each is a key frame.
struct PacketInfo {
  double pts = 0;
  bool key = false;
};
std::vector<PacketInfo> videoPackets(const std::string& path);

// A video frame as a player shows it: decoded by ffmpeg, turned by the track's display matrix,
// in grey.
struct ShownFrame {
  int width = 0, height = 0;
  std::string gray;  // width * height bytes, rows top to bottom
  int at(int x, int y) const {
    return static_cast<unsigned char>(gray[size_t(y) * size_t(width) + size_t(x)]);
  }
  // The mean grey of the rows [from, to).
  double rowsMean(int from, int to) const;
};
// The first video frame; nullopt when ffmpeg cannot decode one.
std::optional<ShownFrame> firstFrameAsShown(const std::string& path);

// True when ffmpeg decodes every frame of the file without an error message.
bool decodesCleanly(const std::string& path);

// Runs a shell command; its standard output, and the exit status in *status.
std::string run(const std::string& command, int* status = nullptr);

}  // namespace mvs::test
