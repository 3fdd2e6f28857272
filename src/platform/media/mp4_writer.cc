/*
 * Encodes camera frames as H.264 and PCM as AAC and muxes both into an MP4 file through FFmpeg.
 * create() opens the encoders and the file and writes the header; each video frame is then
 * cropped, scaled, timed and encoded, while audio is resampled and queued until it fills an
 * encoder frame. Both tracks count time from one origin, set by startSession() or else by the
 * first video frame, and audio that comes before it is dropped. A failed step is remembered and
 * later samples are refused. The tracks share one packet and nothing here locks, so calls on one
 * writer must not overlap.
 */
#include "platform/media/mp4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <mutex>

#include "platform/log.h"

namespace mvs::platform {
namespace {

constexpr const char* kMp4WriterLogTag = "media";
// The 90 kHz clock gives whole ticks at common rates: a frame at 30 fps lasts 3000.
constexpr AVRational kVideoTimeBase{1, 90000};

// FFmpeg's own warnings and errors go to the library's log; its chatter stays out.
void logFromFfmpeg(void* avcl, int level, const char* fmt, va_list args) {
  // FFmpeg's levels grow with verbosity, so a larger number is a less serious message.
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty()) log(level <= AV_LOG_ERROR ? LogLevel::Error : LogLevel::Warn, "ffmpeg", text);
}

std::string avError(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

AVPixelFormat avFormatOf(PixelFormat f) {
  switch (f) {
    case PixelFormat::NV12VideoRange: return AV_PIX_FMT_NV12;
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::BGR: return AV_PIX_FMT_BGR24;
    case PixelFormat::Gray: return AV_PIX_FMT_GRAY8;
  }
  return AV_PIX_FMT_NONE;
}

}  // namespace

// Owns the FFmpeg objects for one file. Members stay null until opened, so the destructor can
// clean up after an open() that stopped at any step.
struct Mp4Writer::Impl {
  Mp4WriterSettings s;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* venc = nullptr;
  AVCodecContext* aenc = nullptr;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  AVFrame* vframe = nullptr;
  AVFrame* aframe = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  // The input format swr was built for; audio() rebuilds it when a buffer differs.
  int swrInRate = 0, swrInChannels = 0;
  bool headerWritten = false, finished = false, failed = false;
  // -1 means not set yet. For lastVideoPts it also lets the first frame have time 0.
  int64_t originNs = -1, lastVideoPts = -1, videoCount = 0;
  int64_t audioNextPts = -1;  // in samples of the output rate

  ~Impl() {
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    av_frame_free(&vframe);
    av_frame_free(&aframe);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    // The streams belong to fmt and go with it. pb is still open here only if finishFile() did not
    // get to close it.
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  // Returns false so that callers can return its result directly. The failed flag stays set:
  // video() and audio() refuse from then on, and finishFile() reports failure.
  bool fail(const std::string& what, int rc) {
    logError(kMp4WriterLogTag, "MP4 " + what + " failed: " + avError(rc));
    failed = true;
    return false;
  }

  // Writes out the packets the encoder has ready. Needed after each frame sent, and after the null
  // frame that flushes the encoder.
  bool drain(AVCodecContext* enc, AVStream* st) {
    while (true) {
      int rc = avcodec_receive_packet(enc, pkt);
      // EAGAIN means the encoder wants more input and EOF that it is fully flushed; both are the
      // normal way out.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return fail("encoding", rc);
      if (enc == venc && pkt->duration == 0) pkt->duration = kVideoTimeBase.den / s.frameRate;
      // Writing the header may change the stream's time base, so stamps are converted from the
      // encoder's.
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      // The muxer takes over the packet's data and leaves pkt blank, ready for the next receive.
      rc = av_interleaved_write_frame(fmt, pkt);
      if (rc < 0) return fail("write", rc);
    }
  }

  // The tracks and metadata must be in place before the header is written. On failure it returns
  // at once and leaves the cleanup to the destructor.
  bool open() {
    int rc = avformat_alloc_output_context2(&fmt, nullptr, "mp4", s.path.c_str());
    if (rc < 0 || !fmt) return fail("container", rc);
    if (s.video && !openVideo()) return false;
    if (s.audio && !openAudio()) return false;
    pkt = av_packet_alloc();
    for (auto& [k, v] : s.metadata) av_dict_set(&fmt->metadata, k.c_str(), v.c_str(), 0);
    AVDictionary* muxOpts = nullptr;
    // Makes the muxer store tags under their own key names, beyond the fixed set it knows.
    if (s.metadataAsKeys) av_dict_set(&muxOpts, "movflags", "use_metadata_tags", 0);
    // A recording shows and lets hear a person: the file is the owner's alone from its first
    // byte, which FFmpeg's own open (mode 0666 less the umask) would not make it.
    const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open() counts only for a new file, so fchmod() also narrows one that
    // already existed.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      av_dict_free(&muxOpts);
      return fail("open " + s.path, AVERROR(err));
    }
    ::close(fd);
    if ((rc = avio_open(&fmt->pb, s.path.c_str(), AVIO_FLAG_WRITE)) < 0) {
      av_dict_free(&muxOpts);
      return fail("open " + s.path, rc);
    }
    // Options the muxer did not use are left in the dictionary, so it is freed whatever the
    // result.
    rc = avformat_write_header(fmt, &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) return fail("header", rc);
    headerWritten = true;
    return true;
  }

  bool openVideo() {
    int rc = 0;
    const AVCodec* vcodec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!vcodec) return fail("H.264 encoder lookup", AVERROR_ENCODER_NOT_FOUND);
    venc = avcodec_alloc_context3(vcodec);
    venc->width = s.width;
    venc->height = s.height;
    venc->pix_fmt = AV_PIX_FMT_YUV420P;
    venc->time_base = kVideoTimeBase;
    venc->framerate = {s.frameRate, 1};
    venc->bit_rate = s.videoBitRate;
    // A one-second buffer keeps even a short recording near its average rate.
    venc->rc_max_rate = s.videoBitRate;
    // The buffer size is an int, so a larger bit rate is clamped to fit.
    venc->rc_buffer_size = int(std::min<int64_t>(s.videoBitRate, INT32_MAX));
    venc->gop_size = s.keyFrameInterval;
    // Without B-frames, packets leave the encoder in display order.
    venc->max_b_frames = 0;
    venc->thread_count = s.threads;
    venc->profile = FF_PROFILE_H264_BASELINE;
    // MP4 keeps the codec's parameter sets in the header and not in the stream. The flag must be
    // set before the encoder is opened.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "baseline", 0);
    // Live capture: encode each frame as it comes, no look-ahead queue.
    av_dict_set(&opts, "preset", "veryfast", 0);
    // An encoder that lacks these options leaves them in opts, and opening does not fail for it.
    av_dict_set(&opts, "tune", "zerolatency", 0);
    rc = avcodec_open2(venc, vcodec, &opts);
    av_dict_free(&opts);
    if (rc < 0) return fail("H.264 encoder", rc);
    vst = avformat_new_stream(fmt, nullptr);
    if (!vst) return fail("video track", AVERROR(ENOMEM));
    vst->time_base = kVideoTimeBase;
    // Copied after avcodec_open2(), which fills in the parameter sets the header needs.
    avcodec_parameters_from_context(vst->codecpar, venc);
    if (s.rotationDegrees % 360 != 0) {
      // The pixels are not turned: this 3x3 matrix tells the player to rotate the picture.
      auto* m = reinterpret_cast<int32_t*>(
          av_stream_new_side_data(vst, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
      if (!m) return fail("display matrix", AVERROR(ENOMEM));
      av_display_rotation_set(m, double(s.rotationDegrees));
    }
    vframe = av_frame_alloc();
    vframe->format = venc->pix_fmt;
    vframe->width = s.width;
    vframe->height = s.height;
    // Allocates from the format and size set above. This one frame is reused for each picture.
    if ((rc = av_frame_get_buffer(vframe, 0)) < 0) return fail("frame", rc);
    return true;
  }

  bool openAudio() {
    int rc = 0;
    {
      const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
      if (!acodec) return fail("AAC encoder lookup", AVERROR_ENCODER_NOT_FOUND);
      aenc = avcodec_alloc_context3(acodec);
      aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
      aenc->sample_rate = s.audioSampleRate;
      av_channel_layout_default(&aenc->ch_layout, s.audioChannels);
      aenc->bit_rate = s.audioBitRate;
      aenc->profile = FF_PROFILE_AAC_LOW;
      // One tick is one sample, so audioNextPts serves as the time stamp without conversion.
      aenc->time_base = {1, s.audioSampleRate};
      if (fmt->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if ((rc = avcodec_open2(aenc, acodec, nullptr)) < 0) return fail("AAC encoder", rc);
      ast = avformat_new_stream(fmt, nullptr);
      if (!ast) return fail("audio track", AVERROR(ENOMEM));
      ast->time_base = aenc->time_base;
      avcodec_parameters_from_context(ast->codecpar, aenc);
      // Starting room for four encoder frames; the FIFO grows by itself when more is written.
      fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.audioChannels, aenc->frame_size * 4);
      aframe = av_frame_alloc();
      aframe->format = AV_SAMPLE_FMT_FLTP;
      aframe->sample_rate = s.audioSampleRate;
      av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
      aframe->nb_samples = aenc->frame_size;
      if ((rc = av_frame_get_buffer(aframe, 0)) < 0) return fail("audio frame", rc);
    }
    return true;
  }

  bool video(const CameraFrame& f, int64_t timestampNs) {
    // A refused frame does not set failed, so the next valid one can still be written.
    if (failed || finished || !f.valid() || !venc) return false;
    // Aspect fill: the centred part of the source with the output's shape.
    int cw = f.width, ch = f.height;
    // Source 1920x1080 into 720x1280: 1920 * 1280 exceeds 1080 * 720, so the width is cut to 1080
    // * 720 / 1280 = 607, then evened to 606. The 64-bit products avoid overflow.
    if (int64_t(cw) * s.height > int64_t(ch) * s.width) cw = int(int64_t(ch) * s.width / s.height);
    else ch = int(int64_t(cw) * s.height / s.width);
    cw = std::max(2, cw & ~1);
    ch = std::max(2, ch & ~1);
    // Offsets are even because one NV12 chroma sample covers 2x2 pixels; an odd start would shift
    // the colours. In the example x0 is 657, evened to 656.
    int x0 = ((f.width - cw) / 2) & ~1, y0 = ((f.height - ch) / 2) & ~1;
    AVPixelFormat pf = avFormatOf(f.format);
    // Reuses the scaler while the crop size and format stay the same, and replaces it when they
    // change.
    sws = sws_getCachedContext(sws, cw, ch, pf, s.width, s.height, AV_PIX_FMT_YUV420P,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return fail("scaler", AVERROR(EINVAL));
    const uint8_t* src[4] = {};
    int stride[4] = {};
    int bpp = f.format == PixelFormat::BGRA ? 4 : f.format == PixelFormat::BGR ? 3 : 1;
    src[0] = f.planes[0].data.data() + size_t(y0) * size_t(f.planes[0].stride) + size_t(x0 * bpp);
    stride[0] = f.planes[0].stride;
    if (f.format == PixelFormat::NV12VideoRange) {
      // The chroma plane has half the rows, but each pair of pixels takes two bytes (Cb, Cr), so
      // the byte offset is x0 itself.
      src[1] = f.planes[1].data.data() + size_t(y0 / 2) * size_t(f.planes[1].stride) + size_t(x0);
      stride[1] = f.planes[1].stride;
    }
    // The encoder may still hold the previous picture; this gives vframe a buffer of its own
    // before it is overwritten.
    int rc = av_frame_make_writable(vframe);
    if (rc < 0) return fail("frame", rc);
    sws_scale(sws, src, stride, 0, ch, vframe->data, vframe->linesize);
    if (originNs < 0) originNs = timestampNs;
    // A frame 33,333,333 ns after the origin rounds to 3000 ticks.
    int64_t pts = av_rescale(timestampNs - originNs, kVideoTimeBase.den, 1'000'000'000);
    if (pts < 0) return true;  // before the session started
    if (pts <= lastVideoPts) pts = lastVideoPts + 1;  // the muxer needs rising times
    lastVideoPts = pts;
    vframe->pts = pts;
    if ((rc = avcodec_send_frame(venc, vframe)) < 0) return fail("encoding", rc);
    // Frames from before the origin returned earlier and are not counted.
    ++videoCount;
    return drain(venc, vst);
  }

  // Sends the queued samples in blocks of the encoder's frame size. A shorter remainder waits for
  // more audio, unless flush is set: then it goes out as the last, short frame.
  bool sendAudioFrames(bool flush) {
    while (av_audio_fifo_size(fifo) >= (flush ? 1 : aenc->frame_size)) {
      int n = std::min(av_audio_fifo_size(fifo), aenc->frame_size);
      int rc = av_frame_make_writable(aframe);
      if (rc < 0) return fail("audio frame", rc);
      aframe->nb_samples = n;
      av_audio_fifo_read(fifo, reinterpret_cast<void**>(aframe->data), n);
      aframe->pts = audioNextPts;
      // Time moves on by the samples sent, so consecutive frames join without gap or overlap.
      audioNextPts += n;
      if ((rc = avcodec_send_frame(aenc, aframe)) < 0) return fail("audio encoding", rc);
      if (!drain(aenc, ast)) return false;
    }
    return true;
  }

  bool audio(const AudioBuffer& a) {
    if (failed || finished || !a.valid()) return false;
    // Audio without a track, or before the origin is known, is dropped and still counts as
    // success.
    if (!aenc || originNs < 0) return true;
    size_t skip = 0;
    if (a.timestampNs < originNs) {
      // Cuts the part before the origin: a 48000 Hz buffer that starts 10 ms early loses 480
      // frames.
      skip = size_t(av_rescale(originNs - a.timestampNs, a.sampleRate, 1'000'000'000));
      if (skip >= a.frames()) return true;
    }
    if (!swr || swrInRate != a.sampleRate || swrInChannels != a.channels) {
      swr_free(&swr);
      AVChannelLayout in;
      av_channel_layout_default(&in, a.channels);
      int rc = swr_alloc_set_opts2(&swr, &aenc->ch_layout, AV_SAMPLE_FMT_FLTP, s.audioSampleRate,
                                   &in, AV_SAMPLE_FMT_S16, a.sampleRate, 0, nullptr);
      if (rc < 0 || (rc = swr_init(swr)) < 0) return fail("resampler", rc);
      swrInRate = a.sampleRate;
      swrInChannels = a.channels;
    }
    if (audioNextPts < 0) {
      int64_t startNs = a.timestampNs + int64_t(skip) * 1'000'000'000 / a.sampleRate;
      // Only the first audio kept is placed by its stamp: 500 ms after the origin at 48000 Hz
      // gives 24000.
      audioNextPts = av_rescale(startNs - originNs, s.audioSampleRate, 1'000'000'000);
    }
    const uint8_t* in = reinterpret_cast<const uint8_t*>(a.samples.data() + skip * size_t(a.channels));
    int inFrames = int(a.frames() - skip);
    // An upper bound that includes samples the resampler still holds from earlier calls.
    int cap = swr_get_out_samples(swr, inFrames);
    uint8_t** out = nullptr;
    if (av_samples_alloc_array_and_samples(&out, nullptr, s.audioChannels, cap, AV_SAMPLE_FMT_FLTP, 0) < 0)
      return fail("audio buffer", AVERROR(ENOMEM));
    int n = swr_convert(swr, out, cap, &in, inFrames);
    if (n > 0) av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), n);
    // Two allocations: the sample block, then the array of plane pointers. Both are freed before n
    // is checked, so an error does not leak them.
    av_freep(&out[0]);
    av_freep(&out);
    if (n < 0) return fail("resampling", n);
    return sendAudioFrames(false);
  }

  // Flushes the encoders and closes the file. A repeated call does no work and returns whether
  // anything has failed, so finish() followed by the destructor is fine.
  bool finishFile() {
    if (finished) return !failed;
    finished = true;
    // A trailer may be written only after a header.
    if (!headerWritten) return false;
    bool ok = !failed;
    // The null frame starts the flush. drain() stands before `&& ok` so that it runs even after an
    // earlier failure.
    if (venc && avcodec_send_frame(venc, nullptr) >= 0) ok = drain(venc, vst) && ok;
    // Still negative when no audio was kept, and then there is nothing to flush.
    if (aenc && audioNextPts >= 0) {
      ok = sendAudioFrames(true) && ok;
      if (avcodec_send_frame(aenc, nullptr) >= 0) ok = drain(aenc, ast) && ok;
    }
    // Written even after a failure, since the trailer holds the index without which an MP4 cannot
    // be played.
    int rc = av_write_trailer(fmt);
    if (rc < 0) ok = fail("trailer", rc);
    // Sets pb to null, so the destructor does not close it again.
    rc = avio_closep(&fmt->pb);
    if (rc < 0) ok = fail("close", rc);
    return ok;
  }
};

std::unique_ptr<Mp4Writer> Mp4Writer::create(const Mp4WriterSettings& settings) {
  static std::once_flag logRouted;
  // FFmpeg has one log callback for the whole process, so it is set once.
  std::call_once(logRouted, [] { av_log_set_callback(logFromFfmpeg); });
  auto impl = std::make_unique<Impl>();
  impl->s = settings;
  // Sizes must be even because the 4:2:0 output has one chroma sample for each 2x2 pixels.
  if (settings.video && (settings.width <= 0 || settings.height <= 0 || settings.width % 2 ||
                         settings.height % 2 || settings.frameRate <= 0)) {
    logError(kMp4WriterLogTag, "MP4 settings refused: sizes must be even and positive");
    return nullptr;
  }
  if (!impl->open()) {
    impl.reset();  // closes the file before it is removed
    std::error_code ec;
    // With an error code, a failed removal does not throw.
    std::filesystem::remove(settings.path, ec);
    return nullptr;
  }
  return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(impl)));
}

Mp4Writer::Mp4Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Completes the file when finish() was not called, but the result is lost; call finish() to learn
// of errors.
Mp4Writer::~Mp4Writer() { impl_->finishFile(); }
bool Mp4Writer::writeVideo(const CameraFrame& frame) { return impl_->video(frame, frame.timestampNs); }
bool Mp4Writer::writeVideo(const CameraFrame& frame, int64_t timestampNs) {
  return impl_->video(frame, timestampNs);
}
void Mp4Writer::startSession(int64_t originNs) {
  // The first origin stands, whether set here or by a video frame: moving it would shift the
  // samples that follow.
  if (impl_->originNs < 0) impl_->originNs = originNs;
}
bool Mp4Writer::writeAudio(const AudioBuffer& audio) { return impl_->audio(audio); }
bool Mp4Writer::finish() { return impl_->finishFile(); }
int64_t Mp4Writer::videoFrames() const { return impl_->videoCount; }
const Mp4WriterSettings& Mp4Writer::settings() const { return impl_->s; }

}  // namespace mvs::platform
