// The main loop: the one thread on which screens, flow state and host callbacks live. Work from
// other threads reaches it by posting; delays and timers are loop timers, so tests can run them
// on a manual clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace mvs::platform {

using Task = std::function<void()>;
using Duration = std::chrono::milliseconds;
using TimerId = uint64_t;

class MainLoop;

// The way to a loop for a thread that may outlive it (a camera, an analysis, an encoder): once
// the loop has gone, posts are dropped, and a loop that goes waits for a post in progress.
class LoopLink {
 public:
  // Queues the task on the loop; false, and the task let go on the caller's thread, once the
  // loop has gone.
  bool post(Task task);
  // A timer on the loop; 0, and the task let go, once the loop has gone.
  TimerId postAfter(Duration delay, Task task);
  // Stops a timer as the loop's cancel does; false once the loop has gone (its timers went
  // with it).
  bool cancel(TimerId id);
  // False once the loop has gone.
  bool alive();
  // True on the loop's thread while the loop lives.
  bool isLoopThread();
  // Runs `f` on the caller's thread with the loop while it lives, which waits to go until `f`
  // returns; false once it has gone. For what must know the loop's own kind (a manual clock),
  // never to keep the loop.
  bool visit(const std::function<void(MainLoop&)>& f);

 private:
  friend class MainLoop;
  explicit LoopLink(MainLoop* loop) : loop_(loop) {}
  // The loop while it lives, the post counted in; null once it has gone.
  MainLoop* enter();
  void leave();
  void close();

  std::mutex mutex_;
  std::condition_variable idle_;
  MainLoop* loop_;
  int posting_ = 0;
};

class MainLoop {
 public:
  MainLoop();
  virtual ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The link for threads that may outlive the loop. Take it where the loop is known to be alive
  // (on the loop, or from its owner) and keep it, never the loop's address.
  const std::shared_ptr<LoopLink>& link() const { return link_; }

  // Queues a task to run on the loop after the tasks already queued. Safe from any thread.
  // A task runs in the keychain flow it was posted in (see KeychainFlow): what a flow leaves for
  // later is still that flow's, so a person is asked to unlock the keyring once for it.
  void post(Task task) { queue(carriedFlow(std::move(task))); }

  // Runs a task once the delay has passed (a delay of zero or less counts as zero). Timers due
  // at the same moment fire in the order they were set. Safe from any thread; never 0. The task
  // runs in the keychain flow it was set in, as a posted one does.
  TimerId postAfter(Duration delay, Task task) { return queueAfter(delay, carriedFlow(std::move(task))); }

  // Stops a timer that has not fired yet. True when it was pending and now never fires.
  virtual bool cancel(TimerId id) = 0;

  // True on the thread that runs the loop's tasks.
  virtual bool isLoopThread() const = 0;

 protected:
  // What each loop does for post and postAfter, with the task as it is to run.
  virtual void queue(Task task) = 0;
  virtual TimerId queueAfter(Duration delay, Task task) = 0;

  // A stand-in for the loop behind `link`: it shares that link and never closes it.
  explicit MainLoop(std::shared_ptr<LoopLink> link);
  // Every loop calls this first in its destructor, while what a post reaches is still whole:
  // posts through the link are dropped from then on.
  void closeLink();

 private:
  static Task carriedFlow(Task task);

  std::shared_ptr<LoopLink> link_;
  bool ownsLink_ = true;
};

// A step that ends something and that another part runs for it (a flow's end carried by a
// dismissal's completion): the task given runs `step` once when called; should every copy of it
// be let go uncalled (what held it could no longer run it), `step` is posted to `loop` then, to
// run there once while the loop lives.
Task runsOnceEvenIfDropped(std::shared_ptr<LoopLink> loop, Task step);

// A loop reached through another's link, for an object that may outlive that loop and hands
// its loop to what it holds (a screen host): posts, timers and cancels reach that loop while it
// lives and are dropped once it has gone (postAfter then gives 0). Its link is that loop's.
class LinkedLoop final : public MainLoop {
 public:
  explicit LinkedLoop(std::shared_ptr<LoopLink> link) : MainLoop(std::move(link)) {}

  bool cancel(TimerId id) override { return link()->cancel(id); }
  bool isLoopThread() const override { return link()->isLoopThread(); }

 protected:
  void queue(Task task) override { link()->post(std::move(task)); }
  TimerId queueAfter(Duration delay, Task task) override { return link()->postAfter(delay, std::move(task)); }
};

}  // namespace mvs::platform
