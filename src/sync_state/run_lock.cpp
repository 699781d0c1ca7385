/*
 * Tries the run's lock file once through HeldLock, without waiting.
 */
#include "sync_state/run_lock.hpp"

namespace velmora {

Result<std::optional<HeldLock>> try_lock_run(const HeldFolder& run_dir) {
    return HeldLock::try_take(run_dir, kSyncLockFileName);
}

}  // namespace velmora
