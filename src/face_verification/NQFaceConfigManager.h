// The face service's base URL: the production origin, or the test origin when the host declares
// the key `NQFaceTestBaseUrl` (with any value). Both origins are deployment settings; nothing
// but HTTPS is accepted, since every exchange carries a name, an ID number, photos or video.
#pragma once

#include <string>

namespace mvs {

class NQFaceConfigManager {
 public:
  static std::string baseUrl();
  // Appends "/" when missing. A URL that is not HTTPS is refused and the old value kept.
  static void setBaseUrl(const std::string& url);

  // The two origins of this deployment (HTTPS, no path). Refused as a pair when either is not
  // HTTPS.
  static bool setServiceOrigins(const std::string& production, const std::string& test);

  // Forgets the chosen URL, so the next `baseUrl` chooses again (tests).
  static void resetStoredBaseUrl();
};

}  // namespace mvs
