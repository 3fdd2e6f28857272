// Keys the host application declares about itself at start (what an app's information list
// holds). Libraries read them; only the host sets them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mvs::platform {

class HostInfoList {
 public:
  static HostInfoList& shared();

  void set(std::string key, std::string value);
  void remove(std::string_view key);
  void clear();
  std::optional<std::string> value(std::string_view key) const;
  bool contains(std::string_view key) const { return value(key).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace mvs::platform
