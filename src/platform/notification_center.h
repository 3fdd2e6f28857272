// Named notifications with a payload. Observers are called on the main loop, in the order they
// registered; an observer removed before its delivery runs is not called. A centre may outlive
// its loop: posts after the loop has gone are let go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/main_loop.h"

namespace mvs::platform {

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  using Observer = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  // Made where `loop` lives.
  explicit NotificationCenter(MainLoop& loop);
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers for one name. Never 0.
  ObserverId addObserver(const std::string& name, Observer observer);
  void removeObserver(ObserverId id);

  // Queues one delivery per observer of `name` registered now. Safe from any thread.
  void post(const std::string& name, const nlohmann::json& payload = nlohmann::json::object());

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  // Queued deliveries hold it weakly, so they are harmless once the centre is gone.
  struct State {
    std::mutex mutex;
    std::map<ObserverId, Entry> observers;
    ObserverId nextId = 1;
  };

  const std::shared_ptr<LoopLink> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace mvs::platform
