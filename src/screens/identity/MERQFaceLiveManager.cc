/*
 * Runs a liveness check through the port and judges its result with two service calls in a row:
 * the picture is compared first, and only a match lets the video be stored. The check's own `ok`
 * is called after the second call succeeds; each failure on the way goes to `fail` with one of two
 * fixed entries. The voucher is passed along from step to step, so both calls go out under the
 * same one. The one shared state is the tick source and the last tick used for order numbers, both
 * guarded by a mutex.
 */
#include "screens/identity/MERQFaceLiveManager.h"

#include <time.h>

#include <algorithm>
#include <mutex>

#include "core/MERQSignManager.h"
#include "screens/identity/IdentityPorts.h"
#include "service/MERQFacenetwork.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

namespace {

uint64_t rawMonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::mutex tickMutex;
std::function<uint64_t()> tickSource;
uint64_t lastTick = 0;

}  // namespace

void MERQFaceLiveManager::setTickSource(std::function<uint64_t()> source) {
  std::lock_guard lock(tickMutex);
  tickSource = std::move(source);
}

std::string MERQFaceLiveManager::makeOrderNumber() {
  std::lock_guard lock(tickMutex);
  // The source runs with the lock held, so it must not call makeOrderNumber or setTickSource
  // itself. If the last tick was 500 and the clock says 500 or 480, the number ends in 501; if it
  // says 900, in 900.
  const uint64_t now = tickSource ? tickSource() : rawMonotonicNanos();
  // Two uploads within one tick still get different numbers.
  lastTick = std::max(now, lastTick + 1);
  return "iOSorderNO" + std::to_string(lastTick);
}

MERQSignManager& MERQFaceLiveManager::settings() {
  MERQSignManager* m = ServiceEnvironment::shared().signManager;
  return m ? *m : MERQSignManager::shareInstance();
}

void MERQFaceLiveManager::faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC,
                                          std::function<void()> success, MERQFailureBlock failure) {
  faceLivingCheck(currentVC, settings().voucherId(), std::move(success), std::move(failure));
}

void MERQFaceLiveManager::faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC,
                                          const std::string& voucherId, std::function<void()> success,
                                          MERQFailureBlock failure) {
  // The voucher is captured by value, so a change of the settings while the user is being checked
  // does not move the upload to another voucher.
  faceLivenessPort()->faceLivingCheck(
      currentVC,
      [voucherId](const std::optional<std::string>& image, const std::optional<std::string>& video,
                  std::function<void()> ok, std::function<void(long, const std::string&)> fail) {
        uploadImage(voucherId, image, video, ok, fail);
      },
      std::move(success), [failure = std::move(failure)](long code, const std::string& message) {
        // Code 22001 becomes 80003, and each other code becomes that of kCancelled; the message
        // passes through unchanged.
        if (failure) failure(code == kLibraryCancelled ? kGaveUpCode : MERQErrorTable::kCancelled.code, message);
      });
}

void MERQFaceLiveManager::uploadImage(const std::optional<std::string>& image,
                                      const std::optional<std::string>& videoUrl, Ok ok, MERQFailureBlock fail) {
  uploadImage(settings().voucherId(), image, videoUrl, std::move(ok), std::move(fail));
}

void MERQFaceLiveManager::uploadImage(const std::string& voucherId, const std::optional<std::string>& image,
                                      const std::optional<std::string>& videoUrl, Ok ok, MERQFailureBlock fail) {
  // Without a picture there is nothing to compare, so the check fails before a request is sent.
  if (!image || image->empty()) return kNotVerified.report(fail);
  MERQFacenetwork::facePlugCheckPerson(
      voucherId, *image, "", makeOrderNumber(), "1", "1",
      [fail](const MV_FaceModel&) { kNotVerified.report(fail); },
      [voucherId, videoUrl, ok, fail](const MV_FaceModel& model) {
        checkFaceSuccessHandle(voucherId, model, videoUrl, ok, fail);
      },
      // The service's own code and message stay off the panel.
      [fail](long, const std::string&) { kNotVerified.report(fail); });
}

void MERQFaceLiveManager::checkFaceSuccessHandle(const MV_FaceModel& model, const std::optional<std::string>& videoUrl,
                                                 Ok ok, MERQFailureBlock fail) {
  checkFaceSuccessHandle(settings().voucherId(), model, videoUrl, std::move(ok), std::move(fail));
}

void MERQFaceLiveManager::checkFaceSuccessHandle(const std::string& voucherId, const MV_FaceModel& model,
                                                 const std::optional<std::string>& videoUrl, Ok ok,
                                                 MERQFailureBlock fail) {
  // A match without a video does not pass either: the result must be "1" and there must be a video
  // to store.
  if (model.matchResult != "1" || !videoUrl || videoUrl->empty()) return kNotVerified.report(fail);
  MERQFacenetwork::facePlugStoreVideo(
      voucherId, model.storeUuid, *videoUrl,
      [ok] {
        if (ok) ok();
      },
      [fail](long, const std::string&) { kUploadFailed.report(fail); });
}

}  // namespace mvs
