/*
 * Runs a camera screen that answers its opener with a card reading, either as soon as one succeeds
 * or from a cached fallback when the shutter is pressed. Frames go on the camera queue through a
 * forwarding delegate into the view model; its reports come back on that queue and are posted to
 * the main loop before they touch a view. The camera set is shared between screens, so the
 * delegate on its output marks the current owner, and a stop by another screen has no effect. The
 * flags for delivered, pending and closed settle which of several competing endings wins.
 */
#include "idcard_camera/mv_card_camera_view_controller.h"

#include <mutex>

#include "idcard_camera/mv_idcard_camera_manager.h"
#include "idcard_camera/mv_idcard_utils.h"
#include "platform/capture/system_sound.h"
#include "platform/ui/ui_host.h"

namespace mvs {

using namespace std::chrono_literals;

namespace {
// Orders a screen taking the shared set over (main loop) against the screen before it letting
// go after a reading (camera queue), so the earlier one never stops the later one's session.
std::mutex& cardSetOwnership() {
  static std::mutex m;
  return m;
}
}  // namespace

// Hands the output's frames to the view model; the output holds it weakly, the screen strongly.
class MV_CardCameraViewController::Frames : public platform::VideoDataOutputDelegate {
 public:
  explicit Frames(std::weak_ptr<MV_CardCameraViewModel> model) : model_(std::move(model)) {}
  void captureOutput(platform::VideoDataOutput&, const platform::CameraFramePtr& frame) override {
    // The lock keeps the model alive until this frame is analysed, even if the screen is released
    // meanwhile.
    if (auto m = model_.lock()) m->captureOutput(frame);
  }

 private:
  std::weak_ptr<MV_CardCameraViewModel> model_;
};

// frames_ is built from viewModel, which works because the class declares viewModel first: members
// are initialised in declaration order, whatever the order written here.
MV_CardCameraViewController::MV_CardCameraViewController()
    : viewModel(std::make_shared<MV_CardCameraViewModel>(MV_idCard_Utils::kScreenWidth())),
      frames_(std::make_shared<Frames>(viewModel)) {
  id = "MV_CardCameraViewController";
}

// stopCamera() compares frames_ and needs no weak pointer to the screen, so it still works here,
// where weak_from_this() can no longer be locked.
MV_CardCameraViewController::~MV_CardCameraViewController() { stopCamera(); }

std::string MV_CardCameraViewController::startTitle(bool isFace) {
  return isFace ? "请将身份证人像面置于框内" : "请将身份证国徽面置于框内";
}

std::string MV_CardCameraViewController::tipText(bool isFace) {
  return isFace ? "请不要出现遮挡或反光,保证身份证信息完整" : "请将身份证国徽面四周贴近边框";
}

void MV_CardCameraViewController::viewDidLoad() {
  // Without a host the link stays null, and onMain() and the delayed delivery then do nothing.
  if (host()) loopLink_ = host()->loop().link();
  view().backgroundColor = ui::Color::black();
  // The buttons belong to the screen, so their actions hold it weakly; a strong capture would form
  // a cycle.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto self = [weak]() { return std::static_pointer_cast<MV_CardCameraViewController>(weak.lock()); };

  closeButton = std::make_shared<ui::Button>();
  closeButton->id = "idcard.close";
  closeButton->setImage(MV_IDCameraView::fitted(MV_idCard_Utils::closeButtonImage(), 20));
  closeButton->addAction(ui::ControlEvent::TouchUpInside, [self] {
    if (auto s = self()) s->dismissController();
  });

  idCameraView = std::make_shared<MV_IDCameraView>(view().frame(), MV_idCard_Utils::kScreenWidth());
  idCameraView->id = "idcard.overlay";
  idCameraView->titleLabel->text = startTitle(isFace);
  idCameraView->idCardBackTips->text = tipText(isFace);
  idCameraView->shutterButton->hidden = true;
  idCameraView->shutterButton->addAction(ui::ControlEvent::TouchUpInside, [self] {
    if (auto s = self()) s->clickShutter();
  });
  view().addSubview(idCameraView);
  closeButton->setFrame(MV_IDCameraView::layout({view().frame().width, view().frame().height},
                                                MV_idCard_Utils::kScreenWidth())
                            .closeButton);
  view().addSubview(closeButton);

  // The delegate, side and guide are set before viewWillAppear() attaches the frames, because the
  // model reads them on the camera queue without a lock. A missing guide becomes the zero
  // rectangle, for which the model skips its frames.
  viewModel->setDelegate(std::static_pointer_cast<MV_CardCameraViewController>(shared_from_this()),
                         host() ? &host()->loop() : nullptr);
  viewModel->setData(isFace, idCameraView->scanRect.value_or(platform::Rect{}));
}

void MV_CardCameraViewController::viewWillAppear(bool animated) {
  std::weak_ptr<ViewController> weak = weak_from_this();
  MV_idCard_CameraManager::cameraAuthorization([weak] {
    auto s = std::static_pointer_cast<MV_CardCameraViewController>(weak.lock());
    if (s && s->idCameraView) s->idCameraView->shutterButton->enabled = false;
  });
  auto set = MV_idCard_CameraManager::cameraSetting(cameraKey, [weak](MV_idCard_CameraSet& set) {
    auto s = std::static_pointer_cast<MV_CardCameraViewController>(weak.lock());
    if (!s) return;
    set.setCamera(platform::DevicePosition::Back);
    if (set.session->canAddOutput(set.videoOutPut)) set.session->addOutput(set.videoOutPut);
    {
      // Setting the delegate is what takes the set over. stopCamera() checks it under the same
      // lock, so an earlier screen's late stop either completes before this line or finds a
      // foreign delegate and leaves the session alone.
      std::lock_guard lock(cardSetOwnership());
      set.videoOutPut->setSampleBufferDelegate(s->frames_, set.queue());
    }
    // The OCR reading runs on the camera queue and holds it up; frames that come late are
    // discarded instead of piling up behind it.
    set.videoOutPut->setAlwaysDiscardsLateVideoFrames(true);
    set.videoOutPut->setPixelFormatType(platform::kPixelFormat420v);
    // The model's position windows are fixed pixel numbers inside a cut-out whose size follows the
    // frame's, so another frame size would move a well placed card out of them.
    if (set.session->canSetSessionPreset(platform::SessionPreset::Hd1280x720)) {
      set.session->setSessionPreset(platform::SessionPreset::Hd1280x720);
    }
  });
  set->previewLayer->setSession(set->session, loopLink_);
  set->previewLayer->videoGravity = platform::VideoGravity::ResizeAspect;
  set->previewLayer->setFrame(view().bounds());
  set->previewLayer->id = "idcard.preview";
  // Index 0 puts the preview behind the overlay and close button added in viewDidLoad().
  view().insertSubview(set->previewLayer, 0);
  set->session->startRunning();
  ViewController::viewWillAppear(animated);
}

void MV_CardCameraViewController::stopCamera(bool dropFrames) {
  auto* manager = MV_idCard_CameraManager::shareInstance();
  auto set = manager ? manager->set(cameraKey) : nullptr;
  if (!set) return;
  std::lock_guard lock(cardSetOwnership());
  // Once a reading has dropped the frames the delegate is empty, so the later calls from
  // viewWillDisappear() and the destructor also end here.
  if (set->videoOutPut->sampleBufferDelegate() != frames_) return;
  if (dropFrames) set->videoOutPut->setSampleBufferDelegate({}, set->queue());
  set->session->stopRunning();
}

void MV_CardCameraViewController::viewWillDisappear(bool animated) {
  stopCamera();
  ViewController::viewWillDisappear(animated);
}

// Work receives the screen as an argument instead of capturing it, so a task still queued when the
// screen goes is dropped and does not prolong its life.
void MV_CardCameraViewController::onMain(std::function<void(MV_CardCameraViewController&)> work) {
  if (!loopLink_) return;
  std::weak_ptr<ViewController> weak = weak_from_this();
  loopLink_->post([weak, work = std::move(work)] {
    auto s = std::static_pointer_cast<MV_CardCameraViewController>(weak.lock());
    if (s && s->idCameraView) work(*s);
  });
}

void MV_CardCameraViewController::cameraUndetectableIdCard() {
  onMain([](MV_CardCameraViewController& s) {
    s.idCameraView->titleLabel->text = startTitle(s.isFace);
    s.idCameraView->setThemeColor(MV_IDCameraView::kThemeRed);
    if (s.isFace) s.idCameraView->idCardBackTips->setAlpha(0);
  });
}

void MV_CardCameraViewController::cameraDetectableButNotPast() {
  onMain([](MV_CardCameraViewController& s) {
    s.idCameraView->titleLabel->text = "请将身份证四周贴近边框";
    s.idCameraView->setThemeColor(MV_IDCameraView::kOrange);
    auto& tips = *s.idCameraView->idCardBackTips;
    if (s.isFace && tips.alpha() != 1) tips.setAlpha(1);  // outside an animation: stops a fade
  });
}

// The model stores the reading before it reports, so a press on the newly shown shutter finds a
// cached record.
void MV_CardCameraViewController::cameraSavePhotoCache() {
  onMain([](MV_CardCameraViewController& s) { s.idCameraView->shutterButton->hidden = false; });
}

// The success colours show for kReadingDelay before the caller hears. Setting readingPending_ on
// the main loop blocks the shutter during that wait; a press handled before that task runs sets
// delivered_, and the delayed task then gives up.
void MV_CardCameraViewController::cameraPhotoPast(std::shared_ptr<MV_idCardInfo> info) {
  onMain([](MV_CardCameraViewController& s) {
    s.readingPending_ = true;
    s.idCameraView->titleLabel->text = "识别成功";
    s.idCameraView->setThemeColor(MV_IDCameraView::kSuccessGreen);
  });
  // Here on the camera queue, before the report returns: no later frame reaches the model.
  stopCamera(true);
  if (!loopLink_) return;
  std::weak_ptr<ViewController> weak = weak_from_this();
  loopLink_->postAfter(kReadingDelay, [weak, info] {
    auto s = std::static_pointer_cast<MV_CardCameraViewController>(weak.lock());
    // The shutter may have answered the caller already, or the user closed the screen.
    if (!s || s->delivered_ || s->closed_) return;
    platform::playSystemSound(kShutterSoundId);
    s->deliver(info);
  });
}

// Sets delivered_ first, so a shutter press arriving during the dismissal or the callback is
// ignored. The local strong pointer keeps the screen, and with it photoCallBack, alive until the
// callback returns.
void MV_CardCameraViewController::deliver(const std::shared_ptr<MV_idCardInfo>& info) {
  delivered_ = true;
  // The screen is on its way out when the caller hears: a screen the caller presents there waits
  // for the slide, and a dismissal it asks for joins it.
  auto keep = shared_from_this();
  dismiss(true);
  if (photoCallBack) photoCallBack(info);
}

void MV_CardCameraViewController::clickShutter() {
  if (delivered_ || readingPending_) return;  // a reading answers the caller
  if (auto cached = viewModel->cachesPhotoInfo()) {
    // The cached record is shared and const, so the caller gets its own copy to change.
    deliver(std::make_shared<MV_idCardInfo>(*cached));
    return;
  }
  auto tips = idCameraView->idCardBackTips;
  // With nothing cached, the tip is made opaque outside the animation, so the fade has a full
  // range from 1 to 0.
  tips->setAlpha(1);
  if (ui::UiHost* h = host()) {
    h->animate(kTipFade, [tips] { tips->setAlpha(0); }, {}, ui::AnimationCurve::EaseInOut);
  } else {
    tips->setAlpha(0);
  }
}

// Marks the screen closed before dismissing, so a reading still waiting out its delay is neither
// sounded nor delivered.
void MV_CardCameraViewController::dismissController() {
  closed_ = true;
  dismiss(true);
}

void MV_idCardCamera::openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                                       IdCardCameraCallBack cameraCallBack) {
  if (!currentVC || !currentVC->host()) return;
  ui::UiHost& host = *currentVC->host();
  // What the host left unset in the environment comes from this caller's screen host.
  MV_idCard_Utils::setCallerHost(&host);
  auto screen = std::make_shared<MV_CardCameraViewController>();
  screen->photoCallBack = std::move(cameraCallBack);
  screen->isFace = isFace;
  std::weak_ptr<ui::ViewController> presenter = currentVC;
  // The task is the new screen's owner until it is presented. If the presenter has gone by then,
  // the screen is released unseen and the callback is not called.
  host.loop().link()->postAfter(50ms, [presenter, screen] {
    auto p = presenter.lock();
    if (!p) return;
    screen->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    p->present(screen, true);
  });
}

}  // namespace mvs
