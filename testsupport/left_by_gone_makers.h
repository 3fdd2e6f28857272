// Test media made aside as "<stem>.tmp<pid>..." and moved in when whole: a test stopped midway
// leaves its piece behind, and the next maker removes it once that process is gone.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include <signal.h>

namespace mvs::test {

inline void removeLeftByGoneMakers(const std::string& dir, const std::string& stem) {
  const std::string prefix = stem + ".tmp";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const size_t digits = name.find_first_not_of("0123456789", prefix.size());
    const size_t count = (digits == std::string::npos ? name.size() : digits) - prefix.size();
    if (count == 0 || count > 9) continue;
    const pid_t maker = pid_t(std::stol(name.substr(prefix.size(), count)));
    if (::kill(maker, 0) == -1 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace mvs::test
