#include "platform/host_info_list.h"

namespace mvs::platform {

HostInfoList& HostInfoList::shared() {
  static HostInfoList info;
  return info;
}

void HostInfoList::set(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  values_[std::move(key)] = std::move(value);
}

void HostInfoList::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

void HostInfoList::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::optional<std::string> HostInfoList::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mvs::platform
