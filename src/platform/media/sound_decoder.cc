/*
 * Turns compressed or raw sound files into interleaved S16 samples and converts S16 audio between
 * rates and channel counts, both through libswresample contexts built by makeSwr. decodeSoundFile
 * reads packets, drains the decoder after each one and appends the converted frames to one growing
 * buffer, then flushes first the decoder and then the converter. Resampler keeps one context
 * across calls, so the buffers of a stream must be passed in order, with flush() at its end.
 */
#include "platform/media/sound_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/log.h"

namespace mvs::platform {
namespace {

// The FFmpeg free functions take the address of a pointer and null it. These deleters pass the
// address of their own parameter, which lets unique_ptr own the objects.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The caller owns the result. A context that was allocated but fails to initialise is freed here,
// so the caller sees either a ready context or null.
SwrContext* makeSwr(AVChannelLayout inLayout, AVSampleFormat inFmt, int inRate,
                    AVChannelLayout outLayout, AVSampleFormat outFmt, int outRate) {
  SwrContext* s = nullptr;
  if (swr_alloc_set_opts2(&s, &outLayout, outFmt, outRate, &inLayout, inFmt, inRate, 0, nullptr) < 0)
    return nullptr;
  if (swr_init(s) < 0) {
    swr_free(&s);
    return nullptr;
  }
  return s;
}

}  // namespace

std::optional<AudioBuffer> decodeSoundFile(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  // Takes the audio stream FFmpeg ranks best and also fills in its decoder. Packets of other
  // streams, such as cover art, are read and dropped in the loop below.
  int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar) < 0)
    return std::nullopt;
  // With the packets' time base the decoder can move the stamps past an MP3's encoder delay
  // instead of warning that it cannot.
  dec->pkt_timebase = fmt->streams[stream]->time_base;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;
  int channels = dec->ch_layout.nb_channels;
  if (channels <= 0 || dec->sample_rate <= 0) return std::nullopt;
  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, channels);
  AudioBuffer out;
  out.sampleRate = dec->sample_rate;
  out.channels = channels;
  std::unique_ptr<SwrContext, SwrFreer> swr;
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  bool decodedAny = false;
  auto drain = [&]() -> bool {
    while (true) {
      int rc = avcodec_receive_frame(dec.get(), frame.get());
      // EAGAIN means the decoder wants another packet, EOF that it is fully flushed. Both end the
      // drain normally; other negative codes fail the whole decode.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      // Built from the first decoded frame, which states the real sample format and layout. Rate
      // and channel count stay as the decoder reported them, so usually only the sample format
      // changes.
      if (!swr) {
        swr.reset(makeSwr(frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate,
                          outLayout, AV_SAMPLE_FMT_S16, out.sampleRate));
        if (!swr) return false;
      }
      // cap is an upper bound in frames per channel. The buffer grows to it and is then cut to
      // what was written: in stereo, cap = 1200 and n = 1152 add 2400 values, then leave 2304.
      int cap = swr_get_out_samples(swr.get(), frame->nb_samples);
      size_t at = out.samples.size();
      out.samples.resize(at + size_t(cap) * size_t(channels));
      // Taken after the resize, which may have moved the storage.
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.samples.data() + at);
      int n = swr_convert(swr.get(), &dst, cap, const_cast<const uint8_t**>(frame->extended_data),
                          frame->nb_samples);
      if (n < 0) return false;
      out.samples.resize(at + size_t(n) * size_t(channels));
      decodedAny = true;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    bool mine = pkt->stream_index == stream;
    if (mine && avcodec_send_packet(dec.get(), pkt.get()) < 0) {
      av_packet_unref(pkt.get());
      continue;  // a damaged packet costs its own samples only
    }
    av_packet_unref(pkt.get());
    if (mine && !drain()) return std::nullopt;
  }
  // A null packet tells the decoder that the input has ended, so the last drain also gets the
  // frames it was holding back.
  avcodec_send_packet(dec.get(), nullptr);
  if (!drain() || !decodedAny) return std::nullopt;
  if (swr) {
    int cap = swr_get_out_samples(swr.get(), 0);
    if (cap > 0) {
      size_t at = out.samples.size();
      out.samples.resize(at + size_t(cap) * size_t(channels));
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.samples.data() + at);
      int n = swr_convert(swr.get(), &dst, cap, nullptr, 0);
      // Clamped before the cast: a negative error code turned into size_t would ask for an
      // enormous buffer.
      out.samples.resize(at + size_t(std::max(n, 0)) * size_t(channels));
    }
  }
  if (out.samples.empty()) return std::nullopt;
  return out;
}

Resampler::Resampler(int inRate, int inChannels, int outRate, int outChannels)
    : inRate_(inRate), inChannels_(inChannels), outRate_(outRate), outChannels_(outChannels) {
  // Bad arguments leave ctx_ null; ok() then reports false and run() returns empty buffers.
  if (inRate <= 0 || inChannels <= 0 || outRate <= 0 || outChannels <= 0) return;
  AVChannelLayout in, out;
  av_channel_layout_default(&in, inChannels);
  av_channel_layout_default(&out, outChannels);
  ctx_ = makeSwr(in, AV_SAMPLE_FMT_S16, inRate, out, AV_SAMPLE_FMT_S16, outRate);
}

Resampler::~Resampler() { swr_free(&ctx_); }

AudioBuffer Resampler::run(const uint8_t* const* in, int frames, int64_t timestampNs) {
  AudioBuffer out;
  out.sampleRate = outRate_;
  out.channels = outChannels_;
  out.timestampNs = timestampNs;
  if (!ctx_) return out;
  // The bound counts input still held from earlier calls as well as these frames. From 48000 to
  // 8000 Hz, 480 frames give about 80, though the first call may give fewer while the filter
  // fills.
  int cap = swr_get_out_samples(ctx_, frames);
  if (cap <= 0) return out;
  out.samples.resize(size_t(cap) * size_t(outChannels_));
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.samples.data());
  int n = swr_convert(ctx_, &dst, cap, const_cast<const uint8_t**>(in), frames);
  out.samples.resize(size_t(std::max(n, 0)) * size_t(outChannels_));
  return out;
}

AudioBuffer Resampler::convert(const AudioBuffer& in) {
  // Rejected before reaching the context, so a mismatched buffer does not disturb the filter
  // state.
  if (in.sampleRate != inRate_ || in.channels != inChannels_ || !in.valid()) {
    AudioBuffer empty;
    empty.sampleRate = outRate_;
    empty.channels = outChannels_;
    return empty;
  }
  const uint8_t* src = reinterpret_cast<const uint8_t*>(in.samples.data());
  return run(&src, int(in.frames()), in.timestampNs);
}

// Null input makes swr_convert give out its remaining samples. Their time stamp is 0, not a
// continuation of the stream's.
AudioBuffer Resampler::flush() { return run(nullptr, 0, 0); }

}  // namespace mvs::platform
