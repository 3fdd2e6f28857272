// The screen host held weakly, as whatever may outlive it holds it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/main_loop.h"

namespace mvs::ui {

class UiHost;

// A screen host held weakly: null from the moment the host starts to go, whatever was read of it
// before (what lock() gives owns nothing and keeps nothing alive). Read from any thread.
class WeakHost {
 public:
  WeakHost() = default;
  UiHost* lock() const { return link_ ? link_->host.load(std::memory_order_acquire) : nullptr; }
  bool expired() const { return lock() == nullptr; }
  void reset() { link_.reset(); }
  // The link of the host's loop, even once the host has gone; null for an empty handle.
  std::shared_ptr<platform::LoopLink> loop() const { return link_ ? link_->loop : nullptr; }
  // Handles of one host, even once it has gone, sort together.
  struct OwnerLess {
    bool operator()(const WeakHost& a, const WeakHost& b) const {
      return std::less<const void*>()(a.link_.get(), b.link_.get());
    }
  };

 private:
  friend class UiHost;
  struct Link {
    Link(UiHost* h, std::shared_ptr<platform::LoopLink> l) : host(h), loop(std::move(l)) {}
    std::atomic<UiHost*> host;
    const std::shared_ptr<platform::LoopLink> loop;
  };
  explicit WeakHost(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  std::shared_ptr<Link> link_;
};

}  // namespace mvs::ui
