/*
 * Moves a batch the service has accepted to those awaiting compaction of the log.
 */
#include "reporter/flush_ledger.hpp"

#include <utility>

namespace velmora {

void FlushLedger::confirm_unconfirmed() {
    if (!unconfirmed) return;
    unconfirmed->confirm();
    uncompacted.push_back(std::move(*unconfirmed));
    // Moving the batch out leaves the optional engaged, so it is emptied explicitly.
    unconfirmed.reset();
}

}  // namespace velmora
