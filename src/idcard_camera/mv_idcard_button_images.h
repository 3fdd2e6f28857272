// The card camera's button pictures, PNG files held as standard Base64 text.
#pragma once

namespace mvs {

extern const char* const kCloseButtonPngBase64;   // 38 × 38
extern const char* const kCameraButtonPngBase64;  // 198 × 198

}  // namespace mvs
