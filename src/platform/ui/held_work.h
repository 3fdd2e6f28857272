// The work a screen host leaves on its loop, and what becomes of it when the host goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/main_loop.h"

namespace mvs::ui {

// What a screen host leaves on its loop to run later: the completions of its presentations,
// dismissals and animations, and the steps that wait for a dismissal to end. They hold screens
// and the ends of flows (a person's cancel among them), so each runs once, on the loop: from the
// task hold() gives while the host lives, or, once the host goes (release), posted then in the
// order it was held, to run on a host that has gone. Only a loop that has gone drops it unrun,
// as it drops whatever is posted to it.
class HeldWork {
 public:
  explicit HeldWork(std::shared_ptr<platform::LoopLink> loop) : loop_(std::move(loop)) {}
  HeldWork(const HeldWork&) = delete;
  HeldWork& operator=(const HeldWork&) = delete;

  // The loop task for `work`: it runs the work, unless release() has posted it already.
  platform::Task hold(platform::Task work) {
    std::lock_guard lock(held_->mutex);
    const uint64_t id = ++held_->last;
    held_->work.emplace(id, std::move(work));
    return [held = held_, id] {
      platform::Task work;
      {
        std::lock_guard lock(held->mutex);
        auto it = held->work.find(id);
        if (it == held->work.end()) return;
        work = std::move(it->second);
        held->work.erase(it);
      }
      work();
    };
  }

  // The host is going: what it still holds is posted to the loop now, each with `keep` (what the
  // work may reach that the host kept alive for it), to run once there.
  void release(const std::shared_ptr<const void>& keep = nullptr) {
    std::map<uint64_t, platform::Task> work;
    {
      std::lock_guard lock(held_->mutex);
      work = std::exchange(held_->work, {});
    }
    for (auto& [id, w] : work) loop_->post([w = std::move(w), keep] { w(); });
  }

 private:
  struct Held {
    std::mutex mutex;
    std::map<uint64_t, platform::Task> work;  // by order of holding
    uint64_t last = 0;
  };
  std::shared_ptr<platform::LoopLink> loop_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace mvs::ui
