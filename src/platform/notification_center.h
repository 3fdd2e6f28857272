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
  struct State;

 public:
  using ObserverId = uint64_t;
  using Observer = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  // An observer as what may outlive the centre keeps it (a screen on a host's centre): taking it
  // off once the centre has gone does nothing. Safe from any thread.
  class Observation {
   public:
    Observation() = default;
    // Takes the observer off; nothing the second time, or once the centre has gone.
    void remove();
    bool active() const { return id_ != 0; }

   private:
    friend class NotificationCenter;
    Observation(std::weak_ptr<State> state, ObserverId id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    ObserverId id_ = 0;
  };

  // Made where `loop` lives.
  explicit NotificationCenter(MainLoop& loop);
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers for one name. Never 0.
  ObserverId addObserver(const std::string& name, Observer observer);
  void removeObserver(ObserverId id);
  // The same registration, kept as an Observation.
  Observation observe(const std::string& name, Observer observer);

  // Queues one delivery per observer of `name` registered now. Safe from any thread.
  void post(const std::string& name, const nlohmann::json& payload = nlohmann::json::object());

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  // Queued deliveries and observations hold it weakly, so they are harmless once the centre is
  // gone.
  struct State {
    std::mutex mutex;
    std::map<ObserverId, Entry> observers;
    ObserverId nextId = 1;
  };
  static void remove(State& state, ObserverId id);

  const std::shared_ptr<LoopLink> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace mvs::platform
