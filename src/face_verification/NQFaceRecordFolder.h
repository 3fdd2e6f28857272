// Where verification recordings live between capture and upload: a folder of the package's
// own under the caches, readable by this user only, so no other process can plant or read a
// recording there.
#pragma once

#include <string>

namespace mvs {

// "<caches>/face_verification/records", made with mode 0700 when missing; empty when it cannot
// be made or is not a private folder of ours.
std::string NQFaceRecordFolder();
// Removes the "NQFaceRecord*.mp4" files of that folder; errors are ignored.
void NQFaceClearRecordFolder();

}  // namespace mvs
