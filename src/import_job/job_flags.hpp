#pragma once
// The job-wide flags: the cancel flag (raised by the heartbeat when the
// control plane asks, never cleared, polled by every stage of the job) and
// the heartbeat's stop flag (raised by the executor at the end). Plain
// atomics, not CancelTokens: a cancellation lets work in flight finish its
// current step instead of breaking its requests.

#include <utility>

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/cancel.hpp"
#include "common/result.hpp"

namespace velmora {

using JobFlag = std::shared_ptr<std::atomic<bool>>;

inline JobFlag new_job_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Fires `token` once `cancel` is raised, for the waits that take a token
// (the write gate), until `stop` fires: one follower per job.
boost::asio::awaitable<Status> follow_cancel_flag(JobFlag cancel, CancelToken token, CancelToken stop);

}  // namespace velmora
