// The inputs of one facade call, as its entry recorded them. A run takes this copy at its entry
// and passes it down to every step, so a later call, which overwrites the settings manager's
// current values, never changes what an earlier run sends, signs, shows or remembers.
#pragma once

#include <string>
#include <vector>

namespace mvs {

struct MERQCallState {
  std::string voucherId;
  std::string signSerial;
  std::string originHash;
  std::vector<std::string> originHashs;
  std::string protocolType;
  bool isPin = false;
};

}  // namespace mvs
