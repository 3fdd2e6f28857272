/*
 * Checks media files by running the ffprobe and ffmpeg command line tools and reading what they
 * print. Each check builds a shell command with the path quoted, passes it to run() and parses the
 * text, JSON or image bytes that come back. Both tools must be on the PATH.
 */
#include "testsupport/ffprobe.h"

#include <cstdio>
#include <sys/wait.h>

namespace mvs::test {
namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// The command goes to the shell as it stands, so callers must quote whatever could hold spaces or
// quotes.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A command ended by a signal has no exit code and is reported as -1, like one that couldn't be
  // started.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::optional<nlohmann::json> ffprobe(const std::string& path, const std::string& extra) {
  int status = 0;
  std::string out = run("ffprobe -v error -print_format json -show_format -show_streams " + extra +
                            " " + quote(path) + " 2>/dev/null",
                        &status);
  if (status != 0) return std::nullopt;
  // Parsing with exceptions off gives a discarded value for bad text, which is turned into nullopt
  // below.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

nlohmann::json streamOf(const nlohmann::json& probe, const std::string& type) {
  for (auto& s : probe.value("streams", nlohmann::json::array()))
    if (s.value("codec_type", "") == type) return s;
  return nullptr;
}

std::vector<PacketInfo> videoPackets(const std::string& path) {
  std::vector<PacketInfo> out;
  std::string text = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                         "-of csv=p=0 " + quote(path) + " 2>/dev/null");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // A line such as 0.033333,K__ gives the time 0.033333 and a key frame; the K is looked for
    // only after the comma.
    out.push_back({std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
  }
  return out;
}

double ShownFrame::rowsMean(int from, int to) const {
  double sum = 0;
  for (int y = from; y < to; ++y)
    for (int x = 0; x < width; ++x) sum += at(x, y);
  // An empty range gives 0 instead of a division by zero.
  return to > from ? sum / (double(to - from) * width) : 0;
}

std::optional<ShownFrame> firstFrameAsShown(const std::string& path) {
  // ffmpeg applies the display matrix as it decodes (-autorotate is on by default); a PGM
  // says its own size.
  int status = 0;
  std::string pgm = run("ffmpeg -v error -nostdin -i " + quote(path) +
                            " -frames:v 1 -pix_fmt gray -f image2pipe -c:v pgm - 2>/dev/null",
                        &status);
  ShownFrame f;
  int maxValue = 0, used = 0;
  if (status != 0 ||
      std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &f.width, &f.height, &maxValue, &used) != 3 ||
      maxValue != 255 || f.width <= 0 || f.height <= 0)
    return std::nullopt;
  // The header ends with a single whitespace byte after the maximum value. For a 480 by 640 frame
  // 14 characters are read, so the pixels start at byte 15.
  const size_t size = size_t(f.width) * size_t(f.height), start = size_t(used) + 1;
  if (pgm.size() < start + size) return std::nullopt;
  f.gray = pgm.substr(start, size);
  return f;
}

bool decodesCleanly(const std::string& path) {
  int status = 0;
  std::string err = run("ffmpeg -v error -nostdin -i " + quote(path) + " -f null - 2>&1", &status);
  // The exit code alone isn't enough, as ffmpeg can report damaged frames and still exit with 0;
  // its messages are captured through 2>&1 and must be empty too.
  return status == 0 && err.empty();
}

}  // namespace mvs::test
