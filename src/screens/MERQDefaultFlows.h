// Plugs the library's own flows into a settings manager: the operations, the service clients,
// the screens and the network-failure alert. The core cannot name them (they sit above it), so
// a host calls this once before its first facade call; ports it has plugged in itself are kept.
#pragma once

#include "core/MERQSignManager.h"

namespace mvs {

// Wires `manager` (the shared instance by default) and makes it the manager the operations and
// the service clients read when none is set.
void MERQInstallDefaultFlows(MERQSignManager& manager = MERQSignManager::shareInstance());

}  // namespace mvs
