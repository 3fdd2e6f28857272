// The face check of the identity verification: runs the liveness check and uploads what it
// hands over (the best frame to the face check, and on a match the video to the store), then
// tells the check whether the user passed. Keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQSignManager.h"
#include "core/MV_FaceModel.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class MERQFaceLiveManager {
 public:
  using Ok = std::function<void()>;
  static constexpr long kGaveUpCode = 80003;
  static constexpr long kLibraryCancelled = 22001;
  // Only shown on the check's own failure panel.
  static constexpr MERQErrorEntry kNotVerified{10086, "身份验证失败"};
  static constexpr MERQErrorEntry kUploadFailed{10086, "数据上传失败"};

  MERQFaceLiveManager() = delete;

  // Exactly one of success and failure is called: 80003 when the user gave up, 10003 for any
  // other end, each with the check's message. The uploads go under the given voucher identifier
  // (the run's that asked for the check); the form without one takes the settings' current
  // voucher when the check starts.
  static void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, std::function<void()> success,
                              MERQFailureBlock failure);
  static void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, const std::string& voucherId,
                              std::function<void()> success, MERQFailureBlock failure);
  // The forms without a voucher identifier send the settings' current one.
  static void uploadImage(const std::optional<std::string>& image, const std::optional<std::string>& videoUrl, Ok ok,
                          MERQFailureBlock fail);
  static void uploadImage(const std::string& voucherId, const std::optional<std::string>& image,
                          const std::optional<std::string>& videoUrl, Ok ok, MERQFailureBlock fail);
  static void checkFaceSuccessHandle(const MV_FaceModel& model, const std::optional<std::string>& videoUrl, Ok ok,
                                     MERQFailureBlock fail);
  static void checkFaceSuccessHandle(const std::string& voucherId, const MV_FaceModel& model,
                                     const std::optional<std::string>& videoUrl, Ok ok, MERQFailureBlock fail);

  // "iOSorderNO" and the tick count; each number is larger than the one before.
  static std::string makeOrderNumber();
  // Monotonic nanoseconds; the raw monotonic clock unless replaced. Null restores it.
  static void setTickSource(std::function<uint64_t()> source);

  // The settings the service clients send from: the check's voucher and verification type must
  // be those the recognition and comparison went out with, whichever manager the host set.
  static MERQSignManager& settings();
};

}  // namespace mvs
