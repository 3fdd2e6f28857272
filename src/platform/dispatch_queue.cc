#include "platform/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mvs::platform {

struct DispatchQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<std::function<void()>> tasks;
  int busy = 0;
  bool closed = false;
  std::chrono::microseconds poll{0};  // zero: every post wakes a worker
  std::chrono::milliseconds stayAwake{0};
  bool sleeping = false;              // a polled worker waiting for a wake-up
  std::chrono::steady_clock::time_point lastTask;
};

namespace {

thread_local const DispatchQueue::State* current = nullptr;

// Every queue, for waitIdleAll. Lives as long as the process, as the workers do: a task may
// start a queue while the process exits.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<DispatchQueue::State>> queues;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Waits under `lock` until there is a task or the queue is closed.
void awaitTask(DispatchQueue::State& s, std::unique_lock<std::mutex>& lock) {
  if (s.poll.count() == 0) {
    s.wake.wait(lock, [&] { return !s.tasks.empty() || s.closed; });
    return;
  }
  while (s.tasks.empty() && !s.closed) {
    if (std::chrono::steady_clock::now() - s.lastTask < s.stayAwake) {
      s.wake.wait_for(lock, s.poll);
      continue;
    }
    s.sleeping = true;
    s.wake.wait(lock, [&] { return !s.tasks.empty() || s.closed; });
    s.sleeping = false;
  }
}

void work(std::shared_ptr<DispatchQueue::State> s) {
  current = s.get();
  std::unique_lock lock(s->mutex);
  for (;;) {
    awaitTask(*s, lock);
    if (s->tasks.empty()) break;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    ++s->busy;
    lock.unlock();
    task();
    task = nullptr;  // its captures go here, on the queue, not under the lock
    lock.lock();
    --s->busy;
    if (s->poll.count() != 0) s->lastTask = std::chrono::steady_clock::now();
    if (s->tasks.empty() && s->busy == 0) s->idle.notify_all();
  }
  s->idle.notify_all();
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) { return concurrent(std::move(label), 1); }

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label, int workers) {
  return start(std::move(label), workers, std::chrono::microseconds(0), std::chrono::milliseconds(0));
}

std::shared_ptr<DispatchQueue> DispatchQueue::serialPolled(std::string label, std::chrono::microseconds poll,
                                                           std::chrono::milliseconds stayAwake) {
  return start(std::move(label), 1, std::max(poll, std::chrono::microseconds(1)), stayAwake);
}

std::shared_ptr<DispatchQueue> DispatchQueue::start(std::string label, int workers, std::chrono::microseconds poll,
                                                    std::chrono::milliseconds stayAwake) {
  auto s = std::make_shared<State>();
  s->label = std::move(label);
  s->poll = poll;
  s->stayAwake = stayAwake;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.queues, [](const auto& w) { return w.expired(); });
    r.queues.push_back(s);
  }
  for (int i = 0; i < std::max(1, workers); ++i) {
    std::thread t(work, s);
    pthread_setname_np(t.native_handle(), s->label.substr(0, 15).c_str());
    t.detach();
  }
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(s)));
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

void DispatchQueue::async(std::function<void()> task) {
  // The task may drop the queue's last handle before the wake-up below; the state must outlive it.
  std::shared_ptr<State> s = state_;
  bool wake;
  {
    std::lock_guard lock(s->mutex);
    s->tasks.push_back(std::move(task));
    wake = s->poll.count() == 0 || s->sleeping;
  }
  if (wake) s->wake.notify_one();
}

const std::string& DispatchQueue::label() const { return state_->label; }

bool DispatchQueue::isCurrent() const { return current == state_.get(); }

void DispatchQueue::waitIdle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->tasks.empty() && state_->busy == 0; });
}

std::string DispatchQueue::currentLabel() { return current ? current->label : std::string(); }

void DispatchQueue::waitIdleAll(const std::string& labelPrefix) {
  for (;;) {
    std::vector<std::shared_ptr<State>> matching;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      for (const auto& w : r.queues)
        if (auto s = w.lock(); s && s.get() != current && s->label.starts_with(labelPrefix)) matching.push_back(s);
    }
    // A task that ran while another queue was waited on may have fed an earlier one: settled
    // only when a whole pass found nothing to wait for.
    bool waited = false;
    for (const auto& s : matching) {
      std::unique_lock lock(s->mutex);
      if (s->tasks.empty() && s->busy == 0) continue;
      waited = true;
      s->idle.wait(lock, [&] { return s->tasks.empty() && s->busy == 0; });
    }
    if (!waited) return;
  }
}

}  // namespace mvs::platform
