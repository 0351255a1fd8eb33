// WorkspaceLockState: the desktop's application-wide lock that makes its lease commands
// run one at a time, whichever window sends them. It holds no data; the registry itself
// is shared by all processes and guarded by its own lock (workspace/lease_lock.h).
#pragma once

#include "common/poisonable_mutex.h"

namespace qv {

struct WorkspaceLockState {
  PoisonableMutex mutex;
};

}  // namespace qv
