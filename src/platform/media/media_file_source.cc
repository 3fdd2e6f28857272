#include "platform/media/media_file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <deque>

namespace mvs::platform {

struct MediaFileSource::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  int vstream = -1, astream = -1;
  SwsContext* sws = nullptr;
  Bytes scratch;  // the scaler's padded output
  SwrContext* swr = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  bool eof = false;
  std::deque<std::pair<int64_t, MediaSample>> ready;  // time from the start (ns), sample
  int64_t startPts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};

  // A segment played over and over, on a clock that runs on across jumps.
  bool looping = false;
  int64_t segStart = 0, segEnd = 0;  // the file's times; segEnd 0: its end
  int64_t offset = 0;                // added to the file's times
  int64_t lastVideo = INT64_MIN;     // the latest time stamps given
  int64_t audioEnd = INT64_MIN;      // where the audio given so far ends
  int64_t step = 33'333'333;         // one video frame

  // Delivery on a loop, reached through its link: the loop may go before the source.
  std::shared_ptr<LoopLink> loop;
  TimerId timer = 0;
  std::function<void(MediaSample)> handler;
  std::function<void()> done;
  std::optional<std::pair<int64_t, MediaSample>> pending;
  int64_t base = 0, firstNs = 0, scheduledMs = 0;
  uint64_t run = 0;

  ~Impl() {
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    sws_freeContext(sws);
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
  }

  static AVCodecContext* openDecoder(AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->pkt_timebase = st->time_base;  // lets the decoder move stamps past an encoder delay
    if (avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
      avcodec_free_context(&c);
      return nullptr;
    }
    return c;
  }

  // Nanoseconds from the stream's first sample, which both streams share as zero.
  int64_t timeOf(int64_t pts, AVStream* st) {
    int64_t first = fmt->start_time != AV_NOPTS_VALUE ? av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, st->time_base) : 0;
    return av_rescale_q(pts - first, st->time_base, {1, 1'000'000'000});
  }

  void takeVideo() {
    AVStream* st = fmt->streams[vstream];
    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                               frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return;
    // The scaler's SIMD paths store whole blocks of pixels, past the end of a row whose width
    // is not a multiple of the block (360 pixels is one): it writes rows padded to 64 bytes
    // into a scratch buffer with a padded tail, and the frame takes the rows without padding.
    const size_t row = size_t(frame->width) * 4, padded = (row + 63) & ~size_t(63);
    scratch.resize(padded * size_t(frame->height) + 64);
    uint8_t* dst[1] = {scratch.data()};
    int stride[1] = {int(padded)};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
    Bytes px(row * size_t(frame->height));
    for (int y = 0; y < frame->height; ++y)
      std::memcpy(px.data() + row * size_t(y), scratch.data() + padded * size_t(y), row);
    int64_t t = timeOf(frame->best_effort_timestamp, st);
    ready.emplace_back(t, MediaSample::of(std::make_shared<CameraFrame>(
                              CameraFrame::bgra(frame->width, frame->height, std::move(px), t + offset))));
  }

  void takeAudio() {
    AVStream* st = fmt->streams[astream];
    int channels = frame->ch_layout.nb_channels;
    if (!swr) {
      AVChannelLayout out;
      av_channel_layout_default(&out, channels);
      if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                              AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        swr_free(&swr);
        return;
      }
    }
    auto a = std::make_shared<AudioBuffer>();
    a->sampleRate = frame->sample_rate;
    a->channels = channels;
    a->samples.resize(size_t(frame->nb_samples) * size_t(channels));
    uint8_t* dst = reinterpret_cast<uint8_t*>(a->samples.data());
    int n = swr_convert(swr, &dst, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                        frame->nb_samples);
    if (n <= 0) return;
    a->samples.resize(size_t(n) * size_t(channels));
    int64_t t = timeOf(frame->best_effort_timestamp, st);
    a->timestampNs = t + offset;
    ready.emplace_back(t, MediaSample::of(AudioBufferPtr(a)));
  }

  void receive(AVCodecContext* dec, bool video) {
    while (avcodec_receive_frame(dec, frame) == 0) {
      if (video) takeVideo();
      else takeAudio();
      av_frame_unref(frame);
    }
  }

  // Decodes until a sample of each live stream is waiting (so the earliest can be told), or
  // the file ends.
  void fill() {
    auto have = [&](bool video) {
      for (auto& [t, s] : ready)
        if ((s.video != nullptr) == video) return true;
      return false;
    };
    while (!eof && ((vdec && !have(true)) || (adec && !have(false)))) {
      if (av_read_frame(fmt, pkt) < 0) {
        eof = true;
        if (vdec && avcodec_send_packet(vdec, nullptr) >= 0) receive(vdec, true);
        if (adec && avcodec_send_packet(adec, nullptr) >= 0) receive(adec, false);
        break;
      }
      if (pkt->stream_index == vstream && avcodec_send_packet(vdec, pkt) >= 0) receive(vdec, true);
      else if (pkt->stream_index == astream && avcodec_send_packet(adec, pkt) >= 0) receive(adec, false);
      av_packet_unref(pkt);
    }
  }

  bool seekTo(int64_t ns) {
    const int index = vstream >= 0 ? vstream : astream;
    AVStream* st = fmt->streams[index];
    int64_t first = fmt->start_time != AV_NOPTS_VALUE ? av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, st->time_base) : 0;
    if (av_seek_frame(fmt, index, first + av_rescale_q(ns, {1, 1'000'000'000}, st->time_base), AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    if (vdec) avcodec_flush_buffers(vdec);
    if (adec) avcodec_flush_buffers(adec);
    ready.clear();
    eof = false;
    return true;
  }

  // Back to the segment's start, one frame after the last sample given.
  bool rewind() {
    if (!seekTo(segStart)) return false;
    const int64_t next = vdec ? (lastVideo == INT64_MIN ? 0 : lastVideo + step) : std::max<int64_t>(0, audioEnd);
    offset = next - segStart;
    return true;
  }

  // The next sample in time order, with its time stamp as given.
  std::optional<std::pair<int64_t, MediaSample>> pop() {
    for (int pass = 0; pass < 2; ++pass) {
      for (;;) {
        fill();
        if (ready.empty()) break;
        auto best = ready.begin();
        for (auto it = ready.begin(); it != ready.end(); ++it)
          if (it->first < best->first) best = it;
        const int64_t t = best->first;
        MediaSample sample = std::move(best->second);
        ready.erase(best);
        if (looping && t < segStart) continue;  // decoded from the key frame before the start
        if (looping && segEnd > 0 && t >= segEnd) break;
        if (sample.video) {
          lastVideo = std::max(lastVideo, t + offset);
        } else {
          // A microphone's time never goes back: audio that would overlap what was given goes.
          if (t + offset < audioEnd) continue;
          audioEnd = t + offset + int64_t(sample.audio->frames()) * 1'000'000'000 / std::max(1, sample.audio->sampleRate);
        }
        return std::make_pair(t + offset, std::move(sample));
      }
      if (!looping || !rewind()) return std::nullopt;
    }
    return std::nullopt;  // an empty segment
  }
};

namespace {

MediaSample rebased(MediaSample s, int64_t baseNs) {
  if (baseNs == 0) return s;
  if (s.video) {
    auto f = std::make_shared<CameraFrame>(*s.video);
    f->timestampNs += baseNs;
    return MediaSample::of(CameraFramePtr(f));
  }
  auto a = std::make_shared<AudioBuffer>(*s.audio);
  a->timestampNs += baseNs;
  return MediaSample::of(AudioBufferPtr(a));
}

}  // namespace

std::unique_ptr<MediaFileSource> MediaFileSource::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  if (avformat_open_input(&impl->fmt, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  if (avformat_find_stream_info(impl->fmt, nullptr) < 0) return nullptr;
  impl->vstream = av_find_best_stream(impl->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  impl->astream = av_find_best_stream(impl->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (impl->vstream >= 0 && !(impl->vdec = Impl::openDecoder(impl->fmt->streams[impl->vstream]))) impl->vstream = -1;
  if (impl->astream >= 0 && !(impl->adec = Impl::openDecoder(impl->fmt->streams[impl->astream]))) impl->astream = -1;
  if (impl->vstream < 0 && impl->astream < 0) return nullptr;
  if (impl->vstream >= 0) {
    AVRational rate = impl->fmt->streams[impl->vstream]->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) impl->step = av_rescale_q(1, av_inv_q(rate), {1, 1'000'000'000});
  }
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  return std::unique_ptr<MediaFileSource>(new MediaFileSource(std::move(impl)));
}

MediaFileSource::MediaFileSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaFileSource::~MediaFileSource() { stop(); }

bool MediaFileSource::hasVideo() const { return impl_->vdec != nullptr; }
bool MediaFileSource::hasAudio() const { return impl_->adec != nullptr; }
int MediaFileSource::width() const { return impl_->vdec ? impl_->vdec->width : 0; }
int MediaFileSource::height() const { return impl_->vdec ? impl_->vdec->height : 0; }

bool MediaFileSource::playSegment(int64_t startNs, int64_t endNs) {
  Impl& d = *impl_;
  const int64_t start = d.segStart, end = d.segEnd;
  const bool looping = d.looping;
  d.segStart = std::max<int64_t>(0, startNs);
  d.segEnd = std::max<int64_t>(0, endNs);
  d.looping = true;
  if (!d.rewind()) {
    d.segStart = start;
    d.segEnd = end;
    d.looping = looping;
    return false;
  }
  if (d.pending) d.pending = d.pop();  // a run under way goes on in the segment
  return true;
}

std::optional<MediaSample> MediaFileSource::next(int64_t baseNs) {
  auto s = impl_->pop();
  if (!s) return std::nullopt;
  return rebased(std::move(s->second), baseNs);
}

void MediaFileSource::start(MainLoop& loop, std::function<void(MediaSample)> handler, std::function<void()> done,
                            int64_t baseNs) {
  stop();
  Impl& d = *impl_;
  d.loop = loop.link();
  d.handler = std::move(handler);
  d.done = std::move(done);
  d.base = baseNs;
  if (!d.pending) d.pending = d.pop();  // a stopped run goes on where it stopped
  d.firstNs = d.pending ? d.pending->first : 0;
  d.scheduledMs = 0;
  uint64_t run = ++d.run;
  d.timer = d.loop->postAfter(Duration(0), [this, run] { fire(run); });
}

void MediaFileSource::fire(uint64_t run) {
  Impl& d = *impl_;
  if (run != d.run) return;
  d.timer = 0;
  if (!d.pending) {
    if (auto done = std::move(d.done)) done();
    return;
  }
  MediaSample sample = rebased(std::move(d.pending->second), d.base);
  d.pending = d.pop();
  if (d.handler) d.handler(std::move(sample));
  if (run != d.run) return;  // the handler stopped the run
  // Due times count from the first sample, so millisecond timers never drift.
  int64_t dueMs = d.pending ? (d.pending->first - d.firstNs + 500'000) / 1'000'000 : d.scheduledMs;
  int64_t delay = std::max<int64_t>(0, dueMs - d.scheduledMs);
  d.scheduledMs += delay;
  d.timer = d.loop->postAfter(Duration(delay), [this, run] { fire(run); });
}

void MediaFileSource::stop() {
  Impl& d = *impl_;
  ++d.run;
  if (d.loop && d.timer) d.loop->cancel(d.timer);
  d.timer = 0;
}

}  // namespace mvs::platform
