// The proof screen painted at 2× (750 × 1334) through the view tree and display list, beside a
// hand-written QPainter paint of the same scene in the same program. Frames per second are the
// items per second.
// Then a camera screen (the liveness check with a face in its preview): a new camera frame shown
// through the window (the frame timer's render and the paint), beside a bare full-frame render of
// the same screen with the same frame, CPU time against CPU time; and the window's main-loop share
// with frames coming at 30 a second.
// Last, screens that do not change, each in a window: the renders a second and the main loop's
// busy share, beside the plain idle screen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/capture/capture_preview.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/photos.h"
#include "testsupport/thread_cpu_time.h"
#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/screen_registry.h"

namespace {

// The wall time a window row holds its screen per iteration: a second (a fifth in a smoke run).
int heldMs() { return int(mvs::test::benchCount(1000, 200)); }

QApplication& app() {
  static int argc = 1;
  static char name[] = "ui_qt_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* q = new QApplication(argc, argv);
    mvs::ui::qt::loadFonts();
    return q;
  }();
  return *a;
}

void BM_ProofScreenThroughTree(benchmark::State& state) {
  app();
  auto bed = mvs::test::reach(mvs::test::screenStates().front(), {375, 667, 20, 0});
  for (auto _ : state) {
    QImage img = mvs::ui::qt::renderHost(*bed->host, bed->host->now(), 2);
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same picture painted by hand: bar, title, intro, field, button.
void BM_ProofScreenDirectPaint(benchmark::State& state) {
  app();
  auto bed = mvs::test::reach(mvs::test::screenStates().front(), {375, 667, 20, 0});
  auto layout = mvs::test::proofLayout({375, 667, 20, 0});
  auto f = [&](const char* n) {
    auto r = layout.frames.at(n);
    return QRectF(r.x, r.y + 64, r.width, r.height);
  };
  QFont title = mvs::ui::qt::qtFont(mvs::ui::Font::boldSystem(18));
  QFont body = mvs::ui::qt::qtFont(mvs::ui::Font::system(15));
  for (auto _ : state) {
    QImage img(750, 1334, QImage::Format_ARGB32_Premultiplied);
    img.setDotsPerMeterX(2835);
    img.setDotsPerMeterY(2835);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    p.fillRect(QRectF(0, 0, 375, 667), QColor(0xF2, 0xF2, 0xF2));
    p.fillRect(QRectF(0, 0, 375, 64), QColor(0xD6, 0x14, 0x00));
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 20, 375, 44), Qt::AlignCenter, "设置密码");
    p.setFont(body);
    p.setPen(QColor(0x33, 0x33, 0x33));
    p.drawText(f("intro"), Qt::TextWordWrap, mvs::test::kProofIntro);
    p.fillRect(f("pin"), Qt::white);
    p.setBrush(QColor(0xD6, 0x14, 0x00));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(f("button"), 5, 5);
    p.setPen(Qt::white);
    p.drawText(f("button"), Qt::AlignCenter, "下一步");
    p.end();
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}

// Two 640 × 480 camera frames of a face to show in turn, so every frame is converted and turned
// anew.
std::array<mvs::platform::CameraFramePtr, 2> cameraFrames() {
  auto photo = mvs::platform::Image::readFile(mvs::test::photoDir() + "/grace_hopper.jpg");
  mvs::platform::Image face =
      photo ? *photo : mvs::platform::Image::filled(640, 480, 128, 128, 128);
  QImage scaled = mvs::ui::qt::toQImage(face).scaled(640, 480);
  std::array<mvs::platform::CameraFramePtr, 2> frames;
  for (int i = 0; i < 2; ++i) {
    QImage frame = i ? scaled.mirrored(true, false) : scaled;
    frames[size_t(i)] = std::make_shared<const mvs::platform::CameraFrame>(
        mvs::platform::CameraFrame::bgraFromImage(mvs::ui::qt::fromQImage(frame)));
  }
  return frames;
}

// The liveness screen checking, its preview showing camera frames; each benchmark reaches its
// own and lets it go at its end, since a liveness check under way refuses another (a later row's
// liveness screen among them).
struct CameraScreen {
  std::unique_ptr<mvs::test::UiTestBed> bed;
  mvs::platform::CapturePreviewView* preview = nullptr;
  std::array<mvs::platform::CameraFramePtr, 2> frames = cameraFrames();

  static mvs::platform::CapturePreviewView* findPreview(mvs::ui::View& v) {
    if (auto* p = dynamic_cast<mvs::platform::CapturePreviewView*>(&v)) return p;
    for (const auto& s : v.subviews()) {
      if (auto* p = findPreview(*s)) return p;
    }
    return nullptr;
  }

  CameraScreen() {
    app();
    for (const auto& s : mvs::test::screenStates()) {
      if (s.name() == "liveness-checking-white") bed = mvs::test::reach(s, {375, 667, 20, 0});
    }
    if (!bed) return;
    for (const auto& w : bed->host->windows()) {
      if (!preview) preview = findPreview(*w);
    }
  }
  bool ready(benchmark::State& state) {
    if (preview) return true;
    state.SkipWithError("no liveness screen with a preview (run scripts/fetch_photos for the face)");
    return false;
  }
};

// The full-frame render the window made on every paint before: the whole host at scale 1.
void BM_CameraFrameFullRender(benchmark::State& state) {
  CameraScreen s;
  if (!s.ready(state)) return;
  size_t i = 0;
  for (auto _ : state) {
    s.preview->showFrame(s.frames[i++ % 2]);
    QImage img = mvs::ui::qt::renderHost(*s.bed->host, s.bed->host->now(), 1);
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}

struct PaintCounter : QObject {
  long long paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    paints += e->type() == QEvent::Paint;
    return false;
  }
};

// Runs the Qt loop, asleep while nothing is due, until the window rendered and painted.
void untilShown(mvs::ui::qt::ScreenWidget& widget, const PaintCounter& counter, long long rendered, long long paints) {
  while (widget.framesRendered() == rendered || counter.paints == paints) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// A camera frame through the window: the preview asks for display, the frame timer renders once
// and the widget paints. CPU time is the main loop's work; the wall time waits for the display.
void BM_CameraFrameThroughWindow(benchmark::State& state) {
  CameraScreen s;
  if (!s.ready(state)) return;
  mvs::ui::qt::ScreenWidget widget(*s.bed->host);
  PaintCounter counter;
  widget.installEventFilter(&counter);
  widget.show();
  untilShown(widget, counter, -1, -1);
  size_t i = 0;
  for (auto _ : state) {
    const long long rendered = widget.framesRendered(), paints = counter.paints;
    s.preview->showFrame(s.frames[i++ % 2]);
    untilShown(widget, counter, rendered, paints);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_per_camera_frame"] =
      benchmark::Counter(double(widget.framesRendered()) / double(std::max<size_t>(i, 1)));
  widget.removeEventFilter(&counter);
}

double threadCpuSeconds() { return std::chrono::duration<double>(mvs::test::threadCpuTime()).count(); }

// One second of a 30 fps camera on the screen in a window: the main loop's busy share (its
// thread's CPU time over the wall time), the frames rendered, and how long a camera frame waits
// until the window paints it.
void BM_CameraScreenAt30fps(benchmark::State& state) {
  CameraScreen s;
  if (!s.ready(state)) return;
  mvs::ui::qt::ScreenWidget widget(*s.bed->host);
  widget.show();
  QCoreApplication::processEvents();
  // Frame arrival to the next paint.
  struct Latency : QObject {
    QElapsedTimer sinceFrame;
    double total = 0;
    long long paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && sinceFrame.isValid()) {
        total += double(sinceFrame.nsecsElapsed()) / 1e6;
        ++paints;
        sinceFrame.invalidate();
      }
      return false;
    }
  } latency;
  widget.installEventFilter(&latency);
  QTimer camera;
  size_t i = 0;
  QObject::connect(&camera, &QTimer::timeout, [&] {
    latency.sinceFrame.start();
    s.preview->showFrame(s.frames[i++ % 2]);
  });
  double busy = 0, wall = 0;
  long long rendered = 0;
  for (auto _ : state) {
    const long long before = widget.framesRendered();
    const double cpu = threadCpuSeconds();
    QElapsedTimer t;
    t.start();
    camera.start(1000 / 30);
    QEventLoop second;
    QTimer::singleShot(heldMs(), &second, &QEventLoop::quit);
    second.exec();
    camera.stop();
    busy += threadCpuSeconds() - cpu;
    wall += double(t.nsecsElapsed()) / 1e9;
    rendered += widget.framesRendered() - before;
  }
  state.counters["busy"] = benchmark::Counter(busy / wall);
  state.counters["renders_per_s"] = benchmark::Counter(double(rendered) / wall);
  state.counters["frame_to_paint_ms"] = benchmark::Counter(latency.total / double(std::max(latency.paints, 1LL)));
  widget.removeEventFilter(&latency);
}

// A screen state that does not change, in a window, a second of wall time per iteration: renders
// a second and the main loop's busy share. `playOut`: loop time run first, so what the state was
// showing when reached (an animation on the last face seen) plays out. `camera`: a 30 fps camera
// keeps showing frames in the state's preview, as when the capture still runs under the screen.
void BM_StillScreenInWindow(benchmark::State& state, const std::string& name,
                            mvs::platform::Duration playOut, bool camera) {
  app();
  std::unique_ptr<mvs::test::UiTestBed> bed;
  for (const auto& s : mvs::test::screenStates()) {
    if (s.name() == name) bed = mvs::test::reach(s, {375, 667, 20, 0});
  }
  if (!bed) return state.SkipWithError(("no screen state " + name).c_str());
  bed->advance(playOut);
  mvs::platform::CapturePreviewView* preview = nullptr;
  for (const auto& w : bed->host->windows()) {
    if (!preview) preview = CameraScreen::findPreview(*w);
  }
  if (camera && !preview) return state.SkipWithError(("no camera preview on " + name).c_str());
  const auto frames = cameraFrames();
  mvs::ui::qt::ScreenWidget widget(*bed->host);
  widget.show();
  QCoreApplication::processEvents();
  QTimer cameraTimer;
  size_t i = 0;
  QObject::connect(&cameraTimer, &QTimer::timeout, [&] { preview->showFrame(frames[i++ % 2]); });
  double busy = 0, wall = 0;
  long long rendered = 0;
  for (auto _ : state) {
    const long long before = widget.framesRendered();
    const double cpu = threadCpuSeconds();
    QElapsedTimer t;
    t.start();
    if (camera) cameraTimer.start(1000 / 30);
    QEventLoop second;
    QTimer::singleShot(heldMs(), &second, &QEventLoop::quit);
    second.exec();
    cameraTimer.stop();
    busy += threadCpuSeconds() - cpu;
    wall += double(t.nsecsElapsed()) / 1e9;
    rendered += widget.framesRendered() - before;
  }
  state.counters["busy"] = benchmark::Counter(busy / wall);
  state.counters["renders_per_s"] = benchmark::Counter(double(rendered) / wall);
}

BENCHMARK(BM_ProofScreenThroughTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProofScreenDirectPaint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraFrameFullRender)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_CameraFrameThroughWindow)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_CameraScreenAt30fps)->Unit(benchmark::kMillisecond)->Iterations(mvs::test::benchCount(3));

const bool kStillScreensRegistered = [] {
  using namespace std::chrono_literals;
  struct Row {
    const char* label;
    const char* state;
    mvs::platform::Duration playOut;
    bool camera;
  };
  const Row rows[] = {
      {"plain idle screen", "proof-root", 0ms, false},
      {"face action, camera refused", "face-action-camera-alert-dark", 0ms, false},
      {"face action, camera lost", "face-action-face-lost-dark", 3s, false},
      {"face digits, camera refused", "face-digit-alert-permission-dark", 0ms, false},
      {"liveness success, camera running", "liveness-succeeded", 0ms, true},
  };
  for (const Row& r : rows) {
    std::string name = std::string("BM_StillScreenInWindow/") + r.label;
    benchmark::RegisterBenchmark(name.c_str(), [r](benchmark::State& s) {
      BM_StillScreenInWindow(s, r.state, r.playOut, r.camera);
    })->Unit(benchmark::kMillisecond)->Iterations(mvs::test::benchCount(3));
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double window = reporter.cpuMsPerOp("BM_CameraFrameThroughWindow");
  const double full = reporter.cpuMsPerOp("BM_CameraFrameFullRender");
  if (window > 0 && full > 0) {
    std::printf("\ncamera frame, liveness screen 375x667: through the window %.3f ms CPU vs full-frame render %.3f ms "
                "CPU  ratio %.2f; at 30 fps that is %.0f%% of one core (goal < 33%%)\n",
                window, full, window / full, window * 30 / 10);
  }
  benchmark::Shutdown();
  return 0;
}
