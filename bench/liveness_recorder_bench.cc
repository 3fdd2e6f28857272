// The liveness recorder on one core: 720×1280 BGRA camera frames and 44.1 kHz microphone audio
// through AVAssetWriteManager (374×666 H.264 Baseline + AAC, as on a 375×667 screen) beside a
// bare FFmpeg pipeline with the same settings written straight against libav*. Prints the
// per-frame cost of each and their ratio, frames per second against real time (30 fps), and
// the p99 cost of an append on the capture queue.

#include <benchmark/benchmark.h>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "liveness/AVAssetWriteManager.h"
#include "platform/manual_loop.h"
#include "platform/media/audio_generators.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mvs;

constexpr int kSrcW = 720, kSrcH = 1280, kFrames = 60, kOutW = 374, kOutH = 666;
constexpr int64_t kBitRate = 375 * 667;
constexpr int64_t kFrameNs = 33'333'333;

struct Fixture {
  std::vector<platform::CameraFramePtr> frames;
  std::vector<platform::AudioBufferPtr> audio;  // one per frame
  Fixture() {
    for (int i = 0; i < kFrames; ++i) {
      Bytes px(size_t(kSrcW) * kSrcH * 4);
      for (int y = 0; y < kSrcH; ++y)
        for (int x = 0; x < kSrcW; ++x) {
          uint8_t* p = &px[(size_t(y) * kSrcW + x) * 4];
          bool box = std::abs(x - 200 - i * 5) < 120 && std::abs(y - 500 - i * 3) < 160;
          p[0] = uint8_t(box ? 30 : x / 3 + i);
          p[1] = uint8_t(box ? 200 : y / 5);
          p[2] = uint8_t(box ? 90 : (x ^ y) & 0x3f);
          p[3] = 255;
        }
      frames.push_back(std::make_shared<platform::CameraFrame>(
          platform::CameraFrame::bgra(kSrcW, kSrcH, std::move(px), i * kFrameNs)));
    }
    auto sound = platform::makeTone(44100, 1, 2000, 440, 0.3);
    audio = platform::splitAudio(sound, 1470, 0);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// The peer: the least code that makes the same file with FFmpeg.
class BarePipeline {
 public:
  explicit BarePipeline(const std::string& path) {
    avformat_alloc_output_context2(&fmt_, nullptr, "mp4", path.c_str());
    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_H264);
    v_ = avcodec_alloc_context3(vc);
    v_->width = kOutW;
    v_->height = kOutH;
    v_->pix_fmt = AV_PIX_FMT_YUV420P;
    v_->time_base = {1, 90000};
    v_->framerate = {30, 1};
    v_->bit_rate = kBitRate;
    v_->gop_size = 30;
    v_->max_b_frames = 0;
    v_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "profile", "baseline", 0);
    av_dict_set(&o, "preset", "veryfast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
    avcodec_open2(v_, vc, &o);
    av_dict_free(&o);
    vs_ = avformat_new_stream(fmt_, nullptr);
    vs_->time_base = v_->time_base;
    avcodec_parameters_from_context(vs_->codecpar, v_);
    av_display_rotation_set(reinterpret_cast<int32_t*>(av_stream_new_side_data(vs_, AV_PKT_DATA_DISPLAYMATRIX, 36)), 90);
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    a_ = avcodec_alloc_context3(ac);
    a_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a_->sample_rate = 22050;
    av_channel_layout_default(&a_->ch_layout, 1);
    a_->bit_rate = 28000;
    a_->time_base = {1, 22050};
    a_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avcodec_open2(a_, ac, nullptr);
    as_ = avformat_new_stream(fmt_, nullptr);
    as_->time_base = a_->time_base;
    avcodec_parameters_from_context(as_->codecpar, a_);
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLTP, 22050, &mono, AV_SAMPLE_FMT_S16, 44100, 0, nullptr);
    swr_init(swr_);
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, 4096);
    int cw = kSrcH * kOutW / kOutH & ~1;  // the centred columns with the output's shape
    x0_ = (kSrcW - cw) / 2 & ~1;
    sws_ = sws_getContext(cw, kSrcH, AV_PIX_FMT_BGRA, kOutW, kOutH, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
    vf_ = av_frame_alloc();
    vf_->format = AV_PIX_FMT_YUV420P;
    vf_->width = kOutW;
    vf_->height = kOutH;
    av_frame_get_buffer(vf_, 0);
    af_ = av_frame_alloc();
    af_->format = AV_SAMPLE_FMT_FLTP;
    af_->sample_rate = 22050;
    av_channel_layout_copy(&af_->ch_layout, &a_->ch_layout);
    af_->nb_samples = a_->frame_size;
    av_frame_get_buffer(af_, 0);
    pkt_ = av_packet_alloc();
    avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (avformat_write_header(fmt_, nullptr) < 0) std::fprintf(stderr, "bare pipeline: no header\n");
  }

  void video(const platform::CameraFrame& f) {
    av_frame_make_writable(vf_);
    const uint8_t* src[1] = {f.planes[0].data.data() + x0_ * 4};
    int stride[1] = {f.planes[0].stride};
    sws_scale(sws_, src, stride, 0, f.height, vf_->data, vf_->linesize);
    vf_->pts = av_rescale(f.timestampNs, 90000, 1'000'000'000);
    avcodec_send_frame(v_, vf_);
    drain(v_, vs_);
  }

  void audio(const platform::AudioBuffer& a) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(a.samples.data());
    uint8_t* outBuf[1];
    std::vector<float> out(4096);
    outBuf[0] = reinterpret_cast<uint8_t*>(out.data());
    int n = swr_convert(swr_, outBuf, 4096, &in, int(a.frames()));
    av_audio_fifo_write(fifo_, reinterpret_cast<void**>(outBuf), n);
    while (av_audio_fifo_size(fifo_) >= a_->frame_size) {
      av_frame_make_writable(af_);
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(af_->data), a_->frame_size);
      af_->pts = apts_;
      apts_ += a_->frame_size;
      avcodec_send_frame(a_, af_);
      drain(a_, as_);
    }
  }

  ~BarePipeline() {
    avcodec_send_frame(v_, nullptr);
    drain(v_, vs_);
    avcodec_send_frame(a_, nullptr);
    drain(a_, as_);
    av_write_trailer(fmt_);
    avio_closep(&fmt_->pb);
    avcodec_free_context(&v_);
    avcodec_free_context(&a_);
    av_frame_free(&vf_);
    av_frame_free(&af_);
    av_packet_free(&pkt_);
    sws_freeContext(sws_);
    swr_free(&swr_);
    av_audio_fifo_free(fifo_);
    avformat_free_context(fmt_);
  }

 private:
  void drain(AVCodecContext* c, AVStream* s) {
    while (avcodec_receive_packet(c, pkt_) == 0) {
      av_packet_rescale_ts(pkt_, c->time_base, s->time_base);
      pkt_->stream_index = s->index;
      av_interleaved_write_frame(fmt_, pkt_);
    }
  }

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext *v_ = nullptr, *a_ = nullptr;
  AVStream *vs_ = nullptr, *as_ = nullptr;
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame *vf_ = nullptr, *af_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int x0_ = 0;
  int64_t apts_ = 0;
};

std::vector<double> appendMicros;

void pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // 0: this thread; threads it starts inherit it
}

void BM_Recorder_AVAssetWriteManager(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  platform::ManualLoop loop;
  for (auto _ : state) {
    auto r = AVAssetWriteManager::initWithURL(loop, dir.file("r.mp4"), 2, {375, 667});
    r->startWrite();
    for (int i = 0; i < kFrames; ++i) {
      r->appendSampleBuffer(platform::MediaSample::of(fx.frames[size_t(i)]), platform::MediaType::Video);
      r->appendSampleBuffer(platform::MediaSample::of(fx.audio[size_t(i)]), platform::MediaType::Audio);
      // Keep below the queue's bound so no frame is dropped: the same work as the peer's.
      if (i % 10 == 9) r->waitForWriteQueueForTesting();
    }
    r->stopWrite();
    r.reset();  // waits for the file to be finished
    loop.drain();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Recorder_BareFfmpeg(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  for (auto _ : state) {
    BarePipeline p(dir.file("b.mp4"));
    for (int i = 0; i < kFrames; ++i) {
      p.video(*fx.frames[size_t(i)]);
      p.audio(*fx.audio[size_t(i)]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The capture queue's side: appends at 30 fps from a thread on one core while the write
// queue encodes on another, as camera and encoder run on a phone.
void BM_Append_CaptureQueue(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  platform::ManualLoop loop;
  const int cpus = int(std::thread::hardware_concurrency());
  const int capture = sched_getcpu(), encoder = (capture + 1) % std::max(cpus, 1);
  for (auto _ : state) {
    std::shared_ptr<AVAssetWriteManager> r;
    std::thread([&] {
      pinThisThread(encoder);
      r = AVAssetWriteManager::initWithURL(loop, dir.file("a.mp4"), 2, {375, 667});
    }).join();
    r->startWrite();
    pinThisThread(capture);
    auto next = Clock::now();
    for (int i = 0; i < 3 * kFrames; ++i) {
      auto t0 = Clock::now();
      auto frame = std::make_shared<platform::CameraFrame>(*fx.frames[size_t(i % kFrames)]);
      const_cast<platform::CameraFrame&>(*frame).timestampNs = i * kFrameNs;
      auto audio = std::make_shared<platform::AudioBuffer>(*fx.audio[size_t(i % kFrames)]);
      audio->timestampNs = i * kFrameNs;
      t0 = Clock::now();
      r->appendSampleBuffer(platform::MediaSample::of(platform::CameraFramePtr(frame)), platform::MediaType::Video);
      auto t1 = Clock::now();
      r->appendSampleBuffer(platform::MediaSample::of(platform::AudioBufferPtr(audio)), platform::MediaType::Audio);
      auto t2 = Clock::now();
      appendMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      appendMicros.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      next += std::chrono::nanoseconds(kFrameNs);
      std::this_thread::sleep_until(next);
    }
    r->stopWrite();
    r.reset();
    loop.drain();
  }
}

BENCHMARK(BM_Append_CaptureQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Recorder_AVAssetWriteManager)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Recorder_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // One core for everything, the encoder's threads included (x264 counts the allowed CPUs).
  pinThisThread(sched_getcpu());
  av_log_set_level(AV_LOG_ERROR);
  fixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* mine = reporter.find("BM_Recorder_AVAssetWriteManager");
  const auto* peer = reporter.find("BM_Recorder_BareFfmpeg");
  if (mine && peer && peer->secondsPerOp > 0) {
    std::printf("\nper frame (720x1280 BGRA + audio -> 374x666 H.264 + AAC, one core):\n");
    std::printf("  AVAssetWriteManager %8.3f ms   bare FFmpeg %8.3f ms   ratio %.3f (goal <= 1.15)\n",
                mine->secondsPerOp * 1e3, peer->secondsPerOp * 1e3, mine->secondsPerOp / peer->secondsPerOp);
    std::printf("  frames/s %.1f = %.2fx real time at 30 fps (goal >= 3)\n", mine->itemsPerSecond,
                mine->itemsPerSecond / 30);
  }
  if (!appendMicros.empty()) {
    std::sort(appendMicros.begin(), appendMicros.end());
    auto at = [](double q) { return appendMicros[size_t(double(appendMicros.size() - 1) * q)]; };
    std::printf("  append on the capture queue (%zu): median %.2f us, p90 %.2f us, p99 %.2f us (goal < 50), max %.0f us\n",
                appendMicros.size(), at(0.5), at(0.9), at(0.99), appendMicros.back());
  }
  benchmark::Shutdown();
  return 0;
}
