// The FFmpeg peer of the recorder benchmarks: the same MP4 a recorder makes, written straight
// against libav* with nothing around it. Header-only: only benchmark programs use it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/media/media_sample.h"
#include "testsupport/bench_recorder.h"

namespace mvs::test {

// Sizes are in pixels and bit rates in bits per second. The defaults leave every size and the
// video bit rate at 0, so a caller must set them before building a pipeline, whose crop divides by
// outH.
struct BarePipelineSettings {
  int srcW = 0, srcH = 0, outW = 0, outH = 0;
  int64_t bitRate = 0;
  // A one-second rate buffer at the bit rate, as a recorder that caps its rate sets it.
  bool capRate = false;
  // Written as a display matrix for the player to apply; the encoded pixels are not turned. 0
  // writes no matrix.
  int rotationDegrees = 0;
  // The rate of the AAC track, not of the samples handed to audio(), which are taken as 44100 Hz
  // mono.
  int audioRate = 22050;
  int64_t audioBitRate = 28000;
};

// A recorder's peer: the least code that makes the same MP4 with FFmpeg, the centred columns of
// BGRA frames scaled to the output, S16 audio resampled to AAC's rate.
class BarePipeline {
 public:
  // Opens both encoders, then the scaler, resampler and reusable frames, and writes the MP4 header
  // last, since the header needs both streams' parameters.
  BarePipeline(const std::string& path, const BarePipelineSettings& s) : s_(s) {
    avformat_alloc_output_context2(&fmt_, nullptr, "mp4", path.c_str());
    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_H264);
    v_ = avcodec_alloc_context3(vc);
    v_->width = s_.outW;
    v_->height = s_.outH;
    v_->pix_fmt = AV_PIX_FMT_YUV420P;
    // The 90 kHz clock of the video timestamps; video() converts nanoseconds to it.
    v_->time_base = {1, 90000};
    v_->framerate = {30, 1};
    v_->bit_rate = s_.bitRate;
    if (s_.capRate) {
      v_->rc_max_rate = s_.bitRate;
      v_->rc_buffer_size = int(s_.bitRate);
    }
    v_->gop_size = 30;
    // Without B-frames, packets leave the encoder in the order the frames are shown.
    v_->max_b_frames = 0;
    // MP4 keeps the codec headers once in the file header, so the encoder must put them in its
    // extradata instead of in the stream.
    v_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "profile", "baseline", 0);
    av_dict_set(&o, "preset", "veryfast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
    avcodec_open2(v_, vc, &o);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it still has to be
    // freed.
    av_dict_free(&o);
    vs_ = avformat_new_stream(fmt_, nullptr);
    vs_->time_base = v_->time_base;
    // Must follow avcodec_open2, which fills the extradata copied here.
    avcodec_parameters_from_context(vs_->codecpar, v_);
    if (s_.rotationDegrees)
      av_display_rotation_set(reinterpret_cast<int32_t*>(av_stream_new_side_data(vs_, AV_PKT_DATA_DISPLAYMATRIX, 36)),
                              s_.rotationDegrees);
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    a_ = avcodec_alloc_context3(ac);
    a_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a_->sample_rate = s_.audioRate;
    av_channel_layout_default(&a_->ch_layout, 1);
    a_->bit_rate = s_.audioBitRate;
    a_->time_base = {1, s_.audioRate};
    a_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avcodec_open2(a_, ac, nullptr);
    as_ = avformat_new_stream(fmt_, nullptr);
    as_->time_base = a_->time_base;
    avcodec_parameters_from_context(as_->codecpar, a_);
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLTP, s_.audioRate, &mono, AV_SAMPLE_FMT_S16, 44100, 0, nullptr);
    swr_init(swr_);
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, 4096);
    // For a 1280 × 720 source and a 480 × 640 output, cw is 720 * 480 / 640 = 540 and x0_ is (1280
    // - 540) / 2 = 370. Only columns are cut, so the source must be at least as wide in shape as
    // the output. The masks keep both values even.
    int cw = s_.srcH * s_.outW / s_.outH & ~1;  // the centred columns with the output's shape
    x0_ = (s_.srcW - cw) / 2 & ~1;
    sws_ = sws_getContext(cw, s_.srcH, AV_PIX_FMT_BGRA, s_.outW, s_.outH, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
    vf_ = av_frame_alloc();
    vf_->format = AV_PIX_FMT_YUV420P;
    vf_->width = s_.outW;
    vf_->height = s_.outH;
    av_frame_get_buffer(vf_, 0);
    af_ = av_frame_alloc();
    af_->format = AV_SAMPLE_FMT_FLTP;
    af_->sample_rate = s_.audioRate;
    av_channel_layout_copy(&af_->ch_layout, &a_->ch_layout);
    // The encoder sets frame_size when it opens, so this frame can only be sized after
    // avcodec_open2.
    af_->nb_samples = a_->frame_size;
    av_frame_get_buffer(af_, 0);
    pkt_ = av_packet_alloc();
    avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (avformat_write_header(fmt_, nullptr) < 0) std::fprintf(stderr, "bare pipeline: no header\n");
  }

  // Crops by starting x0_ pixels into each row, at 4 bytes a pixel, while the stride still steps
  // over whole source rows. Only the first plane is read, as BGRA of the height given in the
  // settings.
  void video(const mvs::platform::CameraFrame& f) {
    // The encoder may still hold a reference to the last picture; this gives the frame a buffer of
    // its own before it is overwritten.
    av_frame_make_writable(vf_);
    const uint8_t* src[1] = {f.planes[0].data.data() + x0_ * 4};
    int stride[1] = {f.planes[0].stride};
    sws_scale(sws_, src, stride, 0, f.height, vf_->data, vf_->linesize);
    // A frame at 33,333,333 ns gets pts 3000, a thirtieth of a second at 90 kHz.
    vf_->pts = av_rescale(f.timestampNs, 90000, 1'000'000'000);
    avcodec_send_frame(v_, vf_);
    drain(v_, vs_);
  }

  // Resamples the buffer and queues the result, because the number of samples that comes out
  // rarely matches the fixed count an AAC frame takes. What is left under one frame waits in the
  // FIFO for the next call.
  void audio(const mvs::platform::AudioBuffer& a) {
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
      // The encoder's time base is one sample, so the running sample count is the timestamp.
      apts_ += a_->frame_size;
      avcodec_send_frame(a_, af_);
      drain(a_, as_);
    }
  }

  // A null frame tells an encoder that no more input comes, and draining then yields the packets
  // it held back. Both must be drained before the trailer, which completes the file's index, and
  // the trailer must be written before the file is closed.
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
  BarePipelineSettings s_;
  // Writes out every packet the encoder has ready; receive returns nonzero when it wants more
  // input or is finished. Timestamps are rescaled because writing the header may change a stream's
  // time base.
  void drain(AVCodecContext* c, AVStream* s) {
    while (avcodec_receive_packet(c, pkt_) == 0) {
      av_packet_rescale_ts(pkt_, c->time_base, s->time_base);
      pkt_->stream_index = s->index;
      // Takes over the packet's data and leaves pkt_ blank, so the loop can reuse it without an
      // unref.
      av_interleaved_write_frame(fmt_, pkt_);
    }
  }

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext *v_ = nullptr, *a_ = nullptr;
  // Owned by fmt_ and freed with it.
  AVStream *vs_ = nullptr, *as_ = nullptr;
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame *vf_ = nullptr, *af_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int x0_ = 0;
  int64_t apts_ = 0;
};

// Pins the calling thread, and the threads it starts later (x264 counts the allowed CPUs), to `cpu`.
inline void pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // 0: this thread
}

// Prints BM_Recorder_<recorder> beside BM_Recorder_BareFfmpeg on the same `work`: per frame, their
// ratio and the recorder's frames per second against real time at 30 frames/s.
inline void printBesideBarePipeline(const BenchRecorder& reporter, const std::string& recorder, const char* work) {
  const auto* mine = reporter.find("BM_Recorder_" + recorder);
  const auto* peer = reporter.find("BM_Recorder_BareFfmpeg");
  // Either row may have been filtered out of the run, and the ratio needs a peer time above zero.
  if (!mine || !peer || peer->secondsPerOp <= 0) return;
  std::printf("\nper frame (%s, one core):\n", work);
  std::printf("  %s %8.3f ms   bare FFmpeg %8.3f ms   ratio %.3f (goal <= 1.15)\n", recorder.c_str(),
              mine->secondsPerOp * 1e3, peer->secondsPerOp * 1e3, mine->secondsPerOp / peer->secondsPerOp);
  // 90 frames/s prints as 3.00x, just at the goal.
  std::printf("  frames/s %.1f = %.2fx real time at 30 fps (goal >= 3)\n", mine->itemsPerSecond,
              mine->itemsPerSecond / 30);
}

}  // namespace mvs::test
