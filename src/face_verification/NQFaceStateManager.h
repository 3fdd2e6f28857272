// The verify screens' flow machines: a named machine of states and events behind the package's
// own names, and the two fixed machines of the action screen (middle) and the digit-reading
// screen (advanced). The names are the package's exported constants; the screens compare them
// as exact strings, so they keep their spelling.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/state_machine.h"

namespace mvs {

inline constexpr const char* NQFaceMiddleStateManager_InitState = "com.ostbank.nqface.middle.InitState";
inline constexpr const char* NQFaceMiddleStateManager_ReadyGoState = "com.ostbank.nqface.middle.ReadyGoState";
inline constexpr const char* NQFaceMiddleStateManager_PreProcessState = "com.ostbank.nqface.middle.preProcessState";
inline constexpr const char* NQFaceMiddleStateManager_ProcessingState = "com.ostbank.nqface.middle.ProcessingState";
inline constexpr const char* NQFaceMiddleStateManager_DetectFinishedState = "com.ostbank.nqface.middle.detectFinishedState";
inline constexpr const char* NQFaceMiddleStateManager_UploadState = "com.ostbank.nqface.middle.uploadState";
inline constexpr const char* NQFaceMiddleStateManager_ResultViewState = "com.ostbank.nqface.middle.ResultViewState";
inline constexpr const char* NQFaceMiddleStateManager_AlertState = "com.ostbank.nqface.middle.AlertState";
inline constexpr const char* NQFaceMiddleStateManager_PreProcessEvent = "com.ostbank.nqface.middle.preProcessEvent";
inline constexpr const char* NQFaceMiddleStateManager_ProcessingEvent = "com.ostbank.nqface.middle.processingEvent";
inline constexpr const char* NQFaceMiddleStateManager_DetectFinishedEvent = "com.ostbank.nqface.middle.ProcessFinishedEvent";
inline constexpr const char* NQFaceMiddleStateManager_UploadEvent = "com.ostbank.nqface.middle.uploadEvent";
inline constexpr const char* NQFaceMiddleStateManager_ResultViewEvent = "com.ostbank.nqface.middle.ResultViewEvent";
inline constexpr const char* NQFaceMiddleStateManager_AlertEvent = "com.ostbank.nqface.middle.EnterAlertEvent";
inline constexpr const char* NQFaceMiddleStateManager_RetryVerifyEvent = "com.ostbank.nqface.middle.etryVerifyEvent";
inline constexpr const char* NQFaceMiddleStateManager_ComeBackEvent = "com.ostbank.nqface.middle.ComeBackEvent";

inline constexpr const char* NQFaceAdvancedStateManager_InitState = "com.ostbank.nqface.advanced.InitState";
inline constexpr const char* NQFaceAdvancedStateManager_ReadyGoState = "com.ostbank.nqface.advanced.ReadyGoState";
inline constexpr const char* NQFaceAdvancedStateManager_PreProcessState = "com.ostbank.nqface.advanced.preProcessState";
inline constexpr const char* NQFaceAdvancedStateManager_ProcessingState = "com.ostbank.nqface.advanced.ProcessingState";
inline constexpr const char* NQFaceAdvancedStateManager_UploadState = "com.ostbank.nqface.advanced.uploadState";
inline constexpr const char* NQFaceAdvancedStateManager_ResultViewState = "com.ostbank.nqface.advanced.ResultViewState";
inline constexpr const char* NQFaceAdvancedStateManager_AlertState = "com.ostbank.nqface.advanced.AlertState";
inline constexpr const char* NQFaceAdvancedStateManager_PreProcessEvent = "com.ostbank.nqface.advanced.preProcessEvent";
inline constexpr const char* NQFaceAdvancedStateManager_ProcessingEvent = "com.ostbank.nqface.advanced.processingEvent";
inline constexpr const char* NQFaceAdvancedStateManager_UploadEvent = "com.ostbank.nqface.advanced.uploadEvent";
inline constexpr const char* NQFaceAdvancedStateManager_ResultViewEvent = "com.ostbank.nqface.advanced.ResultViewEvent";
inline constexpr const char* NQFaceAdvancedStateManager_AlertEvent = "com.ostbank.nqface.advanced.EnterAlertEvent";
inline constexpr const char* NQFaceAdvancedStateManager_RetryVerifyEvent = "com.ostbank.nqface.advanced.etryVerifyEvent";
inline constexpr const char* NQFaceAdvancedStateManager_ComeBackEvent = "com.ostbank.nqface.advanced.ComeBackEvent";
// Exported for hosts; no event of the machine carries this name.
inline constexpr const char* NQFaceAdvancedStateManager_BackgroundEvent = "com.ostbank.nqface.advanced.EnterBackgroundEvent";

class NQFaceStateManager {
 public:
  using Transition = platform::StateMachine::Transition;
  using StateBlock = platform::StateMachine::StateCallback;
  using ShouldFireBlock = platform::StateMachine::EventPredicate;
  using EventBlock = platform::StateMachine::EventCallback;

  // An empty machine; throws std::invalid_argument for an empty name.
  explicit NQFaceStateManager(const std::string& machineName);
  virtual ~NQFaceStateManager() = default;
  NQFaceStateManager(const NQFaceStateManager&) = delete;
  NQFaceStateManager& operator=(const NQFaceStateManager&) = delete;

  // Registrations replace the callbacks they name; an unknown state or event is ignored.
  void addStateCallbacksWithStateName(const std::string& stateName, StateBlock didEnterState);
  void addStateCallbacksWithStateName(const std::string& stateName, StateBlock willExitState, StateBlock didExitState);
  void addStateCallbacksWithStateName(const std::string& stateName, StateBlock willEnterState, StateBlock didEnterState,
                                      StateBlock willExitState, StateBlock didExitState);
  void addEventCallbacksWithEventName(const std::string& eventName, ShouldFireBlock shouldFireEventBlock);
  void addEventCallbacksWithEventName(const std::string& eventName, ShouldFireBlock shouldFireEventBlock,
                                      EventBlock willFireEventBlock, EventBlock didFireEventBlock);

  // Throws std::logic_error when already active.
  void activeStateMachine() { stateMachine_->activate(); }
  bool isActive() const { return stateMachine_->isActive(); }
  // Any thread; empty before activation.
  std::optional<std::string> currentStateName() const { return stateMachine_->currentState(); }

  // Refusals are silent: the success block runs only when the transition took place. An unknown
  // event throws std::invalid_argument.
  void fireEvent(const std::string& eventName, const std::function<void()>& successBlock = {});

  const std::string& machineName() const { return machineName_; }
  const std::shared_ptr<platform::StateMachine>& stateMachine() const { return stateMachine_; }
  void setStateMachine(std::shared_ptr<platform::StateMachine> machine) { stateMachine_ = std::move(machine); }

 protected:
  struct EventDef {
    const char* name;
    std::vector<const char*> sources;
    const char* destination;
  };
  // A fixed machine of these states and events; none for an empty name.
  template <class Manager>
  static std::unique_ptr<Manager> createFixed(const std::string& machineName, std::vector<const char*> states,
                                              const char* initial, const std::vector<EventDef>& events) {
    if (machineName.empty()) return nullptr;
    std::unique_ptr<Manager> m(new Manager(machineName));
    m->setupStateMachine(states, initial, events);
    return m;
  }
  void setupStateMachine(const std::vector<const char*>& states, const char* initial, const std::vector<EventDef>& events);

 private:
  std::string machineName_;
  std::shared_ptr<platform::StateMachine> stateMachine_;
};

// The action screen's flow. create() gives nothing for an empty name.
class NQFaceMiddleStateManager : public NQFaceStateManager {
 public:
  static std::unique_ptr<NQFaceMiddleStateManager> create(const std::string& machineName);

 private:
  friend class NQFaceStateManager;
  explicit NQFaceMiddleStateManager(const std::string& machineName) : NQFaceStateManager(machineName) {}
};

// The digit-reading screen's flow. create() gives nothing for an empty name.
class NQFaceAdvancedStateManager : public NQFaceStateManager {
 public:
  static std::unique_ptr<NQFaceAdvancedStateManager> create(const std::string& machineName);

 private:
  friend class NQFaceStateManager;
  explicit NQFaceAdvancedStateManager(const std::string& machineName) : NQFaceStateManager(machineName) {}
};

}  // namespace mvs
