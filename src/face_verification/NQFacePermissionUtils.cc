/*
 * Asks the capture system for camera and microphone access and brings the answer back to the loop
 * that was current when the request was made. Both requests go through _checkMediaType(), whose
 * block may run on the caller's thread or the system's; onMain() then posts the result to the
 * loop.
 */
#include "face_verification/NQFacePermissionUtils.h"

#include "face_verification/NQFaceEnvironment.h"

namespace mvs {

namespace {

// The answer comes on another thread, perhaps once the loop that asked has gone: it goes back to
// that loop, taken when asking.
void onMain(const std::shared_ptr<platform::LoopLink>& loop, const NQFacePermissionUtils::Completion& completion,
            bool granted) {
  loop->post([completion, granted] {
    if (completion) completion(0, granted);
  });
}

std::shared_ptr<platform::LoopLink> askingLoop() { return NQFaceEnvironment::shared().resolvedMainLoop().link(); }

}  // namespace

void NQFacePermissionUtils::_checkMediaType(platform::MediaType mediaType, PermissionBlock permission) {
  auto& system = platform::captureSystem();
  switch (system.authorizationStatus(mediaType)) {
    case platform::AuthorizationStatus::NotDetermined:
      system.requestAccess(mediaType, [mediaType, permission](bool granted) {
        if (permission) permission(mediaType, granted);
      });
      return;
    case platform::AuthorizationStatus::Authorized:
      if (permission) permission(mediaType, true);
      return;
    // Any other status counts as a refusal, and the person is not asked again.
    default:
      if (permission) permission(mediaType, false);
      return;
  }
}

void NQFacePermissionUtils::requestVideoPermission(Completion completion) {
  // The loop is taken here, on the caller's side, and not in the block, which may run much later
  // on another thread.
  _checkMediaType(platform::MediaType::Video, [loop = askingLoop(), completion](platform::MediaType, bool granted) {
    onMain(loop, completion, granted);
  });
}

void NQFacePermissionUtils::requestAudioAndVideoPermission(Completion completion) {
  _checkMediaType(platform::MediaType::Video, [loop = askingLoop(), completion](platform::MediaType, bool granted) {
    if (!granted) return onMain(loop, completion, false);
    // The camera is already granted at this point, so the microphone's answer alone is the result
    // for both.
    _checkMediaType(platform::MediaType::Audio, [loop, completion](platform::MediaType, bool micGranted) {
      onMain(loop, completion, micGranted);
    });
  });
}

}  // namespace mvs
