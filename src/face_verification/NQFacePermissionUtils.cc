#include "face_verification/NQFacePermissionUtils.h"

#include "face_verification/NQFaceEnvironment.h"

namespace mvs {

namespace {

void onMain(const NQFacePermissionUtils::Completion& completion, bool granted) {
  NQFaceEnvironment::shared().resolvedMainLoop().post([completion, granted] {
    if (completion) completion(0, granted);
  });
}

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
    default:
      if (permission) permission(mediaType, false);
      return;
  }
}

void NQFacePermissionUtils::requestVideoPermission(Completion completion) {
  _checkMediaType(platform::MediaType::Video,
                  [completion](platform::MediaType, bool granted) { onMain(completion, granted); });
}

void NQFacePermissionUtils::requestAudioAndVideoPermission(Completion completion) {
  _checkMediaType(platform::MediaType::Video, [completion](platform::MediaType, bool granted) {
    if (!granted) return onMain(completion, false);
    _checkMediaType(platform::MediaType::Audio,
                    [completion](platform::MediaType, bool micGranted) { onMain(completion, micGranted); });
  });
}

}  // namespace mvs
