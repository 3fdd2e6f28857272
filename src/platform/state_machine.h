// A state machine of named states and events, with callbacks around every transition. A firing
// runs under a recursive lock, so a callback may fire the next event on the same thread; that
// nested firing completes before the outer one goes on. The current state is published
// atomically and may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvs::platform {

class StateMachine {
 public:
  struct Transition {
    std::string event;
    std::string source;
    std::string destination;
  };
  // `transition` is null for the entry into the initial state on activation.
  using StateCallback = std::function<void(const std::string& state, const Transition* transition)>;
  using EventPredicate = std::function<bool(const std::string& event, const Transition& transition)>;
  using EventCallback = std::function<void(const std::string& event, const Transition& transition)>;

  struct StateCallbacks {
    StateCallback willEnter, didEnter, willExit, didExit;
  };
  struct EventCallbacks {
    EventPredicate shouldFire;
    EventCallback willFire, didFire;
  };

  StateMachine() = default;
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Building: before activation. A second state or event of the same name is ignored.
  void addState(const std::string& name);
  // Must name an added state.
  void setInitialState(const std::string& name);
  // Every source and the destination must be added states; throws std::invalid_argument if not.
  void addEvent(const std::string& name, const std::vector<std::string>& sources, const std::string& destination);

  bool hasState(const std::string& name) const;
  bool hasEvent(const std::string& name) const;
  std::vector<std::string> stateNames() const;  // in the order added
  std::vector<std::string> eventNames() const;  // in the order added

  // Changes the callbacks of a state or event in place; false (nothing changed) for an unknown
  // name.
  bool updateState(const std::string& name, const std::function<void(StateCallbacks&)>& change);
  bool updateEvent(const std::string& name, const std::function<void(EventCallbacks&)>& change);

  // Enters the initial state (will-enter, the state changes, did-enter). Throws std::logic_error
  // when already active or when there is no initial state.
  void activate();
  bool isActive() const { return active_.load(std::memory_order_acquire); }
  // Empty before activation. Any thread.
  std::optional<std::string> currentState() const;

  // Activates an inactive machine, then fires. True when the transition took place; false when
  // the current state is not a source or the predicate refused (no callback runs then). Throws
  // std::invalid_argument for an unknown event.
  bool fireEvent(const std::string& name);

 private:
  struct Event {
    std::vector<std::string> sources;
    std::string destination;
    EventCallbacks callbacks;
  };
  void enter(const std::string& state);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, StateCallbacks> states_;
  std::map<std::string, Event> events_;
  std::vector<std::string> stateOrder_, eventOrder_;
  std::string initial_;
  std::atomic<bool> active_{false};
  // Points at a key of states_: map nodes never move, and states are never removed.
  std::atomic<const std::string*> current_{nullptr};
};

}  // namespace mvs::platform
