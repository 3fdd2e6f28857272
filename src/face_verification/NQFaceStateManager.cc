/*
 * Puts a platform state machine behind string-named calls and builds two fixed verification flows
 * on it. Each create passes its states and event table through createFixed to setupStateMachine,
 * which fills the machine. Callbacks, the current state and the transition rules then live in that
 * machine, not in the manager.
 */
#include "face_verification/NQFaceStateManager.h"

#include <stdexcept>

namespace mvs {

NQFaceStateManager::NQFaceStateManager(const std::string& machineName)
    : machineName_(machineName), stateMachine_(std::make_shared<platform::StateMachine>()) {
  if (machineName.empty()) throw std::invalid_argument("NQFaceStateManager needs a machine name");
}

void NQFaceStateManager::addStateCallbacksWithStateName(const std::string& stateName, StateBlock didEnterState) {
  // Only didEnter changes; the state's other callbacks stay. The lambda moves from a parameter
  // captured by reference, so it relies on updateState running it before returning.
  stateMachine_->updateState(stateName, [&](platform::StateMachine::StateCallbacks& c) {
    c.didEnter = std::move(didEnterState);
  });
}

// Two blocks mean the exit pair, not enter and exit: an enter block passed first would be stored
// as willExit. The enter callbacks are left alone.
void NQFaceStateManager::addStateCallbacksWithStateName(const std::string& stateName, StateBlock willExitState,
                                                        StateBlock didExitState) {
  stateMachine_->updateState(stateName, [&](platform::StateMachine::StateCallbacks& c) {
    c.willExit = std::move(willExitState);
    c.didExit = std::move(didExitState);
  });
}

void NQFaceStateManager::addStateCallbacksWithStateName(const std::string& stateName, StateBlock willEnterState,
                                                        StateBlock didEnterState, StateBlock willExitState,
                                                        StateBlock didExitState) {
  stateMachine_->updateState(stateName, [&](platform::StateMachine::StateCallbacks& c) {
    // The whole struct is assigned, so an empty block clears the callback registered before it.
    // The values must follow the struct's field order.
    c = {std::move(willEnterState), std::move(didEnterState), std::move(willExitState), std::move(didExitState)};
  });
}

void NQFaceStateManager::addEventCallbacksWithEventName(const std::string& eventName,
                                                        ShouldFireBlock shouldFireEventBlock) {
  stateMachine_->updateEvent(eventName, [&](platform::StateMachine::EventCallbacks& c) {
    c.shouldFire = std::move(shouldFireEventBlock);
  });
}

void NQFaceStateManager::addEventCallbacksWithEventName(const std::string& eventName,
                                                        ShouldFireBlock shouldFireEventBlock,
                                                        EventBlock willFireEventBlock, EventBlock didFireEventBlock) {
  stateMachine_->updateEvent(eventName, [&](platform::StateMachine::EventCallbacks& c) {
    // All three blocks are replaced together: an empty guard here erases one set through the
    // shorter overload.
    c = {std::move(shouldFireEventBlock), std::move(willFireEventBlock), std::move(didFireEventBlock)};
  });
}

void NQFaceStateManager::fireEvent(const std::string& eventName, const std::function<void()>& successBlock) {
  // The event is fired before the block is tested, so it still fires when no block was given.
  if (stateMachine_->fireEvent(eventName) && successBlock) successBlock();
}

void NQFaceStateManager::setupStateMachine(const std::vector<const char*>& states, const char* initial,
                                           const std::vector<EventDef>& events) {
  auto& sm = *stateMachine_;
  // States go in first, because the initial state and the events refer to them by name.
  for (const char* s : states) sm.addState(s);
  sm.setInitialState(initial);
  for (const auto& e : events) sm.addEvent(e.name, std::vector<std::string>(e.sources.begin(), e.sources.end()), e.destination);
}

// The full path is ready, pre, processing, finished, upload, result, but upload also accepts
// processing directly. Alert can't be entered from finished. The machine starts in ready; init is
// reached only by the come-back event and no event leads out of it, whereas retry goes from alert
// or result to ready.
std::unique_ptr<NQFaceMiddleStateManager> NQFaceMiddleStateManager::create(const std::string& machineName) {
  const char* init = NQFaceMiddleStateManager_InitState;
  const char* ready = NQFaceMiddleStateManager_ReadyGoState;
  const char* pre = NQFaceMiddleStateManager_PreProcessState;
  const char* processing = NQFaceMiddleStateManager_ProcessingState;
  const char* finished = NQFaceMiddleStateManager_DetectFinishedState;
  const char* upload = NQFaceMiddleStateManager_UploadState;
  const char* result = NQFaceMiddleStateManager_ResultViewState;
  const char* alert = NQFaceMiddleStateManager_AlertState;
  return createFixed<NQFaceMiddleStateManager>(
      machineName, {init, ready, pre, processing, finished, upload, result, alert}, ready,
      {{NQFaceMiddleStateManager_PreProcessEvent, {ready}, pre},
       {NQFaceMiddleStateManager_ProcessingEvent, {pre}, processing},
       {NQFaceMiddleStateManager_DetectFinishedEvent, {processing}, finished},
       {NQFaceMiddleStateManager_UploadEvent, {processing, finished}, upload},
       {NQFaceMiddleStateManager_ResultViewEvent, {upload}, result},
       {NQFaceMiddleStateManager_AlertEvent, {ready, pre, processing, upload}, alert},
       {NQFaceMiddleStateManager_RetryVerifyEvent, {alert, result}, ready},
       {NQFaceMiddleStateManager_ComeBackEvent, {ready, pre, processing, finished, upload, alert, result}, init}});
}

// There is no finished state here, so upload follows processing alone and alert is open from ready
// through upload. As in the middle flow, no event leaves init.
std::unique_ptr<NQFaceAdvancedStateManager> NQFaceAdvancedStateManager::create(const std::string& machineName) {
  const char* init = NQFaceAdvancedStateManager_InitState;
  const char* ready = NQFaceAdvancedStateManager_ReadyGoState;
  const char* pre = NQFaceAdvancedStateManager_PreProcessState;
  const char* processing = NQFaceAdvancedStateManager_ProcessingState;
  const char* upload = NQFaceAdvancedStateManager_UploadState;
  const char* result = NQFaceAdvancedStateManager_ResultViewState;
  const char* alert = NQFaceAdvancedStateManager_AlertState;
  return createFixed<NQFaceAdvancedStateManager>(
      machineName, {init, ready, pre, processing, upload, result, alert}, ready,
      {{NQFaceAdvancedStateManager_PreProcessEvent, {ready}, pre},
       {NQFaceAdvancedStateManager_ProcessingEvent, {pre}, processing},
       {NQFaceAdvancedStateManager_UploadEvent, {processing}, upload},
       {NQFaceAdvancedStateManager_ResultViewEvent, {upload}, result},
       {NQFaceAdvancedStateManager_AlertEvent, {ready, pre, processing, upload}, alert},
       {NQFaceAdvancedStateManager_RetryVerifyEvent, {alert, result}, ready},
       {NQFaceAdvancedStateManager_ComeBackEvent, {ready, pre, processing, upload, alert, result}, init}});
}

}  // namespace mvs
