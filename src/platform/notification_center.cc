#include "platform/notification_center.h"

#include <utility>
#include <vector>

namespace mvs::platform {

NotificationCenter::NotificationCenter(MainLoop& loop) : loop_(loop.link()), state_(std::make_shared<State>()) {}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ObserverId id = state_->nextId++;
  state_->observers.emplace(id, Entry{name, std::make_shared<Observer>(std::move(observer))});
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) { remove(*state_, id); }

void NotificationCenter::remove(State& state, ObserverId id) {
  std::shared_ptr<Observer> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.observers.find(id);
  if (it == state.observers.end()) return;
  dropped = std::move(it->second.observer);
  state.observers.erase(it);
}

NotificationCenter::Observation NotificationCenter::observe(const std::string& name, Observer observer) {
  return Observation(state_, addObserver(name, std::move(observer)));
}

void NotificationCenter::Observation::remove() {
  const ObserverId id = std::exchange(id_, 0);
  auto state = std::exchange(state_, {}).lock();
  if (state && id) NotificationCenter::remove(*state, id);
}

void NotificationCenter::post(const std::string& name, const nlohmann::json& payload) {
  std::vector<ObserverId> ids;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [id, entry] : state_->observers)
      if (entry.name == name) ids.push_back(id);
  }
  auto shared = std::make_shared<const nlohmann::json>(payload);
  std::weak_ptr<State> weak = state_;
  for (ObserverId id : ids) {
    loop_->post([weak, id, name, shared] {
      auto state = weak.lock();
      if (!state) return;
      std::shared_ptr<Observer> observer;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = state->observers.find(id);
        if (it == state->observers.end()) return;
        observer = it->second.observer;
      }
      if (*observer) (*observer)(name, *shared);
    });
  }
}

}  // namespace mvs::platform
