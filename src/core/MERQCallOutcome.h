// How one host call ends: in its success block or its failure block, exactly once, with a
// separate notice path for the reports a flow makes before that end (an empty PIN confirmed
// while the pop-up stays open). A second end is a fault: it is reported through
// platform::reportRepeatedCall and never reaches the host. Copies share one state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/MERQErrorTable.h"
#include "platform/once.h"

namespace mvs {

template <typename... Args>
class MERQCallOutcome {
 public:
  using SuccessBlock = std::function<void(Args...)>;

  MERQCallOutcome(std::string name, SuccessBlock success, MERQFailureBlock failure)
      : state_(std::make_shared<State>(std::move(name), std::move(success), std::move(failure))) {}

  void succeed(Args... args) const {
    if (!end()) return;
    SuccessBlock fn = std::move(state_->success);
    release();
    if (fn) fn(std::forward<Args>(args)...);
  }
  void fail(long code, const std::string& message) const {
    if (!end()) return;
    MERQFailureBlock fn = std::move(state_->failure);
    release();
    if (fn) fn(code, message);
  }
  void fail(const MERQErrorEntry& entry) const { fail(entry.code, std::string(entry.message)); }

  // A report before the end: the host's failure block is called and the call goes on. After
  // the end it is dropped.
  void notice(long code, const std::string& message) const {
    if (state_->ended) return;
    if (state_->failure) state_->failure(code, message);
  }

  bool ended() const { return state_->ended; }

  // Blocks for a neighbour that ends this call.
  SuccessBlock successBlock() const {
    return [self = *this](Args... args) { self.succeed(std::forward<Args>(args)...); };
  }
  MERQFailureBlock failureBlock() const {
    return [self = *this](long code, const std::string& message) { self.fail(code, message); };
  }
  MERQFailureBlock noticeBlock() const {
    return [self = *this](long code, const std::string& message) { self.notice(code, message); };
  }
  // For an operation that runs a PIN pop-up of its own and reports through one failure block:
  // its empty-PIN report is a notice, anything else the end.
  MERQFailureBlock operationFailureBlock() const { return noticeOrFailBlock(MERQErrorTable::kPinEmpty); }
  // For a flow whose screen stays open after reporting `notice` (a portrait side the service
  // did not recognise): that report and an empty PIN are notices, anything else the end.
  MERQFailureBlock noticeOrFailBlock(const MERQErrorEntry& notice) const {
    return [self = *this, notice](long code, const std::string& message) {
      const bool isNotice = notice.matches(code, message) || MERQErrorTable::kPinEmpty.matches(code, message);
      if (isNotice) {
        self.notice(code, message);
      } else {
        self.fail(code, message);
      }
    };
  }

 private:
  struct State {
    State(std::string n, SuccessBlock s, MERQFailureBlock f)
        : name(std::move(n)), success(std::move(s)), failure(std::move(f)) {}
    std::string name;
    SuccessBlock success;
    MERQFailureBlock failure;
    bool ended = false;
  };

  bool end() const {
    if (state_->ended) {
      platform::reportRepeatedCall(state_->name);
      return false;
    }
    state_->ended = true;
    return true;
  }
  // Whatever the host's blocks captured dies with the delivery.
  void release() const {
    state_->success = nullptr;
    state_->failure = nullptr;
  }

  std::shared_ptr<State> state_;
};

}  // namespace mvs
