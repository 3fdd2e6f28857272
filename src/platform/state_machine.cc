#include "platform/state_machine.h"

#include <algorithm>
#include <stdexcept>

namespace mvs::platform {

void StateMachine::addState(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (states_.emplace(name, StateCallbacks{}).second) stateOrder_.push_back(name);
}

void StateMachine::setInitialState(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!states_.count(name)) throw std::invalid_argument("unknown initial state " + name);
  initial_ = name;
}

void StateMachine::addEvent(const std::string& name, const std::vector<std::string>& sources,
                            const std::string& destination) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (events_.count(name)) return;
  for (const auto& s : sources)
    if (!states_.count(s)) throw std::invalid_argument("event " + name + " from unknown state " + s);
  if (!states_.count(destination)) throw std::invalid_argument("event " + name + " to unknown state " + destination);
  events_.emplace(name, Event{sources, destination, {}});
  eventOrder_.push_back(name);
}

bool StateMachine::hasState(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return states_.count(name) != 0;
}

bool StateMachine::hasEvent(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return events_.count(name) != 0;
}

std::vector<std::string> StateMachine::stateNames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stateOrder_;
}

std::vector<std::string> StateMachine::eventNames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return eventOrder_;
}

bool StateMachine::updateState(const std::string& name, const std::function<void(StateCallbacks&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = states_.find(name);
  if (it == states_.end()) return false;
  change(it->second);
  return true;
}

bool StateMachine::updateEvent(const std::string& name, const std::function<void(EventCallbacks&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = events_.find(name);
  if (it == events_.end()) return false;
  change(it->second.callbacks);
  return true;
}

std::optional<std::string> StateMachine::currentState() const {
  const std::string* s = current_.load(std::memory_order_acquire);
  if (!s) return std::nullopt;
  return *s;
}

void StateMachine::enter(const std::string& state) {
  current_.store(&states_.find(state)->first, std::memory_order_release);
}

void StateMachine::activate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (active_.load()) throw std::logic_error("state machine already active");
  if (initial_.empty()) throw std::logic_error("state machine has no initial state");
  active_.store(true, std::memory_order_release);
  // Copies: a callback may replace the registrations while it runs.
  StateCallback willEnter = states_[initial_].willEnter;
  if (willEnter) willEnter(initial_, nullptr);
  enter(initial_);
  StateCallback didEnter = states_[initial_].didEnter;
  if (didEnter) didEnter(initial_, nullptr);
}

bool StateMachine::fireEvent(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!active_.load()) activate();
  auto it = events_.find(name);
  if (it == events_.end()) throw std::invalid_argument("unknown event " + name);
  const std::string from = *current_.load();
  const Event& event = it->second;
  if (std::find(event.sources.begin(), event.sources.end(), from) == event.sources.end()) return false;
  const Transition t{name, from, event.destination};
  const EventCallbacks ev = event.callbacks;
  if (ev.shouldFire && !ev.shouldFire(name, t)) return false;
  if (ev.willFire) ev.willFire(name, t);
  if (auto cb = states_[from].willExit) cb(from, &t);
  if (auto cb = states_[t.destination].willEnter) cb(t.destination, &t);
  enter(t.destination);
  if (auto cb = states_[from].didExit) cb(from, &t);
  if (auto cb = states_[t.destination].didEnter) cb(t.destination, &t);
  if (ev.didFire) ev.didFire(name, t);
  return true;
}

}  // namespace mvs::platform
