// Runs face verification, the action type (0) and then the digit-reading type (1), in a window
// against the standalone test service (tools/test_service --face --control), the way a host
// application would: it registers an app and gets a signed login through the control listener,
// then calls the entry service and prints what reaches its delegate. The first V4L2 camera and
// ALSA's default microphone are used when there is a camera; else a generated face video (made
// from the photos of scripts/fetch_photos, or $MVS_TEST_PHOTOS) plays every action in turn, with
// the test aligner for its blinks, and a soft tone stands for a voice (the video is kept in the
// build tree). Each result page and alert stays until its button is clicked, as in an
// application; the console says so, and between the screens the window says what the demo does.
// A window closed before the end takes the package's screens away as a host would, and the demo
// reports how the package ended the type on show. Once every type has finished the demo says so
// and closes its window; it exits 1 naming each type that did not pass.
//   face_verify_demo --face-url URL --ca FILE --control URL [--type 0|1]
// The control listener's token comes from $MVS_DEMO_CONTROL_TOKEN.
#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "face_analysis/face_alignmenter.h"
#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceVerifyCustomerService.h"
#include "platform/capture/capture_device.h"
#include "platform/curl_transport.h"
#include "platform/dispatch_queue.h"
#include "platform/media/audio_generators.h"
#include "platform/media/audio_source.h"
#include "platform/media/media_file_source.h"
#include "platform/media/sound_player.h"
#include "platform/paths.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"
#include "testsupport/liveness/face_video.h"
#include "tools/common/arguments.h"
#include "tools/common/data_root.h"
#include "tools/common/display.h"
#include "tools/common/run_folder.h"
#include "tools/common/status_label.h"

namespace {

using nlohmann::json;

struct Options {
  std::string faceUrl, caFile, controlUrl, token;
  std::vector<long> types{0, 1};
};

// The generated face video as a front camera: every segment in turn, over and over, stamped on
// without a jump at each new turn so the session keeps its pace. The blink frames tell the test
// aligner that the eyes are shut.
class ActingVideoCamera : public mvs::platform::FrameSource {
 public:
  ActingVideoCamera(mvs::test::FaceVideo video, std::shared_ptr<std::atomic<bool>> eyesShut)
      : video_(std::move(video)), eyesShut_(std::move(eyesShut)) {}
  bool open(std::string* error) override {
    file_ = mvs::platform::MediaFileSource::open(video_.path);
    if (!file_ && error) *error = "cannot open " + video_.path;
    return file_ != nullptr;
  }
  std::optional<mvs::platform::CameraFrame> read() override {
    for (int turn = 0; turn < 2; ++turn) {
      while (auto s = file_->next()) {
        if (!s->video) continue;
        auto frame = *s->video;
        const int64_t t = frame.timestampNs;
        const auto& blink = video_.segments.at("blink");
        const int index = int(std::lround(double(t - blink.startNs) * video_.fps / 1e9));
        *eyesShut_ = t >= blink.startNs && t < blink.endNs &&
                     std::count(video_.blinkClosed.begin(), video_.blinkClosed.end(), index) > 0;
        frame.timestampNs = offset_ + t;
        last_ = frame.timestampNs;
        return frame;
      }
      // From the start again, continuing the time stamps.
      offset_ = last_ + 1'000'000'000 / video_.fps;
      if (!file_->playSegment(0)) break;
    }
    return std::nullopt;
  }

 private:
  mvs::test::FaceVideo video_;
  std::shared_ptr<std::atomic<bool>> eyesShut_;
  std::unique_ptr<mvs::platform::MediaFileSource> file_;
  int64_t offset_ = 0, last_ = 0;
};

// ALSA's "default" fails on a machine without a sound card: the prompts then go to "null".
void quietWithoutSoundCard() {
  std::ifstream cards("/proc/asound/cards");
  std::string first;
  if (cards && std::getline(cards, first) && first.find("no soundcards") == std::string::npos) return;
  static mvs::platform::AlsaSoundSink null("null");
  mvs::NQFaceEnvironment::shared().soundSink = &null;
  std::printf("no sound card: the prompts play to ALSA's null device\n");
}

// The first camera as the front camera (a desk camera faces its user), ALSA's default microphone.
bool useCamera() {
  auto real = mvs::platform::V4l2CaptureSystem();
  auto cameras = real.videoDevices();
  if (cameras.empty()) return false;
  auto system = std::make_shared<mvs::platform::ScriptedCaptureSystem>();
  system->setVideoDevices({mvs::platform::ScriptedCaptureSystem::camera(
      cameras.front()->uniqueID, mvs::platform::DevicePosition::Front, cameras.front()->makeSource)});
  system->setAudioDevice(real.defaultAudioDevice());
  mvs::platform::setCaptureSystem(system);
  std::printf("camera: %s, microphone: ALSA default\n", cameras.front()->localizedName.c_str());
  return true;
}

bool useFaceVideo() {
  const char* env = std::getenv("MVS_TEST_PHOTOS");
  const std::string photos = env && env[0] ? env : MVS_PHOTO_DIR;
  const auto& portrait = mvs::test::facePortraits().front();
  std::string error;
  auto video = mvs::test::cachedFaceVideo(portrait, photos + "/" + portrait.photo, MVS_FACE_VIDEO_CACHE, &error);
  if (!video) {
    std::fprintf(stderr, "face_verify_demo: no camera, and no face video: %s (run scripts/fetch_photos)\n",
                 error.c_str());
    return false;
  }
  std::printf("no camera: playing %s with the test aligner for blinks, a tone as the voice\n", video->path.c_str());
  auto eyesShut = std::make_shared<std::atomic<bool>>(false);
  mvs::FaceAlignmenter::setEngineFactory(mvs::test::blinkingEngine(eyesShut));
  auto system = std::make_shared<mvs::platform::ScriptedCaptureSystem>();
  system->setVideoDevices({mvs::platform::ScriptedCaptureSystem::camera(
      "face-video", mvs::platform::DevicePosition::Front,
      [v = *video, eyesShut] { return std::make_unique<ActingVideoCamera>(v, eyesShut); })});
  auto mic = std::make_shared<mvs::platform::CaptureDevice>();
  mic->uniqueID = "tone";
  mic->localizedName = "Tone";
  mic->mediaType = mvs::platform::MediaType::Audio;
  mic->makeMicrophone = [] {
    return std::make_unique<mvs::platform::GeneratedAudioSource>(mvs::platform::makeTone(44100, 1, 1000, 220, 0.1),
                                                                1024, true, true);
  };
  system->setAudioDevice(mic);
  mvs::platform::setCaptureSystem(system);
  return true;
}

class DemoRoot : public mvs::ui::ViewController,
                 public mvs::NQFaceVerifyCustomerServiceDelegate {
 public:
  explicit DemoRoot(Options options) : options_(std::move(options)) { id = "face-demo"; }

  // Whether every type has had its turn (else the window was closed first).
  bool finished() const { return finished_; }
  // For a window closed first: how each type ended, or that the close ended it or came first.
  std::string endsWhenClosed() const {
    std::string ends;
    auto add = [&ends](const std::string& end) { ends += (ends.empty() ? "" : "; ") + end; };
    for (const auto& t : typeEnds_) add(t);
    for (size_t i = typeEnds_.size(); i < options_.types.size(); ++i) {
      const std::string type = "type " + std::to_string(options_.types[i]);
      add(type + (i + 1 == turn_ ? " cancelled (the window was closed while it ran)"
                                 : " not started (the window was closed first)"));
    }
    return ends;
  }

  // The window was asked to close before the demo ended: the package's screens are taken away, as
  // a host takes them, and the demo ends once the package has said how the type on show ended (a
  // result already reached stands). False when the window may just close.
  bool windowClosing() {
    if (finished_) return false;
    if (closing_) return true;
    closing_ = true;
    std::printf("the window was asked to close: ending the verification\n");
    std::fflush(stdout);
    if (typeEnds_.size() < turn_ && presentedViewController()) {
      dismiss(false);
      // The package answers on this loop; should it not, the demo ends on what it knows.
      std::weak_ptr<DemoRoot> weak = std::static_pointer_cast<DemoRoot>(shared_from_this());
      QTimer::singleShot(10000, [weak] {
        if (auto self = weak.lock()) self->endClosed();
      });
    } else {
      endClosed();
    }
    return true;
  }

  // What the demo does while no screen of the package shows.
  void viewDidLoad() override { status_ = mvs::tools::addStatusLabel(*this, ""); }

  // Starts once, when the window shows this root; the next type once the last one's screens
  // have gone.
  void viewDidAppear(bool) override {
    if (nextWhenShown_) {
      nextWhenShown_ = false;
      next();
    }
    if (started_ || !host()) return;
    started_ = true;
    show("Registering the demo app with the test service…");
    // Every change of the screens may show a result page, which waits for a click.
    driver_ = std::make_unique<mvs::ui::UiDriver>(*host(), mvs::ui::UiDriver::Mode::Lenient);
    host()->onEvent = [this, previous = host()->onEvent](const mvs::ui::UiEvent& e) {
      if (previous) previous(e);
      if (e.kind == mvs::ui::UiEventKind::Presented && std::exchange(screensComing_, false)) {
        std::printf("type %ld: its screens are up\n", type_);
        std::fflush(stdout);
      }
      if (e.kind == mvs::ui::UiEventKind::AlertShown) sayWhatTheAlertWaitsFor(e.subject);
      sayWhatTheResultPageWaitsFor();
    };
    auto& env = mvs::NQFaceEnvironment::shared();
    env.mainLoop = &host()->loop();
    env.uiHost = host();
    env.notifications = host()->notifications();
    transport_ = std::make_unique<mvs::platform::CurlTransport>(host()->loop(),
                                                                 mvs::platform::CurlTransport::Options{options_.caFile, {}});
    env.transport = transport_.get();
    mvs::NQFaceConfigManager::setBaseUrl(options_.faceUrl);
    mvs::NQFaceApiSessionManager::setManager(mvs::NQFaceApiSessionManager::create(*transport_, host()->loop()));
    auto& service = mvs::NQFaceVerifyCustomerService::sharedInstance();
    service.setDelegate(std::static_pointer_cast<DemoRoot>(shared_from_this()));
    // The app's key between the demo and the service: fresh for each run.
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    for (unsigned char b : key) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      ticket_ += hex;
    }
    control("/control/face-service/app", {{"appId", kApp}, {"ticket", ticket_}}, [this](const json&) { next(); });
  }

  std::optional<std::shared_ptr<mvs::ui::ViewController>> nqfaceVerifyServiceGetViewController(
      mvs::NQFaceVerifyCustomerService&) override {
    return shared_from_this();
  }
  void nqfaceVerifyCustomerServiceDidFinished(long code, const std::string& faceCode, const std::string& faceMsg,
                                              const std::string& sign) override {
    const char* result = code == 0 ? "passed" : code == 1 ? "failed" : code == 2 ? "cancelled" : "ended";
    std::printf("type %ld %s: result %ld, faceCode \"%s\", message \"%s\", sign %s\n", type_, result, code,
                faceCode.c_str(), faceMsg.c_str(), sign.empty() ? "(none)" : (sign.substr(0, 16) + "...").c_str());
    std::fflush(stdout);
    typeEnded(result, code == 0 ? ""
                                : "result " + std::to_string(code) + ", \"" + faceMsg + "\"" +
                                      (alert_.empty() ? "" : ", after the alert " + alert_));
    // After this callback, once the screens are gone.
    host()->loop().post([this] { next(); });
  }

 private:
  static constexpr const char* kApp = "face-demo";
  static constexpr const char* kUser = "demo-user";
  static constexpr const char* kVersion = "1.0.0";

  // An alert of the package's screens stays until one of its buttons is clicked.
  void sayWhatTheAlertWaitsFor(const std::string& title) {
    std::string message, buttons;
    if (mvs::ui::View* dialog = driver_->find("NQFaceCustomAlertView.dialog")) {
      for (const auto& v : dialog->subviews()) {
        const std::string text = v->visibleText();
        if (text.empty() || text == title) continue;
        std::string& into = dynamic_cast<mvs::ui::Button*>(v.get()) ? buttons : message;
        into += (into.empty() ? "" : dynamic_cast<mvs::ui::Button*>(v.get()) ? " or " : " ") + text;
      }
    }
    alert_ = title;
    std::printf("type %ld: alert %s%s; the window waits for a click on %s\n", type_, title.c_str(),
                message.empty() ? "" : (" / " + message).c_str(), buttons.empty() ? "it" : buttons.c_str());
    std::fflush(stdout);
  }

  void sayWhatTheResultPageWaitsFor() {
    mvs::ui::View* title = driver_->find("resultTitle");
    if (title == resultTitle_) return;
    resultTitle_ = title;
    if (!title) return;
    std::string buttons;
    for (const char* id : {"resultRetry", "resultDismiss"}) {
      if (mvs::ui::View* b = driver_->find(id)) buttons += (buttons.empty() ? "" : " or ") + b->visibleText();
    }
    std::printf("result page: %s; the window waits for a click on %s (%s)\n", title->visibleText().c_str(),
                buttons.c_str(), turn_ < options_.types.size() ? "the next type starts then" : "the demo ends then");
    std::fflush(stdout);
  }

  // Says what went wrong and closes the window.
  void stop(const std::string& why) {
    std::fprintf(stderr, "face_verify_demo: %s\n", why.c_str());
    QCoreApplication::exit(1);
  }

  void show(const std::string& text) { status_->text = text; }

  // The current type ended `how`: the window says so until the next type logs in; `failure`, the
  // details of one that did not pass, goes into the demo's last line.
  void typeEnded(const std::string& how, const std::string& failure) {
    const std::string type = std::to_string(type_);
    typeEnds_.push_back("type " + type + " " + how + (failure.empty() ? "" : " (" + failure + ")"));
    if (!failure.empty()) notPassed_.push_back("type " + type + " " + how + " (" + failure + ")");
    ended_ = "Type " + type + " " + how + ".\n";
    show(ended_);
  }

  // Ends a run whose window was closed: how each type ended, that the close ended it or came first.
  void endClosed() {
    if (finished_ || endedClosed_) return;
    endedClosed_ = true;
    std::fprintf(stderr, "face_verify_demo: the window was closed before the verification ended: %s\n",
                 endsWhenClosed().c_str());
    QCoreApplication::exit(1);
  }

  void next() {
    if (presentedViewController() && !closing_) {
      nextWhenShown_ = true;
      return;
    }
    if (closing_ && turn_ < options_.types.size()) return endClosed();
    if (turn_ >= options_.types.size()) {
      finished_ = true;
      std::string why;
      for (const auto& t : notPassed_) why += (why.empty() ? "" : "; ") + t;
      std::printf("done: %s; closing the window\n", why.empty() ? "every type passed" : "not every type passed");
      std::fflush(stdout);
      if (!why.empty()) std::fprintf(stderr, "face_verify_demo: %s\n", why.c_str());
      QCoreApplication::exit(why.empty() ? 0 : 1);
      return;
    }
    type_ = options_.types[turn_++];
    alert_.clear();
    const std::string what = type_ == 0 ? "actions" : "reading four digits";
    show(ended_ + "Logging in for type " + std::to_string(type_) + " (" + what + ")…");
    control("/control/face-service/login", {{"appId", kApp}, {"userId", kUser}, {"version", kVersion}},
            [this, what](const json& login) {
              std::printf("starting type %ld (%s)\n", type_, what.c_str());
              std::fflush(stdout);
              mvs::NQFaceVerifyCustomerService::sharedInstance().startNQFaceServiceWithUserid(
                  kUser, login.value("nonce", ""), login.value("sign", ""), kApp,
                  mvs::NQFaceUserInfo{"demo-order-1", "张三", "01", "11010519491231002X"}, kVersion, type_,
                  [this] {
                    std::printf("login accepted: the screens are up\n");
                    std::fflush(stdout);
                    screensComing_ = true;
                  },
                  [this](long code, const std::string& codeString, const std::string& message) {
                    std::fprintf(stderr, "face_verify_demo: type %ld could not start: %ld %s %s\n", type_, code,
                                 codeString.c_str(), message.c_str());
                    typeEnded("could not start", std::to_string(code) + " " + message);
                    next();
                  });
            });
  }

  void control(const std::string& path, const json& body, std::function<void(const json&)> then) {
    mvs::platform::HttpRequest request;
    request.url = options_.controlUrl + path;
    request.headers = {{"Authorization", "Bearer " + options_.token}, {"Content-Type", "application/json"}};
    request.setBody(body.dump());
    transport_->send(request, [this, path, then = std::move(then)](mvs::platform::HttpResult r) {
      json reply = r.outcome == mvs::platform::HttpOutcome::Completed && r.status == 200
                       ? json::parse(r.bodyText(), nullptr, false)
                       : json();
      if (reply.is_discarded() || reply.is_null()) {
        stop("the test service's control listener did not answer " + path + ": " +
             mvs::platform::httpOutcomeName(r.outcome) + " " + std::to_string(r.status));
        return;
      }
      then(reply);
    });
  }

  Options options_;
  bool started_ = false, finished_ = false, nextWhenShown_ = false;
  bool closing_ = false, endedClosed_ = false;  // the window was asked to close; the demo said so
  bool screensComing_ = false;  // the login was accepted; the screens are not up yet
  std::vector<std::string> notPassed_;  // each type that did not pass, and how it ended
  std::vector<std::string> typeEnds_;  // each type that ended, in turn, and how
  std::shared_ptr<mvs::ui::Label> status_;
  std::string ended_;  // how the last type ended, for the window
  std::string alert_;  // the last alert this type showed
  std::unique_ptr<mvs::ui::UiDriver> driver_;
  const mvs::ui::View* resultTitle_ = nullptr;  // the result page last told of
  size_t turn_ = 0;
  long type_ = 0;
  std::string ticket_;
  std::unique_ptr<mvs::platform::CurlTransport> transport_;
};

// Takes over a top-level window's close while `takeOver` says so.
class CloseWatcher : public QObject {
 public:
  explicit CloseWatcher(std::function<bool()> takeOver) : takeOver_(std::move(takeOver)) {}
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Close && object->isWidgetType() && static_cast<QWidget*>(object)->isWindow() &&
        takeOver_()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(object, event);
  }

 private:
  std::function<bool()> takeOver_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--face-url") o.faceUrl = v;
    else if (a == "--ca") o.caFile = v;
    else if (a == "--control") o.controlUrl = v;
    else if (a == "--type" && (v == "0" || v == "1")) o.types = {std::stol(v)};
    else return std::nullopt;
  }
  if (const char* token = std::getenv("MVS_DEMO_CONTROL_TOKEN")) o.token = token;
  if (o.faceUrl.empty() || o.caFile.empty() || o.controlUrl.empty() || o.token.empty()) return std::nullopt;
  return o;
}

// The package empties its records folder at each start: the demo records under the folder
// $MVS_DEMO_DATA_ROOT names (made when missing, a relative one taken from the working folder),
// else in this run's own folder, never in the default data root where a host may keep its data.
bool useDataRoot(const mvs::tools::RunFolder& run) {
  const char* env = std::getenv("MVS_DEMO_DATA_ROOT");
  const bool named = env && env[0];
  std::error_code ec;
  const std::string root = named ? std::filesystem::absolute(env, ec).lexically_normal().string() : run.path();
  // The recording goes under the data root: one it cannot write would end each type in an alert.
  std::string why = mvs::tools::dataRootProblem(root);
  if (why.empty() && !mvs::platform::setDataRoot(root)) why = "an absolute path is needed";
  if (!why.empty()) {
    std::fprintf(stderr, "face_verify_demo: cannot use %s as the data root: %s\n", root.c_str(), why.c_str());
    return false;
  }
  std::printf("data root: %s (%s)\n", root.c_str(),
              named ? "$MVS_DEMO_DATA_ROOT"
                    : "this run's own, removed at the end; MVS_DEMO_DATA_ROOT names one to keep");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "usage: face_verify_demo --face-url URL --ca FILE --control URL [--type 0|1]\n"
      "       (token in $MVS_DEMO_CONTROL_TOKEN; tools/face_verify_demo/with_test_service.sh starts all)\n";
  if (argc == 2 && mvs::tools::isHelp(argv[1])) return mvs::tools::usageExit(usage, true);
  auto options = parse(argc, argv);
  if (!options) return mvs::tools::usageExit(usage, false);
  if (auto problem = mvs::platform::resourceRootProblem({"ufa.bundle", "lumiobeauty.bundle", "RUDoviZ2Azid.bundle"});
      !problem.empty()) {
    std::fprintf(stderr, "face_verify_demo: %s\n", problem.c_str());
    return 1;
  }
  auto run = mvs::tools::RunFolder::make("face_verify_demo");
  if (!run) return 1;
  if (int status = mvs::tools::openWindowCheck("face_verify_demo", false, nullptr, run.get()); status >= 0)
    return status;
  if (!useDataRoot(*run)) return 1;
  run->holdQtRuntime();
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "face_verify_demo: %s\n", e.what());
    return 1;
  }
  quietWithoutSoundCard();
  if (!useCamera() && !useFaceVideo()) return 1;
  std::shared_ptr<DemoRoot> root;
  // A close of the window (its close box, the window manager) goes to the demo first.
  CloseWatcher watcher([&root] { return root && root->windowClosing(); });
  app.installEventFilter(&watcher);
  const int status = mvs::ui::qt::runInWindow(
      app,
      [&root, o = *options] {
        root = std::make_shared<DemoRoot>(o);
        return root;
      },
      {375, 667, 20, 0});
  // The screens' capture and detection run on queues of their own and may still hold a frame
  // as the window goes: the demo ends once they have settled, so no frame is read while the
  // process tears down what detection reads.
  mvs::platform::DispatchQueue::waitIdleAll("com.ostbank.");
  mvs::NQFaceVerifyCustomerService::waitForBackgroundWork();
  if (status == 0 && !root->finished()) {
    std::fprintf(stderr, "face_verify_demo: the window was closed before the verification ended: %s\n",
                 root->endsWhenClosed().c_str());
    return 1;
  }
  return status;
}
