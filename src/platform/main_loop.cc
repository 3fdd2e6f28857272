#include "platform/main_loop.h"

#include "platform/keychain_flow.h"

#include <utility>

namespace mvs::platform {

MainLoop* LoopLink::enter() {
  std::lock_guard lock(mutex_);
  if (loop_) ++posting_;
  return loop_;
}

void LoopLink::leave() {
  std::lock_guard lock(mutex_);
  if (--posting_ == 0) idle_.notify_all();
}

// The loop is not called under the mutex: a task it drops may post through this link again.
bool LoopLink::post(Task task) {
  MainLoop* loop = enter();
  if (!loop) return false;
  loop->post(std::move(task));
  leave();
  return true;
}

TimerId LoopLink::postAfter(Duration delay, Task task) {
  MainLoop* loop = enter();
  if (!loop) return 0;
  TimerId id = loop->postAfter(delay, std::move(task));
  leave();
  return id;
}

bool LoopLink::cancel(TimerId id) {
  MainLoop* loop = enter();
  if (!loop) return false;
  bool cancelled = loop->cancel(id);
  leave();
  return cancelled;
}

bool LoopLink::alive() {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr;
}

bool LoopLink::isLoopThread() {
  MainLoop* loop = enter();
  if (!loop) return false;
  bool on = loop->isLoopThread();
  leave();
  return on;
}

bool LoopLink::visit(const std::function<void(MainLoop&)>& f) {
  MainLoop* loop = enter();
  if (!loop) return false;
  struct Leave {
    LoopLink* link;
    ~Leave() { link->leave(); }
  } leave{this};
  f(*loop);
  return true;
}

void LoopLink::close() {
  std::unique_lock lock(mutex_);
  loop_ = nullptr;
  idle_.wait(lock, [&] { return posting_ == 0; });
}

Task runsOnceEvenIfDropped(std::shared_ptr<LoopLink> loop, Task step) {
  struct Step {
    std::shared_ptr<LoopLink> loop;
    Task step;
    std::mutex mutex;
    Task take() {
      std::lock_guard lock(mutex);
      return std::exchange(step, nullptr);
    }
    ~Step() {
      if (step && loop) loop->post(std::move(step));
    }
  };
  auto held = std::make_shared<Step>();
  held->loop = std::move(loop);
  held->step = std::move(step);
  return [held] {
    if (auto step = held->take()) step();
  };
}

MainLoop::MainLoop() : link_(new LoopLink(this)) {}

MainLoop::MainLoop(std::shared_ptr<LoopLink> link) : link_(std::move(link)), ownsLink_(false) {}

// A loop that did not close its link itself (a test's wrapper) closes it here.
MainLoop::~MainLoop() { closeLink(); }

void MainLoop::closeLink() {
  if (ownsLink_) link_->close();
}

Task MainLoop::carriedFlow(Task task) { return KeychainFlow::carrying(std::move(task)); }

}  // namespace mvs::platform
