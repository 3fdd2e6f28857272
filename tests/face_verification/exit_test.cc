// The library's queue workers are detached: a task may still run while the process exits, after
// the exit has destroyed what it could. What such a task reads (the data and resource roots, the
// log, the queue registry, the installed capture system and sound sink, the shared detectors)
// lives as long as the process. Here a worker is held until the last moment of an exit and then
// does what the record-folder clean-up and the capture queues do; the address sanitizer judges.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "face_verification/NQFaceRecordFolder.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/system_sound.h"
#include "platform/detectors/detectors.h"
#include "platform/dispatch_queue.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// Made before the library's own statics (this file is linked ahead of the libraries), so an
// exit destroys it after them: its destructor is the last moment of the exit. Once armed, it
// lets the held worker go there and waits for it.
struct LastMomentOfExit {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, released = false, done = false;

  ~LastMomentOfExit() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    released = true;
    changed.notify_all();
    changed.wait(lock, [this] { return done; });
  }
};
LastMomentOfExit lastMoment;

// What capture and analysis workers read, made before the exit as a flow makes it.
void readShared() {
  platform::captureSystem();
  platform::playSystemSound(1);
  platform::sharedFaceDetector();
  platform::sharedTextDetector();
}

TEST(WorkersAtExit, ATaskThatRunsAsTheProcessExitsReadsNothingFreed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  EXPECT_EXIT(
      {
        platform::setDataRoot(dir.path());
        readShared();
        std::ofstream(NQFaceRecordFolder() + "/NQFaceRecord1.mp4") << "left";
        auto queue = platform::DispatchQueue::serial("exit.held");
        {
          std::lock_guard lock(lastMoment.mutex);
          lastMoment.armed = true;
        }
        queue->async([] {
          {
            std::unique_lock lock(lastMoment.mutex);
            lastMoment.changed.wait(lock, [] { return lastMoment.released; });
          }
          NQFaceClearRecordFolder();
          logInfo("exit", platform::dataRoot() + " " + platform::resourceRoot());
          readShared();
          auto late = platform::DispatchQueue::serial("exit.late");
          late->async([] {});
          late->waitIdle();
          std::lock_guard lock(lastMoment.mutex);
          lastMoment.done = true;
          lastMoment.changed.notify_all();
        });
        queue.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mvs
