#include "platform/media/audio_generators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

namespace mvs::platform {
namespace {

AudioBuffer blank(int sampleRate, int channels, int ms) {
  AudioBuffer a;
  a.sampleRate = sampleRate;
  a.channels = channels;
  if (sampleRate > 0 && channels > 0 && ms > 0)
    a.samples.assign(size_t(int64_t(sampleRate) * ms / 1000) * size_t(channels), 0);
  return a;
}

int16_t toS16(double v) {
  return int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}

void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff));
  put16(s, uint16_t(v >> 16));
}
uint32_t get32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t get16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

}  // namespace

AudioBuffer makeSilence(int sampleRate, int channels, int ms) { return blank(sampleRate, channels, ms); }

AudioBuffer makeTone(int sampleRate, int channels, int ms, double hz, double amplitude) {
  AudioBuffer a = blank(sampleRate, channels, ms);
  for (size_t f = 0; f < a.frames(); ++f) {
    int16_t v = toS16(amplitude * std::sin(2 * std::numbers::pi * hz * double(f) / sampleRate));
    for (int c = 0; c < channels; ++c) a.samples[f * size_t(channels) + size_t(c)] = v;
  }
  return a;
}

AudioBuffer makeNoise(int sampleRate, int channels, int ms, double amplitude, uint32_t seed) {
  AudioBuffer a = blank(sampleRate, channels, ms);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (auto& s : a.samples) s = toS16(amplitude * d(rng));
  return a;
}

AudioBuffer concat(AudioBuffer a, const AudioBuffer& b) {
  if (a.sampleRate != b.sampleRate || a.channels != b.channels) return a;
  a.samples.insert(a.samples.end(), b.samples.begin(), b.samples.end());
  return a;
}

bool writeWav(const std::string& path, const AudioBuffer& audio) {
  if (!audio.valid()) return false;
  uint32_t dataBytes = uint32_t(audio.samples.size() * 2);
  std::string s = "RIFF";
  put32(s, 36 + dataBytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, uint16_t(audio.channels));
  put32(s, uint32_t(audio.sampleRate));
  put32(s, uint32_t(audio.sampleRate * audio.channels * 2));
  put16(s, uint16_t(audio.channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, dataBytes);
  for (int16_t v : audio.samples) put16(s, uint16_t(v));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(s.data(), std::streamsize(s.size()));
  return bool(out);
}

std::optional<AudioBuffer> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  AudioBuffer a;
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= s.size();) {
    std::string id = s.substr(at, 4);
    size_t len = get32(s, at + 4);
    size_t body = at + 8;
    if (len > s.size() - body) len = s.size() - body;  // a truncated last chunk reads what is there
    if (id == "fmt " && len >= 16) {
      if (get16(s, body) != 1 || get16(s, body + 14) != 16) return std::nullopt;
      a.channels = get16(s, body + 2);
      a.sampleRate = int(get32(s, body + 4));
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      a.samples.resize(len / 2);
      for (size_t i = 0; i < a.samples.size(); ++i) a.samples[i] = int16_t(get16(s, body + 2 * i));
      if (!a.valid()) return std::nullopt;
      return a;
    }
    at = body + len + (len & 1);
  }
  return std::nullopt;
}

std::vector<AudioBufferPtr> splitAudio(const AudioBuffer& audio, size_t frames, int64_t startNs) {
  std::vector<AudioBufferPtr> out;
  if (!audio.valid() || frames == 0) return out;
  size_t ch = size_t(audio.channels);
  for (size_t f = 0; f < audio.frames(); f += frames) {
    auto b = std::make_shared<AudioBuffer>();
    b->sampleRate = audio.sampleRate;
    b->channels = audio.channels;
    size_t n = std::min(frames, audio.frames() - f);
    b->samples.assign(audio.samples.begin() + long(f * ch), audio.samples.begin() + long((f + n) * ch));
    b->timestampNs = startNs + int64_t(f) * 1'000'000'000 / audio.sampleRate;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace mvs::platform
