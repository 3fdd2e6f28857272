// Calls made out of order on the capture and recorder threads. Throwing there would end the
// process, so a breach is reported here and the call is refused with the state unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mvs {

using NQFaceContractHandler = std::function<void(const std::string& reason)>;

// Tests install a handler to see the breaches; without one a debug build aborts and a release
// build only logs. Returns the handler it replaces.
NQFaceContractHandler NQFaceSetContractHandler(NQFaceContractHandler handler);
void NQFaceContractBreach(std::string_view reason);

}  // namespace mvs
