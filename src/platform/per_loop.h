// What a library keeps for each loop it serves (a default screen host, a notification centre):
// one per loop, made on first use while that loop lives, and found again through the loop's
// link, never through its address, which a later loop may take. A loop that has gone has none.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/main_loop.h"

namespace mvs::platform {

template <class T>
class PerLoop {
 public:
  // What becomes of a loop's own once that loop has gone: freed, or kept for those that may
  // still hold a reference to it. `left`, when given, hears of each first.
  enum class Gone { Freed, Kept };
  explicit PerLoop(Gone gone, std::function<void(T&)> left = nullptr) : gone_(gone), left_(std::move(left)) {}

  // The own of the loop behind `link`, made by `make()` (a std::unique_ptr<T>) when it has none
  // yet; null, with nothing made or let go, once that loop has started to go. The ones whose
  // loop has gone are let go here, outside the lock: their end may ask for the current one again.
  template <class Make>
  T* get(const std::shared_ptr<LoopLink>& link, Make make) {
    if (!link || !link->alive()) return nullptr;
    std::vector<std::unique_ptr<T>> freed;
    std::vector<T*> left;
    T* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (it->first == link) {
          found = (it++)->second.get();
        } else if (!it->first->alive()) {
          left.push_back(it->second.get());
          (gone_ == Gone::Freed ? freed : kept_).push_back(std::move(it->second));
          it = live_.erase(it);
        } else {
          ++it;
        }
      }
      if (!found) found = live_.emplace_back(link, make()).second.get();
    }
    if (left_) {
      for (T* gone : left) left_(*gone);
    }
    return found;
  }

 private:
  const Gone gone_;
  const std::function<void(T&)> left_;
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<LoopLink>, std::unique_ptr<T>>> live_;
  std::vector<std::unique_ptr<T>> kept_;
};

}  // namespace mvs::platform
