// Runs the liveness check in a window on the first camera and the default microphone, and saves
// what the check hands over as liveness.jpg and liveness.mp4 in a folder of this run's own
// ($TMPDIR/liveness_demo.XXXXXX, also the library's data root). Without a camera it plays a
// generated face video instead (made from the photo cache of scripts/fetch_photos, or
// $MVS_TEST_PHOTOS, and kept in the build tree), acting each action the check asks for, with the
// test aligner that shuts the eyelids on the video's blink frames. It says on the console what the
// screen says and waits for, and closes its window once the check has ended.
//   liveness_demo
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "liveness/MERQFaceManger.h"
#include "platform/base64.h"
#include "platform/capture/capture_device.h"
#include "platform/dispatch_queue.h"
#include "platform/media/audio_generators.h"
#include "platform/media/media_file_source.h"
#include "platform/paths.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"
#include "testsupport/liveness/face_video.h"
#include "tools/common/arguments.h"
#include "tools/common/display.h"
#include "tools/common/output_file.h"
#include "tools/common/run_folder.h"
#include "tools/common/status_label.h"

namespace {

// The person in front of the missing camera: what they do, set on the main loop, read by the
// capture thread.
struct Person {
  std::atomic<int> segment{0};  // index into kActs
  std::shared_ptr<std::atomic<bool>> eyesShut = std::make_shared<std::atomic<bool>>(false);
};
const char* const kActs[] = {"neutral", "blink", "mouth", "head"};  // by action type

// The generated video as a camera: the segment the person acts, over and over.
class FaceVideoCamera : public mvs::platform::FrameSource {
 public:
  FaceVideoCamera(mvs::test::FaceVideo video, std::shared_ptr<Person> person)
      : video_(std::move(video)), person_(std::move(person)) {}
  bool open(std::string* error) override {
    file_ = mvs::platform::MediaFileSource::open(video_.path);
    if (!file_ && error) *error = "cannot open " + video_.path;
    return file_ != nullptr;
  }
  std::optional<mvs::platform::CameraFrame> read() override {
    const int want = person_->segment;
    if (want != playing_) {
      const auto& span = video_.segments.at(kActs[want]);
      if (!file_->playSegment(span.startNs, span.endNs)) return std::nullopt;
      playing_ = want;
      first_ = -1;
    }
    while (auto s = file_->next()) {
      if (!s->video) continue;
      const int64_t t = s->video->timestampNs;
      if (first_ < 0) first_ = t;
      const int index = int(std::lround(double(t - first_) * video_.fps / 1e9)) % 60;
      // The frame reaches the engine a moment later; a shut lid lasts three frames, so the
      // flag is near enough for a demo.
      *person_->eyesShut = std::string(kActs[playing_]) == "blink" &&
                           std::count(video_.blinkClosed.begin(), video_.blinkClosed.end(), index) > 0;
      return *s->video;
    }
    return std::nullopt;
  }

 private:
  mvs::test::FaceVideo video_;
  std::shared_ptr<Person> person_;
  std::unique_ptr<mvs::platform::MediaFileSource> file_;
  int playing_ = -1;
  int64_t first_ = -1;
};

// ALSA's "default" fails on every prompt on a machine without a sound card (a container, a
// server): the prompts then go to its "null" device, so the check still runs at their pace.
void quietWithoutSoundCard() {
  std::ifstream cards("/proc/asound/cards");
  std::string first;
  if (cards && std::getline(cards, first) && first.find("no soundcards") == std::string::npos) return;
  static mvs::platform::AlsaSoundSink null("null");
  mvs::LivenessEnvironment::shared().soundSink = &null;
  std::printf("no sound card: the prompts play to ALSA's null device\n");
}

// Installs the generated video as the only camera and a soft tone as the microphone; false when
// the video cannot be made.
bool useFaceVideo(const std::shared_ptr<Person>& person) {
  const char* env = std::getenv("MVS_TEST_PHOTOS");
  const std::string photos = env && env[0] ? env : MVS_PHOTO_DIR;
  const auto& portrait = mvs::test::facePortraits().front();
  std::string error;
  auto video = mvs::test::cachedFaceVideo(portrait, photos + "/" + portrait.photo, MVS_FACE_VIDEO_CACHE, &error);
  if (!video) {
    std::fprintf(stderr, "liveness_demo: no camera, and no face video: %s (run scripts/fetch_photos)\n", error.c_str());
    return false;
  }
  std::printf("no camera: playing %s, made from %s, with the test aligner for blinks\n", video->path.c_str(),
              portrait.photo.c_str());
  mvs::FaceAlignmenter::setEngineFactory(mvs::test::blinkingEngine(person->eyesShut));
  auto system = std::make_shared<mvs::platform::ScriptedCaptureSystem>();
  system->setVideoDevices({mvs::platform::ScriptedCaptureSystem::camera(
      "face-video", mvs::platform::DevicePosition::Front,
      [v = *video, person] { return std::make_unique<FaceVideoCamera>(v, person); })});
  auto mic = std::make_shared<mvs::platform::CaptureDevice>();
  mic->uniqueID = "tone";
  mic->localizedName = "Tone";
  mic->mediaType = mvs::platform::MediaType::Audio;
  system->setAudioDevice(mic);
  mvs::platform::setCaptureSystem(system);
  mvs::LivenessEnvironment::shared().makeMicrophone = [](const mvs::platform::CaptureDevice&) {
    return std::make_unique<mvs::platform::GeneratedAudioSource>(mvs::platform::makeTone(44100, 1, 1000, 220, 0.05),
                                                                1024, true, true);
  };
  return true;
}

// This run's folder: the library's data root and where the results are saved. It stays after the
// run only once it holds something saved.
std::filesystem::path runFolder;
mvs::tools::RunFolder* runFolderToKeep = nullptr;
// The check passed (it handed over its picture and video), and what of them was saved.
bool passed = false;
std::string saved;

// What the check hands over is the person's: saved as privately as the library keeps it (0600).
void save(const std::optional<std::string>& base64, const std::optional<std::string>& video) {
  // Kept before the first write: a stop while it writes must not take what is saved.
  if (base64 || video) runFolderToKeep->keep();
  if (base64) {
    const auto path = runFolder / "liveness.jpg";
    const auto jpeg = mvs::platform::base64Decode(*base64);
    const std::string why = !jpeg ? "the picture is not Base64" : mvs::tools::writeWhole(path, *jpeg, 0600);
    if (why.empty()) {
      std::printf("saved %s (%zu bytes)\n", path.c_str(), jpeg->size());
      saved = "liveness.jpg";
    } else {
      std::fprintf(stderr, "liveness_demo: cannot save the picture as %s: %s\n", path.c_str(), why.c_str());
    }
  }
  if (video) {
    const auto path = runFolder / "liveness.mp4";
    std::ifstream in(*video, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string why = !in ? "cannot read " + *video : mvs::tools::writeWhole(path, bytes, 0600);
    if (why.empty()) {
      std::printf("saved %s\n", path.c_str());
      saved += (saved.empty() ? "" : " and ") + std::string("liveness.mp4");
    } else {
      std::fprintf(stderr, "liveness_demo: cannot save the video as %s: %s\n", path.c_str(), why.c_str());
    }
  }
  std::fflush(stdout);
}

// Whether the check has ended (else the window was closed first).
bool finished = false;

// The check has ended: says so and closes the window, which shows nothing of the check any more.
void finish(int status) {
  if (finished) return;
  finished = true;
  if (saved.empty()) {
    std::printf("done: the liveness check has ended; closing the window (nothing was saved: this run's folder goes)\n");
  } else {
    std::printf("done: the liveness check has ended; closing the window (this run's folder: %s)\n", runFolder.c_str());
  }
  std::fflush(stdout);
  QCoreApplication::exit(status);
}

class DemoRoot : public mvs::ui::ViewController {
 public:
  // `wake` starts the ticks again after they stopped.
  DemoRoot(std::shared_ptr<Person> person, std::function<void()> wake)
      : person_(std::move(person)), wake_(std::move(wake)) {
    id = "demo";
  }

  // The person (without a camera) does what the check asks for: the current action once the
  // check runs, else looks at the camera; what the screen says and waits for goes to the
  // console. False once there is nothing left to act or tell: the screen has gone, or its panel
  // waits for a click ("再试一次" wakes the ticks again).
  bool act() {
    auto* screen = dynamic_cast<mvs::MV_LivingCheckViewController*>(presentedViewController());
    if (!screen) return !shown_;
    if (!shown_) {
      shown_ = true;
      screen->faceCheckView()->againBtn->addAction(mvs::ui::ControlEvent::TouchUpInside, wake_);
    }
    int want = 0;
    if (screen->viewModel()) {
      auto& vm = *screen->viewModel();
      auto order = vm.faceTypeArr();
      if (vm.isStartCheck && !vm.isCompleteCheck && !vm.isCouseCheck && !order.empty() && order.front() <= 3)
        want = int(order.front());
    }
    if (person_ && person_->segment.exchange(want) != want) std::printf("person: %s\n", kActs[want]);
    // What the screen says, as it changes.
    std::string said = screen->statusLabel()->text.get();
    if (!screen->faceCheckView()->hidden) said = screen->faceCheckView()->checkLabel->text;
    if (said != said_) {
      said_ = said;
      if (!said.empty()) std::printf("screen: %s\n", said.c_str());
    }
    const auto& panel = *screen->faceCheckView();
    std::string waits;
    for (const auto* b : {panel.confirmBtn.get(), panel.againBtn.get(), panel.cancelBtn.get()}) {
      if (!panel.hidden && !b->hidden) waits += (waits.empty() ? "" : " or ") + b->currentTitle();
    }
    if (!waits.empty() && waits != waits_) std::printf("the window waits for a click on %s\n", waits.c_str());
    waits_ = waits;
    std::fflush(stdout);
    return waits.empty();
  }

  void viewDidLoad() override { mvs::tools::addStatusLabel(*this, "Opening the liveness check…"); }
  void viewDidAppear(bool) override { open(); }

  // Opens the check once, when the window shows this root.
  void open() {
    if (opened_) return;
    opened_ = true;
    mvs::MERQFaceManger::faceLivingCheck(
        shared_from_this(),
        [](const std::optional<std::string>& image, const std::optional<std::string>& video, std::function<void()> ok,
           std::function<void(long, const std::string&)>) {
          passed = true;
          save(image, video);
          ok();
        },
        [] {
          std::printf("success\n");
          finish(0);
        },
        [](long code, const std::string& message) {
          std::fprintf(stderr, "liveness_demo: the check failed: %ld %s\n", code, message.c_str());
          finish(1);
        });
  }

 private:
  bool opened_ = false, shown_ = false;
  std::shared_ptr<Person> person_;
  std::function<void()> wake_;
  std::string said_, waits_;
};

}  // namespace

int main(int argc, char** argv) {
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 0, 0, "usage: liveness_demo\n"); status >= 0)
    return status;
  if (auto problem = mvs::platform::resourceRootProblem({"ufa.bundle", "lumiobeauty.bundle", "RUDoviZ2Azid.bundle"});
      !problem.empty()) {
    std::fprintf(stderr, "liveness_demo: %s\n", problem.c_str());
    return 1;
  }
  // A folder of this run's own (mode 0700), never one another user of the machine could have made;
  // a run stopped before the check leaves none behind.
  auto run = mvs::tools::RunFolder::make("liveness_demo");
  if (!run) return 1;
  if (int status = mvs::tools::openWindowCheck("liveness_demo", false, nullptr, run.get()); status >= 0) return status;
  run->holdQtRuntime();
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "liveness_demo: %s\n", e.what());
    return 1;
  }
  runFolder = run->path();
  std::printf("this run's folder (data root, liveness.jpg, liveness.mp4): %s\n", runFolder.c_str());
  quietWithoutSoundCard();
  std::shared_ptr<Person> person;
  if (mvs::platform::captureSystem().videoDevices().empty()) {
    person = std::make_shared<Person>();
    if (!useFaceVideo(person)) return 1;
  } else {
    std::printf("camera: %s; the screen says which action to do\n",
                mvs::platform::captureSystem().videoDevices().front()->localizedName.c_str());
  }
  std::fflush(stdout);
  if (!mvs::platform::setDataRoot(runFolder.string())) {
    std::fprintf(stderr, "liveness_demo: cannot use %s as the data root\n", runFolder.c_str());
    return 1;
  }
  // What the check saves stays; a run that saved nothing, stopped or not, leaves nothing.
  runFolderToKeep = run.get();
  mvs::LivenessEnvironment::shared().hostInfo.displayName = "liveness_demo";
  // The person acts what the check asks for, at the camera's pace, until nothing is left to act.
  std::weak_ptr<DemoRoot> root;
  QTimer acting;
  QObject::connect(&acting, &QTimer::timeout, [&root, &acting] {
    if (auto r = root.lock(); r && !r->act()) acting.stop();
  });
  acting.start(33);
  auto wake = [&acting] {
    if (!acting.isActive()) acting.start(33);
  };
  const int status = mvs::ui::qt::runInWindow(
      app,
      [&root, person, wake] {
        auto r = std::make_shared<DemoRoot>(person, wake);
        root = r;
        return r;
      },
      {375, 667, 20, 0});
  // The check's camera queue may still hold a frame as the window goes: the demo ends once it
  // has settled, so no frame is read while the process tears down what detection reads.
  mvs::platform::DispatchQueue::waitIdleAll("LivingCheckCameraQueue");
  if (!finished && passed) {
    // Only the click that confirms the result was left: the check's outcome stands.
    std::printf("done: the check passed%s; the window was closed before the result was confirmed\n",
                saved.empty() ? "" : ("; " + saved + " saved in " + runFolder.string()).c_str());
    return 0;
  }
  if (!finished) {
    std::fprintf(stderr, "liveness_demo: the window was closed before the check ended\n");
    return 1;
  }
  return status;
}
