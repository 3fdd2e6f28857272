/*
 * Makes a short test video of a face from a single photo, with known movements at known times.
 * Each frame is the cropped photo warped or painted over according to hand-placed marks; the
 * frames go through the MP4 writer with a hum as sound, and a JSON sidecar records the segments'
 * times. The cached entry point makes the pair in a directory of its own, moves it into place and
 * reads it back through the sidecar. Separately, an engine factory wraps the default aligner so
 * that a test can shut the eyes by a flag.
 */
#include "testsupport/liveness/face_video.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/media/mp4_writer.h"
#include "testsupport/left_by_gone_makers.h"

namespace mvs::test {
namespace {

constexpr int kFps = 30;
constexpr int kSegmentFrames = 60;  // two seconds, a whole number of key frame intervals
// The order is the video's timeline: neutral takes 0 to 2 s, mouth 2 to 4, head 4 to 6 and blink 6
// to 8.
const char* const kSegments[] = {"neutral", "mouth", "head", "blink"};
// Frame numbers within the segment, not the video: two blinks of three frames, a tenth of a second
// each.
const std::vector<int> kBlinkClosed = {20, 21, 22, 50, 51, 52};

FaceMarks shifted(FaceMarks m, cv::Point2f by) {
  for (cv::Point2f* p : {&m.rightEye, &m.leftEye, &m.noseBridge, &m.noseTip, &m.mouthRight, &m.mouthLeft,
                         &m.upperLip, &m.lowerLip, &m.chin, &m.faceRight, &m.faceLeft, &m.forehead,
                         &m.cheekRight, &m.cheekLeft})
    *p += by;
  return m;
}

// The order matters more than the points: piecewiseAffine pairs its two lists by index, so both
// must come from here.
std::vector<cv::Point2f> pointsOf(const FaceMarks& m, cv::Size size) {
  // The last pixel is at size - 1, so the border points lie on the picture and not beside it.
  const float w = float(size.width - 1), h = float(size.height - 1);
  const cv::Point2f mouth = (m.upperLip + m.lowerLip) * 0.5f;
  return {m.rightEye, m.leftEye, m.noseBridge, m.noseTip, m.mouthRight, m.mouthLeft, m.upperLip, m.lowerLip,
          m.chin, m.faceRight, m.faceLeft, m.forehead, m.cheekRight, m.cheekLeft, mouth,
          // The frame's edge stays put.
          {0, 0}, {w / 2, 0}, {w, 0}, {0, h / 2}, {w, h / 2}, {0, h}, {w / 2, h}, {w, h}};
}

// Moves the picture so that `from` lands on `to`, triangle by triangle.
cv::Mat piecewiseAffine(const cv::Mat& src, const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to) {
  // The target points are triangulated, since the remapping below asks for each output pixel where
  // it comes from. The margin of two pixels keeps the border points strictly inside the rectangle;
  // Subdiv2D refuses points outside it.
  cv::Subdiv2D subdiv(cv::Rect(-2, -2, src.cols + 4, src.rows + 4));
  for (const auto& p : to) subdiv.insert(p);
  std::vector<cv::Vec6f> triangles;
  subdiv.getTriangleList(triangles);
  // Subdiv2D gives triangles as coordinates, so each corner is matched back to its index. Corners
  // that are none of our points give -1.
  auto indexOf = [&](cv::Point2f p) {
    for (size_t i = 0; i < to.size(); ++i)
      if (std::hypot(to[i].x - p.x, to[i].y - p.y) < 0.01f) return int(i);
    return -1;
  };
  // The maps start as the identity, so pixels in no moved triangle keep their place. The label
  // holds the number of the last triangle drawn over a pixel.
  cv::Mat mapX(src.size(), CV_32F), mapY(src.size(), CV_32F), label(src.size(), CV_32S, cv::Scalar(-1));
  for (int y = 0; y < src.rows; ++y) {
    float* mx = mapX.ptr<float>(y);
    float* my = mapY.ptr<float>(y);
    for (int x = 0; x < src.cols; ++x) {
      mx[x] = float(x);
      my[x] = float(y);
    }
  }
  auto still = [&](int i) { return from[size_t(i)] == to[size_t(i)]; };
  int n = 0;
  for (const auto& t : triangles) {
    int a = indexOf({t[0], t[1]}), b = indexOf({t[2], t[3]}), c = indexOf({t[4], t[5]});
    if (a < 0 || b < 0 || c < 0) continue;  // a triangle of the subdivision's outer frame
    if (still(a) && still(b) && still(c)) continue;  // maps to itself
    const cv::Point2f dst[3] = {to[size_t(a)], to[size_t(b)], to[size_t(c)]};
    const cv::Point2f back[3] = {from[size_t(a)], from[size_t(b)], from[size_t(c)]};
    // The transform runs from the target triangle back to the source one, the direction remap
    // needs.
    const cv::Mat m = cv::getAffineTransform(dst, back);
    std::vector<cv::Point> poly;
    for (const auto& p : dst) poly.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
    // Neighbouring triangles share their edge pixels once rounded. The later one takes the label
    // and overwrites the map there, so each such pixel ends with one triangle's transform.
    cv::fillConvexPoly(label, poly, cv::Scalar(n));
    // Clipped to the picture, so the row pointers below stay in range.
    const cv::Rect box = cv::boundingRect(poly) & cv::Rect(0, 0, src.cols, src.rows);
    const double* r0 = m.ptr<double>(0);
    const double* r1 = m.ptr<double>(1);
    for (int y = box.y; y < box.y + box.height; ++y) {
      const int* l = label.ptr<int>(y);
      float* mx = mapX.ptr<float>(y);
      float* my = mapY.ptr<float>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        if (l[x] != n) continue;
        mx[x] = float(r0[0] * x + r0[1] * y + r0[2]);
        my[x] = float(r1[0] * x + r1[1] * y + r1[2]);
      }
    }
    ++n;
  }
  cv::Mat out;
  cv::remap(src, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// Lips moved apart by `apart` mouth widths each (towards each other when negative), the chin
// following the lower lip; an opened mouth shows a dark gap.
cv::Mat mouthFrame(const cv::Mat& photo, const FaceMarks& m, float apart) {
  // With a mouth 40 pixels wide and apart 0.25, push is 10: each lip moves 10 pixels and the chin
  // goes down 6. A negative push brings the lips together and leaves the chin alone.
  const float push = apart * m.mouthWidth();
  FaceMarks to = m;
  to.upperLip.y -= push;
  to.lowerLip.y += push;
  to.chin.y += std::max(0.f, push) * 0.6f;
  cv::Mat out = piecewiseAffine(photo, pointsOf(m, photo.size()), pointsOf(to, photo.size()));
  // Pressed lips, and lips moved by a pixel or less, get no gap. The ellipse's half height is 0.8
  // of push, so it stays inside the moved lip marks.
  if (push > 1) {
    const cv::Point2f centre = (to.upperLip + to.lowerLip) * 0.5f;
    cv::ellipse(out, centre, cv::Size(int(0.38f * m.mouthWidth()), int(0.8f * push)), 0, 0, 360,
                cv::Scalar(30, 20, 40), -1, cv::LINE_AA);
  }
  return out;
}

// The head turned by `turn` (-1 to 1 of the full travel): the nose leads, the mouth follows a
// little, the eyes and the outline stay.
cv::Mat headFrame(const cv::Mat& photo, const FaceMarks& m, float noseShift, float turn) {
  // With a mouth 40 pixels wide, noseShift 0.5 and turn 1, the nose tip moves 20 pixels, the
  // bridge 8, the mouth 4 and the chin 2. These differences make the turn; one equal shift would
  // only slide the face.
  const float dx = turn * noseShift * m.mouthWidth();
  FaceMarks to = m;
  to.noseTip.x += dx;
  to.noseBridge.x += 0.4f * dx;
  for (cv::Point2f* p : {&to.upperLip, &to.lowerLip, &to.mouthRight, &to.mouthLeft}) p->x += 0.2f * dx;
  to.chin.x += 0.1f * dx;
  return piecewiseAffine(photo, pointsOf(m, photo.size()), pointsOf(to, photo.size()));
}

// Both eyes painted shut: skin from the cheek over the eye, a dark lash line across.
void paintClosedEyes(cv::Mat& img, const FaceMarks& m) {
  // The right eye's mark must have the smaller x, as the person's right eye does in an unmirrored
  // picture: ellipse refuses negative axes.
  const float between = m.leftEye.x - m.rightEye.x;
  // The skin patch is the 5 by 5 square starting at the cheek mark and must lie within the image.
  const cv::Scalar skin = cv::mean(img(cv::Rect(cv::Point(m.cheekRight), cv::Size(5, 5))));
  for (cv::Point2f eye : {m.rightEye, m.leftEye}) {
    const cv::Size axes(int(0.26f * between), int(0.12f * between));
    cv::ellipse(img, eye, axes, 0, 0, 360, skin, -1, cv::LINE_AA);
    cv::line(img, eye - cv::Point2f(0.24f * between, 0), eye + cv::Point2f(0.24f * between, 0),
             cv::Scalar(40, 35, 40), std::max(1, int(0.025f * between)), cv::LINE_AA);
  }
}

// Passes alignment and tracking on unchanged and answers the eyelid refinement itself, so
// painted-shut eyes also give shut landmarks.
class BlinkingAligner : public FaceAlignerPort {
 public:
  BlinkingAligner(std::unique_ptr<FaceAlignerPort> inner, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  int doFaceAlignmentWithCls(const cv::Mat& gray, const cv::Rect& rect, _PX_FaceShape& shape,
                             std::vector<float>& cls) override {
    return inner_->doFaceAlignmentWithCls(gray, rect, shape, cls);
  }
  int doFaceAlignmentTrackWithCls(const cv::Mat& gray, const _PX_FaceShape& previous, _PX_FaceShape& shape,
                                  std::vector<float>& cls) override {
    return inner_->doFaceAlignmentTrackWithCls(gray, previous, shape, cls);
  }
  // Open eyes keep the landmark network's lids; shut ones close to a tenth of their opening.
  int refineEyelids(const cv::Mat&, _PX_FaceShape& shape) override {
    // Read anew on each call, so the test can shut and open the eyes while the engine runs.
    if (!*closed_) return 0;
    for (auto* eye : {&shape.leftEye.points, &shape.rightEye.points}) {
      // Indices up to 7 are used below; a shape with fewer points is reported with 1.
      if (eye->size() < 8) return 1;
      // Points 0 and 4 are the eye's ends. They stay put, and the other six are drawn towards the
      // line between them.
      const cv::Point2f a = (*eye)[0], b = (*eye)[4];
      for (int i : {1, 2, 3, 5, 6, 7}) {
        cv::Point2f& p = (*eye)[size_t(i)];
        // How far along that line the point lies. Ends with nearly the same x would divide by
        // almost zero, so the middle is taken.
        const float t = std::fabs(b.x - a.x) > 1e-3f ? (p.x - a.x) / (b.x - a.x) : 0.5f;
        const float line = a.y + t * (b.y - a.y);
        // A lid point 10 pixels off the line ends 1 pixel off it, on the same side.
        p.y = line + 0.1f * (p.y - line);
      }
    }
    return 0;
  }

 private:
  std::unique_ptr<FaceAlignerPort> inner_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace

// All engines made by one factory share the flag, and the factory and its aligners keep it alive.
FaceEngineFactory blinkingEngine(std::shared_ptr<std::atomic<bool>> closed) {
  return [closed](const std::string& modelDir) {
    FaceEngineParts parts = FaceAlignmenter::defaultEngineParts(modelDir);
    parts.aligner = std::make_unique<BlinkingAligner>(std::move(parts.aligner), closed);
    return parts;
  };
}

const std::vector<FacePortrait>& facePortraits() {
  // Marks in the photos' own pixels, read off a zoomed copy of each.
  static const std::vector<FacePortrait> kPortraits = [] {
    FacePortrait astronaut;
    astronaut.photo = "astronaut.png";
    astronaut.crop = {32, 0, 384, 512};
    astronaut.marks = {{203, 100}, {246, 103}, {225, 103}, {225, 125}, {205, 143}, {243, 142}, {224, 140},
                       {224, 155}, {225, 177}, {180, 127}, {268, 123}, {225, 80},  {192, 135}, {256, 133}};
    astronaut.motion = {0.6f, 0.25f, 0.1f};
    FacePortrait hopper;
    hopper.photo = "grace_hopper.jpg";
    hopper.crop = {74, 0, 384, 512};
    hopper.marks = {{223, 189}, {306, 187}, {265, 190}, {268, 243}, {228, 277}, {305, 275}, {266, 272},
                    {266, 283}, {268, 320}, {165, 223}, {368, 220}, {268, 147}, {197, 262}, {337, 258}};
    hopper.motion = {0.6f, 0.3f, 0.0f};
    // The marks move from the whole photo to the crop, whose pixels the frames use: an eye at x
    // 223 with the crop starting at 74 lands at 149.
    for (FacePortrait* p : {&astronaut, &hopper}) p->marks = shifted(p->marks, -cv::Point2f(p->crop.tl()));
    return std::vector<FacePortrait>{astronaut, hopper};
  }();
  return kPortraits;
}

// Rounded because the times are cut to whole nanoseconds: one frame lasts 33333333 ns, which gives
// 0.99999999 and would truncate to 0.
int FaceVideo::Span::frames() const { return int(std::lround(double(endNs - startNs) * kFps / 1e9)); }

// The frame counts from the start of its segment. A segment name not matched below gets the
// neutral sway.
cv::Mat faceVideoFrame(const cv::Mat& photo, const FacePortrait& p, const std::string& segment, int frame) {
  const FaceMarks& m = p.marks;
  const double phase = 2 * M_PI * double(frame);
  if (segment == "mouth") {
    // A second a cycle: pressed, opening, open, closing.
    const int f = frame % 30;
    const float closed = -p.motion.lipsPressed, open = p.motion.lipsApart;
    // The share of the way from pressed to open: 0 up to frame 10, 0.4 at 12, 1 from 15 to 25, 0.6
    // at 27.
    const float t = f < 10 ? 0.f : f < 15 ? float(f - 10) / 5 : f < 25 ? 1.f : float(30 - f) / 5;
    return mouthFrame(photo, m, closed + (open - closed) * t);
  }
  if (segment == "head") {
    // Dwells at each side; passes the front twice.
    const float turn = std::clamp(float(1.6 * std::sin(phase / kSegmentFrames)), -1.f, 1.f);
    // The sine is stretched by 1.6 and clamped, so the head rests at full turn in frames 7 to 23
    // on one side and 37 to 53 on the other.
    return headFrame(photo, m, p.motion.noseShift, turn);
  }
  // A Mat copy shares its pixels; without the clone, painting the eyes would change the caller's
  // photo for later frames.
  cv::Mat out = photo.clone();
  if (segment == "blink") {
    if (std::find(kBlinkClosed.begin(), kBlinkClosed.end(), frame % kSegmentFrames) != kBlinkClosed.end())
      paintClosedEyes(out, m);
    return out;
  }
  // Neutral: the slight sway of a person holding still.
  const cv::Mat sway = (cv::Mat_<double>(2, 3) << 1, 0, 3 * std::sin(phase / 60), 0, 1, 1.5 * std::sin(phase / 40));
  cv::Mat moved;
  // The phase holds the full 2 pi per frame, so the divisors above are periods in frames: 3 pixels
  // sideways over 60 and 1.5 pixels up and down over 40.
  cv::warpAffine(out, moved, sway, out.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return moved;
}

// Returns nullopt with the reason in error, when given. A failure midway can leave an unfinished
// file in dir, so cachedFaceVideo calls this on a directory it throws away.
std::optional<FaceVideo> makeFaceVideo(const FacePortrait& p, const std::string& photoPath, const std::string& dir,
                                       const std::string& stem, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<FaceVideo> {
    if (error) *error = why;
    return std::nullopt;
  };
  const cv::Mat whole = cv::imread(photoPath);
  if (whole.empty()) return fail("cannot read " + photoPath);
  // A crop that sticks out shrinks in the intersection and no longer equals itself. Checked here
  // because taking the region below would throw.
  if ((p.crop & cv::Rect(0, 0, whole.cols, whole.rows)) != p.crop) return fail("the crop leaves the photo");
  const cv::Mat photo = whole(p.crop).clone();

  FaceVideo video;
  video.path = dir + "/" + stem + ".mp4";
  video.width = photo.cols;
  video.height = photo.rows;
  video.fps = kFps;
  video.blinkClosed = kBlinkClosed;

  platform::Mp4WriterSettings settings;
  settings.path = video.path;
  settings.width = photo.cols;
  settings.height = photo.rows;
  settings.frameRate = kFps;
  settings.keyFrameInterval = kFps;
  settings.videoBitRate = 1'500'000;
  // One encoder thread: the same frames every time, so a cached video made by any run is alike.
  settings.threads = 1;
  auto writer = platform::Mp4Writer::create(settings);
  if (!writer) return fail("cannot write " + video.path);

  // Worked out from the frame number and not summed, so rounding does not pile up: frame 1 is at
  // 33333333 ns, frame 3 at exactly 100000000.
  auto timeOf = [](int frame) { return int64_t(frame) * 1'000'000'000 / kFps; };
  int64_t audioAt = 0;  // a soft hum, in blocks of 1024 samples
  double hum = 0;
  int index = 0;
  for (const char* segment : kSegments) {
    // The end is the next segment's start, so the spans meet without a gap.
    video.segments[segment] = {timeOf(index), timeOf(index + kSegmentFrames)};
    for (int f = 0; f < kSegmentFrames; ++f, ++index) {
      cv::Mat bgra;
      cv::cvtColor(faceVideoFrame(photo, p, segment, f), bgra, cv::COLOR_BGR2BGRA);
      const int64_t t = timeOf(index);
      // The byte copy takes the pixels as one block, which holds because cvtColor has just
      // allocated bgra without row padding.
      if (!writer->writeVideo(platform::CameraFrame::bgra(bgra.cols, bgra.rows,
                                                         Bytes(bgra.data, bgra.data + bgra.total() * 4), t)))
        return fail("cannot encode frame " + std::to_string(index));
      // Sound is written until it passes the end of this frame, so the two tracks advance
      // together. At 48000 samples a second a block lasts about 21.3 ms, which makes one or two
      // blocks a frame.
      while (audioAt <= timeOf(index + 1)) {
        platform::AudioBuffer a;
        a.sampleRate = settings.audioSampleRate;
        a.channels = 1;
        a.timestampNs = audioAt;
        a.samples.resize(1024);
        for (auto& s : a.samples) {
          s = int16_t(2000 * std::sin(hum));
          // The phase carries over from block to block, so the 220 Hz tone has no jumps at their
          // borders.
          hum += 2 * M_PI * 220 / a.sampleRate;
        }
        if (!writer->writeAudio(a)) return fail("cannot encode audio");
        audioAt += 1024 * 1'000'000'000LL / a.sampleRate;
      }
    }
  }
  if (!writer->finish()) return fail("cannot finish " + video.path);

  // The video is named without its directory, so the pair can be moved together and still be
  // found.
  nlohmann::json side = {{"video", stem + ".mp4"}, {"width", video.width}, {"height", video.height},
                         {"fps", video.fps}, {"blinkClosed", video.blinkClosed}};
  for (const auto& [name, span] : video.segments) side["segments"][name] = {span.startNs, span.endNs};
  std::ofstream sidecar(dir + "/" + stem + ".json");
  sidecar << side.dump(2) << "\n";
  // Closed before the check, so that a failure to flush the last bytes is noticed too.
  sidecar.close();
  if (!sidecar) return fail("cannot write " + dir + "/" + stem + ".json");
  return video;
}

std::optional<FaceVideo> cachedFaceVideo(const FacePortrait& p, const std::string& photoPath, const std::string& dir,
                                         std::string* error) {
  // Bump when the frames change, so an old cache is never taken for the new video.
  const std::string stem = std::filesystem::path(p.photo).stem().string() + "-v2";
  removeLeftByGoneMakers(dir, stem);
  // Both files are needed: a sidecar without its video counts as no cache, and the video is made
  // again.
  if (auto v = FaceVideo::load(dir + "/" + stem + ".json"); v && std::filesystem::exists(v->path)) return v;
  // Made aside and moved in, the sidecar last: a reader sees a whole video or none.
  std::error_code ec;
  // The name follows the pattern removeLeftByGoneMakers looks for, and the process id keeps makers
  // in different processes apart.
  const auto aside = std::filesystem::path(dir) / (stem + ".tmp" + std::to_string(::getpid()));
  std::filesystem::create_directories(aside, ec);
  auto made = makeFaceVideo(p, photoPath, aside.string(), stem, error);
  if (made) {
    std::filesystem::rename(aside / (stem + ".mp4"), std::filesystem::path(dir) / (stem + ".mp4"), ec);
    if (!ec) std::filesystem::rename(aside / (stem + ".json"), std::filesystem::path(dir) / (stem + ".json"), ec);
  }
  // Removed on success and failure alike; after a successful move the directory is already empty.
  std::filesystem::remove_all(aside);
  if (!made) return std::nullopt;
  if (ec) {
    if (error) *error = "cannot move the video into " + dir + ": " + ec.message();
    return std::nullopt;
  }
  // Loaded again because the path in made still points into the removed directory.
  return FaceVideo::load(dir + "/" + stem + ".json");
}

std::optional<FaceVideo> FaceVideo::load(const std::string& sidecar) {
  std::ifstream in(sidecar);
  if (!in) return std::nullopt;
  // With exceptions off, broken JSON comes back as a discarded value.
  const auto side = nlohmann::json::parse(in, nullptr, false);
  if (side.is_discarded() || !side.is_object()) return std::nullopt;
  // A missing key or a value of the wrong type throws a json exception, which ends as nullopt like
  // an unreadable file. cachedFaceVideo then makes the video anew.
  try {
    FaceVideo v;
    // The video is looked for beside the sidecar, wherever that is now.
    v.path = (std::filesystem::path(sidecar).parent_path() / side.at("video").get<std::string>()).string();
    v.width = side.at("width");
    v.height = side.at("height");
    v.fps = side.at("fps");
    v.blinkClosed = side.at("blinkClosed").get<std::vector<int>>();
    for (const auto& [name, span] : side.at("segments").items()) v.segments[name] = {span.at(0), span.at(1)};
    return v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace mvs::test
